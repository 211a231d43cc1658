// Root crontab entries of the system, rewritten in place under an fcntl lock.
#include "core/cron_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "platform/fallible_alloc.h"

namespace {

constexpr const char *kModule = "cron_manager";
constexpr const char *kBackupSuffix = ".kestrelix.bak";
constexpr int kRestartTimeoutSeconds = 10;
constexpr const char *kCronInitScript = "/etc/init.d/cron";

int lock_whole_file(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fcntl(fd, F_SETLK, &fl);
}

bool read_all_at(int fd, size_t size, std::string *out, const std::string &path) {
  out->clear();
  if (!alloc_try_resize(out, size)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory to read %s (%zu bytes)", path.c_str(), size);
    return false;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, out->data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to read %s: %s", path.c_str(), strerror(errno));
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < size) {
    logger_log(LOG_LEVEL_ERR, kModule, "Short read from %s (%zu/%zu bytes)", path.c_str(), got, size);
    return false;
  }
  return true;
}

// The content about to be replaced, kept until the new text is on disk. A
// backup that is already there was left by a rewrite that did not finish and
// holds the last complete crontab: it is not overwritten.
bool keep_backup(int fd, const std::string &path, const std::string &backup) {
  struct stat st {};
  if (lstat(backup.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to back up %s: %s is not a regular file", path.c_str(),
                 backup.c_str());
      return false;
    }
    logger_log(LOG_LEVEL_WARN, kModule, "Keeping backup %s of an unfinished crontab rewrite", backup.c_str());
    return true;
  }
  if (fstat(fd, &st) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to read %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  std::string current;
  if (!read_all_at(fd, static_cast<size_t>(st.st_size), &current, path)) return false;
  if (file_write_atomic(backup.c_str(), current, 0600) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to back up %s to %s", path.c_str(), backup.c_str());
    return false;
  }
  return true;
}

} // namespace

std::string cron_crontab_path() { return env_path(CRON_ROOT_CRONTAB); }

int cron_lock() {
  const std::string path = cron_crontab_path();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to open %s for locking: %s", path.c_str(), strerror(errno));
    return -1;
  }
  for (int attempt = 1; attempt <= CRON_LOCK_ATTEMPTS; ++attempt) {
    if (lock_whole_file(fd, F_WRLCK) == 0) return fd;
    if (errno != EAGAIN && errno != EACCES) {
      logger_log(LOG_LEVEL_ERR, kModule, "flock failed: %s", strerror(errno));
      close(fd);
      return -1;
    }
    if (attempt < CRON_LOCK_ATTEMPTS) env_sleep_ms(CRON_LOCK_RETRY_MS);
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to acquire cron file lock after %d seconds",
             CRON_LOCK_ATTEMPTS * CRON_LOCK_RETRY_MS / 1000);
  close(fd);
  return -1;
}

void cron_unlock(int fd) {
  if (fd < 0) return;
  lock_whole_file(fd, F_UNLCK);
  close(fd);
}

int cron_read(int fd, std::string *out) {
  if (fd < 0 || !out) return -1;
  out->clear();
  const std::string path = cron_crontab_path();
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to seek %s end: %s", path.c_str(), strerror(errno));
    return -1;
  }
  if (lseek(fd, 0, SEEK_SET) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to seek %s start: %s", path.c_str(), strerror(errno));
    return -1;
  }
  std::string text;
  if (!read_all_at(fd, static_cast<size_t>(end), &text, path)) return -1;
  *out = std::move(text);
  return 0;
}

int cron_strip_pc_flush_entries(std::string_view text, std::string *out) {
  if (!out) return -1;
  std::string result;
  if (!alloc_try_reserve(&result, text.size())) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for the crontab (%zu bytes)", text.size());
    return -1;
  }
  bool skip_next = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    bool marker = line.find(CRON_PC_FLUSH_MARKER) != std::string_view::npos;
    if (skip_next) {
      // The job line of the entry goes too; a marker here starts another entry.
      skip_next = marker;
      continue;
    }
    if (marker) {
      skip_next = true;
      continue;
    }
    result.append(line);
  }
  *out = std::move(result);
  return 0;
}

int cron_strip_pc_flush_entries(const char *text, std::string *out) {
  return cron_strip_pc_flush_entries(text ? std::string_view(text) : std::string_view(), out);
}

int cron_write(int fd, std::string_view text) {
  if (fd < 0) return -1;
  const std::string path = cron_crontab_path();
  const std::string backup = path + kBackupSuffix;
  if (!keep_backup(fd, path, backup)) return -1;

  // The new text is complete in memory before the truncate, and written right
  // after it, so the window with a short file is one write long.
  if (ftruncate(fd, 0) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to truncate %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  if (lseek(fd, 0, SEEK_SET) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to seek %s start for write: %s", path.c_str(), strerror(errno));
    return -1;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to write %s: %s", path.c_str(),
                 n < 0 ? strerror(errno) : "no progress");
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to fsync %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  unlink(backup.c_str());
  return 0;
}

int cron_write(int fd, const char *text) {
  return cron_write(fd, text ? std::string_view(text) : std::string_view());
}

int cron_restart() {
  const std::string command = env_path(kCronInitScript) + " restart >/dev/null 2>&1";
  if (bash_executor_run_timeout(command.c_str(), kRestartTimeoutSeconds) == 0)
    return 0;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to restart cron daemon");
  return -1;
}

cron_set_result cron_set_pc_flush_jobs(const std::vector<std::string> &jobs) {
  if (jobs.empty() && !file_exists(cron_crontab_path().c_str())) return CRON_SET_UNCHANGED;
  const int fd = cron_lock();
  if (fd < 0) return CRON_SET_FAILED;
  cron_set_result result = CRON_SET_FAILED;
  std::string original, text;
  if (cron_read(fd, &original) == 0 && cron_strip_pc_flush_entries(original, &text) == 0) {
    for (const std::string &job : jobs) {
      if (!text.empty() && text.back() != '\n') text += '\n';
      text.append(CRON_PC_FLUSH_MARKER).append("\n").append(job).append("\n");
    }
    if (text == original) {
      result = CRON_SET_UNCHANGED;
    } else if (cron_write(fd, text) == 0 && cron_restart() == 0) {
      result = CRON_SET_CHANGED;
    } else if (cron_write(fd, original) != 0 || cron_restart() != 0) {
      result = CRON_SET_RESTORE_FAILED;
    }
  }
  cron_unlock(fd);
  return result;
}
