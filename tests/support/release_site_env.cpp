// Release site fixtures (see release_site_env.h).
#include "release_site_env.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "core/file_digest.h"
#include "core/uci_access.h"
#include "package_test_env.h"

namespace release_test {

bool site::start(const std::string &root, const std::string &arch) {
  dir_ = http_test::temp_dir();
  if (dir_.empty()) return false;
  peer_ = http_test::start_fixture_server(dir_);
  if (!peer_.ok()) return false;
  base_ = "http://127.0.0.1:" + std::to_string(peer_.port());
  const bool written =
      pkg_test::write_text(root + "/etc/config/kestrelix",
                           "config settings 'settings'\n\toption release_mirror '" + base_ + "/'\n") &&
      pkg_test::write_text(root + "/etc/openwrt_release",
                           "DISTRIB_RELEASE='24.10.0'\nDISTRIB_ARCH='" + arch + "'\n") &&
      pkg_test::write_text(root + "/tmp/.keep", "");
  kx_uci_free_context();
  return written;
}

void site::set_latest_tag(const std::string &project, const std::string &tag) {
  std::string name = project;
  name[name.find('/')] = '~';
  http_test::write_fixture(dir_, name + "~tag", tag + "\n");
}

void site::serve(const std::string &name, const std::string &body) { http_test::write_fixture(dir_, name, body); }

void site::publish_digest(const std::string &name, const std::string &hex) {
  http_test::write_fixture(dir_, name + ".sha256", hex + "  " + name + "\n");
}

void site::release(const std::string &name, const std::string &body) {
  serve(name, body);
  publish_digest(name, sha256_of(body));
}

int site::requests_for(const std::string &name) {
  int n = 0;
  for (const json_ptr &record : peer_.records()) {
    json_object *path = nullptr;
    if (!json_object_object_get_ex(record.get(), "path", &path)) continue;
    const std::string text = json_object_get_string(path);
    const std::string tail = "/" + name;
    if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) ++n;
  }
  return n;
}

std::string sha256_of(const std::string &bytes) {
  std::string hex;
  EXPECT_EQ(text_sha256_hex(bytes, &hex), 0);
  return hex;
}

}  // namespace release_test
