// Cross-thread wake-up pipes (platform/wakeup_pipe.h).
#include "platform/wakeup_pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int wakeup_pipe::open() {
  if (is_open())
    return 0;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) < 0)
    return -1;
  read_fd_.store(fds[0], std::memory_order_release);
  write_fd_.store(fds[1], std::memory_order_release);
  return 0;
}

void wakeup_pipe::close() {
  // A notifier that loaded the write end before the exchange may still write
  // into it; after it, none can.
  const int w = write_fd_.exchange(-1, std::memory_order_acq_rel);
  if (w >= 0)
    ::close(w);
  const int r = read_fd_.exchange(-1, std::memory_order_acq_rel);
  if (r >= 0)
    ::close(r);
}

void wakeup_pipe::notify_fd(int fd, unsigned char byte) noexcept {
  if (fd < 0)
    return;
  const int saved = errno;
  while (write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

size_t wakeup_pipe::drain_fd(int fd) noexcept {
  if (fd < 0)
    return 0;
  size_t total = 0;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      total += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return total; // empty (EAGAIN), closed, or failed
  }
}
