// A router's package manager for tests: a private root (the environment
// seam's root and the opkg/apk stand-ins' KX_PKG_ROOT), its configuration for
// opkg or apk, a feed served by the test HTTP peer with the packages a test
// offers, and package archives built on demand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "http_test_env.h"

namespace pkg_test {

enum class backend { opkg, apk };

// A file a package puts on the router when it is installed.
struct shipped_file {
  std::string path;  // absolute, as on the router
  unsigned mode = 0644;
  std::string data;
};

struct offered {
  offered(std::string n, std::string v, std::string a = "all", std::vector<std::string> d = {},
          std::vector<shipped_file> f = {})
      : name(std::move(n)), version(std::move(v)), arch(std::move(a)), depends(std::move(d)), files(std::move(f)) {}
  std::string name;
  std::string version;
  std::string arch;
  std::vector<std::string> depends;
  std::vector<shipped_file> files;
};

// The feed of `kind` in the fixture directory of a fixture server (served as
// /fixture/<name>): the index and an archive per package, payload included,
// each archive served with `archive_answer`.
void write_feed(backend kind, const std::string &fixtures_dir, const std::vector<offered> &packages,
                const http_test::fixture_answer &archive_answer = {});

// The architecture the test router runs.
constexpr const char kArch[] = "x86_64";

class package_env {
 public:
  // Isolates the process (network namespace), makes the root, installs a
  // fake machine over it (waits return at once) and configures `kind`.
  bool start(backend kind);
  ~package_env();

  // The feed offers exactly these packages (index and archives).
  void offer(const std::vector<offered> &packages);
  // The feed's index answers 404: list updates fail.
  void break_feed();
  // The installed-package database holds exactly these.
  void set_installed(const std::vector<offered> &packages);
  // An archive file of `p` below the root; its path.
  std::string archive(const offered &p, const std::string &name = "");
  // The stand-ins' calls so far, one line each ("opkg install foo").
  std::vector<std::string> calls() const;
  int count_calls(const std::string &needle) const;
  // The installed-package database file.
  std::string database_path() const;
  std::string database() const;

  env_fake &machine() { return **fake_; }
  std::string root;
  backend kind = backend::opkg;
  http_test::peer server;

 private:
  std::string fixtures_;
  std::string feed_url() const;
  std::unique_ptr<env_fake_scope> fake_;
};

// Holds a package manager's lock (flock or lockf, as the manager takes it)
// from another process until release().
class lock_holder {
 public:
  lock_holder(const std::string &path, bool use_flock);
  ~lock_holder() { release(); }
  lock_holder(const lock_holder &) = delete;
  lock_holder &operator=(const lock_holder &) = delete;
  bool locked() const { return locked_; }
  void release();

 private:
  int pid_ = -1;
  int hold_fd_ = -1;
  bool locked_ = false;
};

// `path` (a PATH value) with the stand-ins' `program` hidden: each folder of
// stand-ins gives way to `links_dir`, which links their other programs.
// `links_entry` names that folder in the result (another name when the PATH
// is for a process that sees the folder elsewhere).
std::string path_without(const std::string &path, const std::string &program, const std::string &links_dir,
                         const std::string &links_entry);

// Writes `text` to `path`, creating the parent directories.
bool write_text(const std::string &path, const std::string &text);

}  // namespace pkg_test
