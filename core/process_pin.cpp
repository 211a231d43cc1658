// Pinning a process by pid (see process_pin.h).
#include "core/process_pin.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

unique_fd process_pin(pid_t pid) {
#ifdef SYS_pidfd_open
  return unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return unique_fd();
#endif
}
