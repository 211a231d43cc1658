// The single-instance lock (see daemon_lock.h).
#include "daemon/daemon_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "core/runtime_state.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kPidKey = "daemon";

int g_lock_fd = -1;

}  // namespace

int daemon_lock_held() { return g_lock_fd >= 0 ? 1 : 0; }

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
  g_lock_fd = fd;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Daemon lock acquired: %s (pid=%d)", DAEMON_LOCK_PATH,
             static_cast<int>(getpid()));
  return 0;
}

void daemon_release_lock() {
  runtime_state_delete_pid(kPidKey);
  if (g_lock_fd < 0) return;
  flock(g_lock_fd, LOCK_UN);
  close(g_lock_fd);
  g_lock_fd = -1;
}
