// The single-instance lock (see daemon_lock.h).
#include "daemon/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/runtime_state.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kPidKey = "daemon";

// The descriptor that holds the lock; -1 while none is held.
struct lock_state {
  int fd = -1;
};

lock_state &held() { return process_wide<lock_state>(); }

}  // namespace

int daemon_lock_held() { return held().fd >= 0 ? 1 : 0; }

int daemon_acquire_lock() {
  int fd = open(DAEMON_LOCK_PATH, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot open daemon lock %s: %s", DAEMON_LOCK_PATH, strerror(errno));
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Another daemon instance is running");
    close(fd);
    return -1;
  }
  if (runtime_state_set_pid(kPidKey, static_cast<int>(getpid())) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist daemon PID");
    flock(fd, LOCK_UN);
    close(fd);
    return -1;
  }
  held().fd = fd;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Daemon lock acquired: %s (pid=%d)", DAEMON_LOCK_PATH,
             static_cast<int>(getpid()));
  return 0;
}

void daemon_release_lock() {
  runtime_state_delete_pid(kPidKey);
  if (held().fd < 0) return;
  flock(held().fd, LOCK_UN);
  close(held().fd);
  held().fd = -1;
}
