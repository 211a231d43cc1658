// Every test program stops what it started when it ends, however it ends: an
// assertion that leaves a daemon running, a sanitizer abort, a crash or a
// kill. A process left behind would keep ctest's output pipe open (ctest then
// waits for its whole time-out) or be taken by name for the next test's.
//
// At start-up the program marks its environment with a mark of its own, so every
// process it starts carries the mark, even those that make a session of
// their own or outlive their parent. A watcher, detached from the program and
// from ctest's pipe, waits for the program's end and then kills every
// process that carries the mark.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "process_tree.h"

namespace {

constexpr char kMarkName[] = "KX_TEST_PROCESS_TREE";

// Waits until `pid` has ended: by a process descriptor where the kernel has
// them, else by polling.
void wait_for_end(pid_t pid, int pidfd) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  while (kill(pid, 0) == 0 || errno != ESRCH) usleep(100 * 1000);
}

// The watcher: a grandchild of the program (not its child, so the program's
// own waits never see it), with no descriptor of the program's.
[[noreturn]] void watch(pid_t program, int pidfd, const std::string &entry) {
  int null_fd = open("/dev/null", O_RDWR);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null_fd, fd);
  for (int fd = STDERR_FILENO + 1; fd < 1024; ++fd)
    if (fd != pidfd) close(fd);
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  wait_for_end(program, pidfd);
  process_tree_kill_marked(entry);
  _exit(0);
}

struct guard {
  guard() {
    // One mark per program: a test program started by another keeps the
    // outer mark and so is stopped with the outer program's tree.
    if (getenv(kMarkName)) return;
    const pid_t self = getpid();
    // The pid with the moment of start: a later program that gets the same
    // pid while the watcher still scans carries another mark.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::string value = std::to_string(self) + "." + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
    setenv(kMarkName, value.c_str(), 1);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, self, 0));
    const pid_t middle = fork();
    if (middle == 0) {
      if (fork() != 0) _exit(0);
      watch(self, pidfd, std::string(kMarkName) + "=" + value);
    }
    if (pidfd >= 0) close(pidfd);
    if (middle > 0) waitpid(middle, nullptr, 0);
  }
};

const guard the_guard;

}  // namespace
