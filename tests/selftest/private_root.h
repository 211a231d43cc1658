// A private environment root for one self-test run: its /tmp and the caches
// and documents below it belong to this test process alone, so a
// neighbour's run (with another stand-in sing-box build) never meets them.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"

class selftest_private_root {
 public:
  selftest_private_root() : root_(make_root()), scope_(root_) {
    mkdir((root_ + "/tmp").c_str(), 0755);
  }
  ~selftest_private_root() {
    if (!root_.empty()) fs_remove_tree(root_.c_str());
  }
  bool ok() const { return !root_.empty(); }

 private:
  static std::string make_root() {
    char path[] = "/tmp/kx-selftest-root.XXXXXX";
    return mkdtemp(path) ? path : "";
  }
  std::string root_;
  env_fake_scope scope_;
};
