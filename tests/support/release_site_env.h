// A project release site for install tests: the test HTTP peer serves the
// "latest release" redirects, release records and assets from named
// fixtures, and the router under test (a package_env root) is pointed at it
// through settings.release_mirror.
#pragma once

#include <string>

#include "http_test_env.h"

namespace release_test {

class site {
 public:
  // Starts the peer and prepares the router below `root`: the release
  // mirror setting, /etc/openwrt_release with `arch` and an empty /tmp.
  bool start(const std::string &root, const std::string &arch);

  // "http://127.0.0.1:<port>".
  const std::string &base() const { return base_; }
  const std::string &dir() const { return dir_; }
  http_test::peer &peer() { return peer_; }

  // `project` ("owner/repo"): its latest release is `tag`.
  void set_latest_tag(const std::string &project, const std::string &tag);
  // An asset, served under any release's download path and as /fixture/<name>.
  void serve(const std::string &name, const std::string &body);
  // The digest file "<name>.sha256" published beside the asset.
  void publish_digest(const std::string &name, const std::string &hex);
  // Both of the above: the asset and its true digest.
  void release(const std::string &name, const std::string &body);
  // Requests whose path ended in "/<name>".
  int requests_for(const std::string &name);

 private:
  std::string dir_, base_;
  http_test::peer peer_;
};

// The lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_of(const std::string &bytes);

}  // namespace release_test
