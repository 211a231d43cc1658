// Bounded input reading (see input_reader.h).
#include "cli/input_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

input_read_status cli_read_input(const std::string &path, size_t max_bytes, std::string *out) {
  out->clear();
  unique_fd owned;
  int fd = STDIN_FILENO;
  if (path != "-") {
    owned.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!owned) return input_read_status::open_failed;
    fd = owned.get();
  }
  char buf[8192];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return input_read_status::read_failed;
    }
    if (n == 0) return input_read_status::ok;
    if (out->size() + static_cast<size_t>(n) > max_bytes) return input_read_status::too_large;
    out->append(buf, static_cast<size_t>(n));
  }
}
