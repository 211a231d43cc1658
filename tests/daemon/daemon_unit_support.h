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

struct captured_line {
  int priority;
  std::string text;  // "[module] text"
};

inline std::mutex &log_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<captured_line> &log_lines() {
  static std::vector<captured_line> lines;
  return lines;
}
inline void capture(int priority, const char *text) {
  std::lock_guard<std::mutex> lock(log_mutex());
  log_lines().push_back({priority, text});
}

// Every captured text (in order).
inline std::vector<std::string> logged() {
  std::lock_guard<std::mutex> lock(log_mutex());
  std::vector<std::string> out;
  for (const auto &l : log_lines()) out.push_back(l.text);
  return out;
}
inline int count_logged(const std::string &text) {
  auto lines = logged();
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}
inline void clear_logged() {
  std::lock_guard<std::mutex> lock(log_mutex());
  log_lines().clear();
}

inline void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

inline std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// A temporary tree that holds every fixed path of the environment
// (etc/config with the UCI packages, tmp/.uci, tmp/kestrelix with the
// runtime state), the logger capturing at DEBUG. Removed at the end. The
// environment's clock is real until a test moves it.
class tree {
 public:
  tree() {
    char tmpl[] = "/tmp/kx-daemon-unit-XXXXXX";
    if (mkdtemp(tmpl)) root_ = tmpl;
    for (const char *sub : {"/etc", "/etc/config", "/tmp", "/tmp/.uci", "/tmp/kestrelix"})
      mkdir((root_ + sub).c_str(), 0755);
    env_.emplace(root_);
    kx_uci_free_context();
    clear_logged();
    logger_set_syslog_writer(capture);
    logger_init();
    logger_set_sinks(LOGGER_SINK_SYSLOG);
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  ~tree() {
    kx_uci_free_context();
    env_.reset();
    logger_set_syslog_writer(nullptr);
    if (!root_.empty())
      nftw(
          root_.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
          FTW_DEPTH | FTW_PHYS);
  }
  tree(const tree &) = delete;
  tree &operator=(const tree &) = delete;

  const std::string &root() const { return root_; }
  env_fake &env() { return **env_; }
  std::string config_dir() const { return root_ + "/etc/config"; }
  std::string package_path(const char *package = "kestrelix") const { return config_dir() + "/" + package; }
  void write_package(const std::string &text, const char *package = "kestrelix") const {
    write_file(package_path(package), text);
    kx_uci_free_context();
  }

 private:
  std::string root_;
  std::optional<env_fake_scope> env_;
};

}  // namespace daemon_test
