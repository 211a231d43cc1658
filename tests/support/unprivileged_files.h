// A test's reader without root's file rights: while it lives, this thread
// opens files as an unprivileged user (its file-system identity only; the
// process stays root for everything else), so a file whose mode admits no
// one cannot be read, as on a router where it could not be.
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

struct unprivileged_files_scope {
  static constexpr uid_t kNobody = 65534;
  unprivileged_files_scope() : previous_(setfsuid(kNobody)) {}
  ~unprivileged_files_scope() { setfsuid(previous_); }
  unprivileged_files_scope(const unprivileged_files_scope &) = delete;
  unprivileged_files_scope &operator=(const unprivileged_files_scope &) = delete;
  // False when the process has no root to give up (the scope changed nothing).
  static bool available() { return geteuid() == 0; }

 private:
  uid_t previous_;
};
