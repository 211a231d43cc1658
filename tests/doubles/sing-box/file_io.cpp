// File access of the stand-in, reporting errors in the Go runtime's words.
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace {

std::string os_error(const char *op, const std::string &path, int err) {
  std::string text = strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

}  // namespace

std::string file_read(const std::string &path, std::string &out) {
  out.clear();
  int raw = path == "stdin" ? dup(0) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return os_error("open", path, errno);
  unique_fd fd(raw);
  char buf[65536];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("read", path, errno);
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string file_write(const std::string &path, const std::string &data) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return os_error("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}
