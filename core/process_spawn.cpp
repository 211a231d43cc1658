// posix_spawn with the daemon's defaults (see process_spawn.h).
#include "core/process_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/unique_fd.h"

extern char **environ;

namespace {

// Owners of the spawn attribute objects, so every return path destroys them.
struct spawn_attrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  int ok = 0;
  spawn_attrs() {
    if (posix_spawnattr_init(&attr) == 0) ok |= 1;
    if (posix_spawn_file_actions_init(&actions) == 0) ok |= 2;
  }
  ~spawn_attrs() {
    if (ok & 1) posix_spawnattr_destroy(&attr);
    if (ok & 2) posix_spawn_file_actions_destroy(&actions);
  }
  spawn_attrs(const spawn_attrs &) = delete;
  spawn_attrs &operator=(const spawn_attrs &) = delete;
};

// A descriptor that sits on 0..2 would be overwritten by the placement of
// another one before it is used; a close-on-exec copy above 2 is placed
// instead. `keep` holds the copy until the spawn is done.
int placeable(int fd, std::vector<unique_fd> &keep) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (copy < 0) return -1;
  keep.emplace_back(copy);
  return copy;
}

int add_close_others(posix_spawn_file_actions_t *actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  // Without closefrom: every inheritable descriptor open now is closed in the
  // child (close-on-exec ones go by themselves).
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) return errno;
  const int own = dirfd(dir);
  int rc = 0;
  while (dirent *entry = readdir(dir)) {
    char *end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end || fd <= STDERR_FILENO || fd == own) continue;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    if ((rc = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd))) != 0) break;
  }
  closedir(dir);
  return rc;
#endif
}

int prepare(const spawn_request &request, spawn_attrs &a, std::vector<unique_fd> &keep) {
  if (a.ok != 3) return ENOMEM;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.group == spawn_group::own_group) flags |= POSIX_SPAWN_SETPGROUP;
  if (request.group == spawn_group::own_session) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc;
  if ((rc = posix_spawnattr_setflags(&a.attr, flags)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigmask(&a.attr, &none)) != 0) return rc;
  if ((rc = posix_spawnattr_setsigdefault(&a.attr, &all)) != 0) return rc;
  if (request.group == spawn_group::own_group && (rc = posix_spawnattr_setpgroup(&a.attr, 0)) != 0) return rc;

  const int sources[3] = {request.stdin_null ? -1 : request.stdin_fd, request.stdout_fd, request.stderr_fd};
  int placed[3];
  for (int target = 0; target < 3; ++target) {
    placed[target] = placeable(sources[target], keep);
    if (sources[target] >= 0 && placed[target] < 0) return errno;
  }
  if (request.stdin_null &&
      (rc = posix_spawn_file_actions_addopen(&a.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0)
    return rc;
  for (int target = 0; target < 3; ++target) {
    if (placed[target] < 0) continue;
    if ((rc = posix_spawn_file_actions_adddup2(&a.actions, placed[target], target)) != 0) return rc;
  }
  if (request.close_others && (rc = add_close_others(&a.actions)) != 0) return rc;
  return 0;
}

} // namespace

spawn_result process_spawn(const spawn_request &request) {
  spawn_result result;
  if (!request.program || !request.argv || !request.argv[0]) {
    result.error = EINVAL;
    return result;
  }
  spawn_attrs a;
  std::vector<unique_fd> keep;
  if ((result.error = prepare(request, a, keep)) != 0) return result;
  char *const *envp = request.envp ? request.envp : environ;
  pid_t pid = -1;
  int rc = request.search_path ? posix_spawnp(&pid, request.program, &a.actions, &a.attr, request.argv, envp)
                               : posix_spawn(&pid, request.program, &a.actions, &a.attr, request.argv, envp);
  if (rc == 0) {
    result.pid = pid;
    return result;
  }
  result.error = rc;
  // The clone itself fails only for want of memory or processes; any other
  // error comes from the child's set-up or its exec.
  result.exec_failed = rc != EAGAIN && rc != ENOMEM;
  return result;
}

void process_child_reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // SIGKILL, SIGSTOP and the signals the C library keeps for itself refuse
  // the change; that is as it should be.
  for (int signo = 1; signo < NSIG; ++signo) sigaction(signo, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
