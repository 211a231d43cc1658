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
#include "daemon/daemon_clock.h"
#include "platform/loop.h"

#include <gtest/gtest.h>

namespace daemon_test {

// A daemon timer runs on the loop's own clock, so a test reads it a
// scheduling delay after the arming: armed for `delay_ms` means at most
// that, and no more than the slack less (generous for a sanitizer build on a
// busy machine, still far from every other delay the tests tell apart).
constexpr int64_t kArmSlackMs = 5000;
inline ::testing::AssertionResult armed_for(uloop_timeout &t, int64_t delay_ms) {
  const int64_t left = t.pending ? uloop_timeout_remaining64(&t) : -1;
  if (t.pending && left <= delay_ms && left > delay_ms - kArmSlackMs) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (t.pending ? std::to_string(left) + " ms left" : std::string("not armed"))
                                       << ", armed for " << delay_ms << " ms expected";
}

// The daemon's periods divided by `divisor` (KX_TEST_PERIOD_DIVISOR, which the
// children started meanwhile inherit too) while the scope lives; the value
// the variable had before, and the periods it gives, come back at its end.
class period_divisor_scope {
 public:
  explicit period_divisor_scope(int divisor) {
    const char *before = getenv(kName);
    had_ = before != nullptr;
    if (had_) before_ = before;
    setenv(kName, std::to_string(divisor).c_str(), 1);
    daemon_period_divisor_reread();
  }
  ~period_divisor_scope() {
    if (had_)
      setenv(kName, before_.c_str(), 1);
    else
      unsetenv(kName);
    daemon_period_divisor_reread();
  }
  period_divisor_scope(const period_divisor_scope &) = delete;
  period_divisor_scope &operator=(const period_divisor_scope &) = delete;

 private:
  static constexpr const char *kName = "KX_TEST_PERIOD_DIVISOR";
  bool had_ = false;
  std::string before_;
};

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
