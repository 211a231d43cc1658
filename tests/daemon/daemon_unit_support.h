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
#include <string>
#include <vector>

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

// A temporary tree with config/ (UCI packages), delta/ and state/ (runtime
// state), the logger capturing at DEBUG. Removed at the end.
class tree {
 public:
  tree();
  ~tree();
  tree(const tree &) = delete;
  tree &operator=(const tree &) = delete;

  const std::string &root() const { return root_; }
  std::string config_dir() const { return root_ + "/config"; }
  std::string package_path(const char *package = "kestrelix") const { return config_dir() + "/" + package; }
  void write_package(const std::string &text, const char *package = "kestrelix") const;

 private:
  std::string root_;
};

}  // namespace daemon_test
