// An engine's configuration document written to its file.
#include "engine/config_file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/json_helpers.h"
#include "core/logger.h"
#include "platform/function_ref.h"

namespace {

// The log module of the writer: the sing-box configuration manager's, for
// every engine's file alike.
constexpr const char *kManager = "sing_box_manager";

std::atomic<unsigned> g_save_counter{0};

// The text `produce` writes, into path through a temporary file of its own,
// fsynced, then renamed over path. 0 / -1 (logged).
int save_text(const char *path, function_ref<int(json_text_writer)> produce) {
  // A name of its own per call: two savers of the same path (threads of one
  // process included) never share a temporary file, and an existing entry of
  // that name (a planted link) makes the open fail instead of being followed.
  std::string tmp = std::string(path) + ".tmp." + std::to_string(getpid()) + "." +
                    std::to_string(g_save_counter.fetch_add(1));
  if (tmp.size() > 511) {
    logger_log(LOG_LEVEL_ERR, kManager, "Failed to open %s for writing: %s", tmp.c_str(), strerror(ENAMETOOLONG));
    return -1;
  }
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    logger_log(LOG_LEVEL_ERR, kManager, "Failed to open %s for writing: %s", tmp.c_str(), strerror(errno));
    return -1;
  }
  auto fail = [&](const char *format, const char *arg2) {
    int saved = errno ? errno : EIO;
    close(fd);
    unlink(tmp.c_str());
    if (arg2)
      logger_log(LOG_LEVEL_ERR, kManager, format, tmp.c_str(), arg2, strerror(saved));
    else
      logger_log(LOG_LEVEL_ERR, kManager, format, tmp.c_str(), strerror(saved));
    return -1;
  };
  bool write_failed = false;
  auto write_all = [&](const char *text, size_t len) {
    size_t done = 0;
    while (done < len) {
      errno = 0;
      ssize_t n = write(fd, text + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_failed = true;
        return -1;
      }
      done += static_cast<size_t>(n);
    }
    return 0;
  };
  // The text comes in small pieces; they reach the file in blocks.
  constexpr size_t kBlock = 64 * 1024;
  std::string block;
  auto write_buffered = [&](const char *text, size_t len) {
    if (block.size() + len > kBlock) {
      if (write_all(block.data(), block.size()) != 0) return -1;
      block.clear();
    }
    if (len >= kBlock) return write_all(text, len);
    block.append(text, len);
    return 0;
  };
  if (produce(write_buffered) != 0 || write_all(block.data(), block.size()) != 0) {
    if (write_failed) return fail("Failed to write config to %s: %s", nullptr);
    close(fd);
    unlink(tmp.c_str());
    logger_log(LOG_LEVEL_ERR, kManager, "Failed to serialize config to JSON");
    return -1;
  }
  if (write_all("\n", 1) != 0) return fail("Failed to write newline to %s: %s", nullptr);
  if (fsync(fd) != 0) return fail("Failed to fsync %s: %s", nullptr);
  if (close(fd) != 0) {
    int saved = errno;
    unlink(tmp.c_str());
    logger_log(LOG_LEVEL_ERR, kManager, "Failed to write config to %s: %s", tmp.c_str(), strerror(saved));
    return -1;
  }
  if (rename(tmp.c_str(), path) != 0) {
    int saved = errno;
    unlink(tmp.c_str());
    logger_log(LOG_LEVEL_ERR, kManager, "Failed to rename %s to %s: %s", tmp.c_str(), path, strerror(saved));
    return -1;
  }
  return 0;
}

int save_config(json_object *config, const char *path) {
  if (!config || !path || !*path) {
    logger_log(LOG_LEVEL_ERR, kManager, "Invalid arguments");
    return -1;
  }
  // Written entry by entry (outbounds, rules): the text of a large router's
  // outbounds is megabytes that are never held at once.
  const int rc = save_text(path, [config](json_text_writer write) {
    return json_write_text_streamed(
        config, JSON_C_TO_STRING_SPACED | JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE, 2, write);
  });
  if (rc != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kManager, "Saved config to %s", path);
  return 0;
}

}  // namespace

int sing_box_config_save_to_file(json_object *config, const char *path) {
  logger_trace_enter(kManager, __func__);
  return logger_trace_exit(kManager, __func__, save_config(config, path));
}
