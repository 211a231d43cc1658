// Reading and writing files private to the daemon (see private_file.h).
#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_utils.h"
#include "core/logger.h"
#include "platform/fallible_alloc.h"
#include "platform/unique_fd.h"

namespace {
constexpr const char *kModule = "file_utils";
constexpr mode_t kPrivateMode = 0600;
}  // namespace

private_file_status private_file_read(const std::string &path, size_t max, std::string *text) {
  if (!text || path.empty()) return private_file_status::absent;
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return private_file_status::absent;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return private_file_status::absent;
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0 || static_cast<size_t>(st.st_size) > max)
    return private_file_status::refused;
  if (!alloc_try_resize(text, static_cast<size_t>(st.st_size))) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for %s (%zu bytes)", path.c_str(),
               static_cast<size_t>(st.st_size));
    return private_file_status::no_memory;
  }
  size_t done = 0;
  while (done < text->size()) {
    ssize_t n = read(fd.get(), text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      text->clear();
      return private_file_status::absent;
    }
    done += static_cast<size_t>(n);
  }
  return private_file_status::read;
}

int private_file_write(const std::string &path, const std::string &text) {
  if (path.empty() || mkdir_parent(path.c_str()) != 0) return -1;
  return file_write_atomic(path.c_str(), text, kPrivateMode);
}
