// Shared pieces of the daemon's in-process tests: a private temporary tree
// for UCI packages and the runtime state, and a capture of what the logger
// would send to syslog.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"

namespace daemon_test {

// Every captured text (in order).
std::vector<std::string> logged();
int count_logged(const std::string &text);
void clear_logged();

void write_file(const std::string &path, const std::string &text);

std::string read_file(const std::string &path);

// A temporary tree that holds every fixed path of the environment
// (etc/config with the UCI packages, tmp/.uci, tmp/kestrelix with the
// runtime state), the logger capturing at DEBUG. Removed at the end. The
// environment's clock is real until a test moves it.
class tree {
 public:
  tree();
  ~tree();
  tree(const tree &) = delete;
  tree &operator=(const tree &) = delete;

  const std::string &root() const { return root_; }
  env_fake &env() { return **env_; }
  std::string config_dir() const { return root_ + "/etc/config"; }
  std::string package_path(const char *package = "kestrelix") const { return config_dir() + "/" + package; }
  void write_package(const std::string &text, const char *package = "kestrelix") const;

 private:
  std::string root_;
  std::optional<env_fake_scope> env_;
};

}  // namespace daemon_test
