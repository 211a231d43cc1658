// Shell execution: fork, own process group, non-blocking capture, time-out
// with an escalating kill of the whole group.
#include "core/bash_executor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/logger.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kModule = "bash_executor";
constexpr size_t kDiscardBlock = 512;
constexpr size_t kReadChunk = 65536;
// Once the child has exited, what is left in the pipe is at most its capacity;
// a background job that keeps writing must not keep us draining for ever.
constexpr size_t kDrainLimit = 1u << 20;
constexpr int kTermPolls = 5;
constexpr int kKillPolls = 20;
constexpr int kPollPeriodMs = 100;

std::atomic<uint32_t> g_timeouts{0};

// The child's time limit is measured on the real clock: it bounds a real
// process, whatever clock the caller's environment shows. Nanoseconds, so
// the limit is never reached up to a millisecond early.
int64_t monotonic_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Where the output goes: kept up to `limit` bytes, then read and dropped.
struct capture_sink {
  std::string *text = nullptr;
  size_t limit = 0;
};

enum class read_outcome { nothing, stored, discarded, closed };

read_outcome read_once(int fd, capture_sink &sink) {
  ssize_t n;
  bool storing = sink.text->size() < sink.limit;
  if (storing) {
    size_t old = sink.text->size();
    size_t room = std::min(sink.limit - old, kReadChunk);
    sink.text->resize(old + room);
    do {
      n = read(fd, sink.text->data() + old, room);
    } while (n < 0 && errno == EINTR);
    sink.text->resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  } else {
    char scratch[kDiscardBlock];
    do {
      n = read(fd, scratch, sizeof scratch);
    } while (n < 0 && errno == EINTR);
  }
  if (n > 0) return storing ? read_outcome::stored : read_outcome::discarded;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return read_outcome::nothing;
  return read_outcome::closed;
}

// After the child exited: take what is left, without waiting for writers that
// may still hold the pipe (background jobs of the snippet).
void drain_pipe(unique_fd &pipe_fd, capture_sink &sink) {
  if (!pipe_fd) return;
  size_t drained = 0;
  for (;;) {
    size_t before = sink.text->size();
    read_outcome r = read_once(pipe_fd.get(), sink);
    if (r == read_outcome::nothing || r == read_outcome::closed) break;
    drained += r == read_outcome::stored ? sink.text->size() - before : kDiscardBlock;
    if (drained >= kDrainLimit) break;
  }
  pipe_fd.reset();
}

// Reaps the child without blocking; true when it is gone (reaped here or by
// someone else).
bool reap_nonblocking(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

int timeout_sequence(pid_t pid, int64_t limit_ms, const char *script) {
  logger_log(LOG_LEVEL_ERR, kModule, "bash_executor: timeout %ds, killing process group %d: %.120s",
             static_cast<int>((limit_ms + 999) / 1000), static_cast<int>(pid), script);
  g_timeouts.fetch_add(1, std::memory_order_relaxed);

  bash_executor_signal_group(pid, SIGTERM, "timeout/SIGTERM");
  for (int i = 0; i < kTermPolls; ++i) {
    sleep_ms(kPollPeriodMs);
    if (reap_nonblocking(pid)) return -1;
  }
  bash_executor_signal_group(pid, SIGKILL, "timeout/SIGKILL");
  for (int i = 0; i < kKillPolls; ++i) {
    sleep_ms(kPollPeriodMs);
    if (reap_nonblocking(pid)) return -1;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: child %d survived SIGKILL, detaching",
             static_cast<int>(pid));
  return -1;
}

// Places `fd` on `target` so that it survives exec (dup2 onto itself would
// leave the close-on-exec flag in place).
bool move_fd(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// Between fork and exec only async-signal-safe calls: the daemon has threads,
// and any lock they held at the fork (logger, allocator) stays held here.
[[noreturn]] void child_exec(const char *script, char *const *argv, int write_fd) {
  if (setpgid(0, 0) != 0) _exit(127);
  // A blocked or ignored signal would survive exec and make the snippet deaf
  // to our SIGTERM or keep a broken pipeline running.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (write_fd >= 0) {
    if (!move_fd(write_fd, STDOUT_FILENO) || !move_fd(write_fd, STDERR_FILENO)) _exit(127);
  }
  // The daemon's own descriptors (locks, sockets) are none of the snippet's
  // business, least of all of a helper it starts in the background.
#ifdef SYS_close_range
  syscall(SYS_close_range, 3U, ~0U, 0U);
#endif
  if (argv)
    execvp(argv[0], argv);
  else
    execlp("sh", "sh", "-c", script, static_cast<char *>(nullptr));
  _exit(127);
}

// `script` is run with "sh -c", or, with `argv`, the program itself (script
// then only names it in log lines). The outcome, when asked, tells a time-out
// and a death by signal apart from an exit status.
int run_core(const char *script, char *const *argv, int64_t limit_ms, capture_sink *sink,
             command_outcome *outcome) {
  if (outcome) *outcome = command_outcome{};
  if (!script || limit_ms < 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: invalid parameters");
    return -1;
  }
  if (strnlen(script, BASH_EXECUTOR_SCRIPT_MAX + 1) > BASH_EXECUTOR_SCRIPT_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor: script too large");
    return -1;
  }

  unique_fd read_end;
  unique_fd write_end;
  if (sink) {
    sink->text->clear();
    int fds[2];
    // Close-on-exec so that commands forked by other threads do not inherit
    // our pipe; the child moves the write end onto its output explicitly.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: pipe failed: %s", strerror(errno));
      return -1;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }

  pid_t pid = fork();
  if (pid < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: fork failed: %s", strerror(errno));
    return -1;
  }
  if (pid == 0) child_exec(script, argv, write_end.get());

  // Set the group from this side too, so that a kill of the group cannot
  // arrive before the child got round to creating it. EACCES means the child
  // already did it and exec'd; ESRCH that it is gone already.
  if (setpgid(pid, pid) != 0 && errno != EACCES && errno != ESRCH)
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: setpgid failed: %s", strerror(errno));

  write_end.reset();
  if (read_end) {
    int flags = fcntl(read_end.get(), F_GETFL);
    if (flags >= 0) fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
  }

  const int64_t limit_ns = limit_ms * 1000000;
  const int64_t start = monotonic_ns();

  for (;;) {
    if (monotonic_ns() - start >= limit_ns) {
      read_end.reset();
      if (outcome) outcome->timed_out = true;
      return timeout_sequence(pid, limit_ms, script);
    }

    read_outcome got = read_outcome::nothing;
    if (read_end) {
      got = read_once(read_end.get(), *sink);
      if (got == read_outcome::closed) read_end.reset();
    }

    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (sink) drain_pipe(read_end, *sink);
      if (WIFEXITED(status)) {
        if (outcome) outcome->status = WEXITSTATUS(status);
        return WEXITSTATUS(status);
      }
      if (WIFSIGNALED(status) && outcome) outcome->signal = WTERMSIG(status);
      if (WIFSIGNALED(status))
        logger_log(LOG_LEVEL_ERR, kModule, "bash_executor: killed by signal %d: %.120s", WTERMSIG(status),
                   script);
      return -1;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        logger_log(LOG_LEVEL_WARN, kModule,
                   "bash_executor_run_timeout: child auto-reaped (SIGCHLD=SIG_IGN?), cannot get exit code");
        read_end.reset();
        return -1;
      }
      logger_log(LOG_LEVEL_WARN, kModule, "bash_executor_run_timeout: waitpid: %s", strerror(errno));
      read_end.reset();
      return timeout_sequence(pid, limit_ms, script);
    }

    if (got == read_outcome::stored) continue;
    sleep_ms(got == read_outcome::discarded ? 1 : 10);
  }
}

int64_t seconds_to_ms(int timeout_seconds) {
  return static_cast<int64_t>(std::min(timeout_seconds, BASH_EXECUTOR_TIMEOUT_MAX)) * 1000;
}

} // namespace

int bash_executor_run_timeout(const char *script, int timeout_seconds, char *out, size_t out_size) {
  if (!out || out_size == 0) return run_core(script, nullptr, seconds_to_ms(timeout_seconds), nullptr, nullptr);
  out[0] = '\0';
  std::string text;
  capture_sink sink{&text, out_size - 1};
  int result = run_core(script, nullptr, seconds_to_ms(timeout_seconds), &sink, nullptr);
  size_t n = std::min(text.size(), out_size - 1);
  memcpy(out, text.data(), n);
  out[n] = '\0';
  return result;
}

int bash_executor_run_timeout(const std::string &script, int timeout_seconds, std::string *out,
                              size_t out_limit) {
  if (out) out->clear();
  if (script.find('\0') != std::string::npos) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: invalid parameters");
    return -1;
  }
  if (!out) return run_core(script.c_str(), nullptr, seconds_to_ms(timeout_seconds), nullptr, nullptr);
  capture_sink sink{out, out_limit};
  return run_core(script.c_str(), nullptr, seconds_to_ms(timeout_seconds), &sink, nullptr);
}

int command_run_argv_timeout(const std::vector<std::string> &argv, int timeout_ms, std::string *out,
                             size_t out_limit, command_outcome *outcome) {
  if (outcome) *outcome = command_outcome{};
  if (out) out->clear();
  if (argv.empty() || argv[0].empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: invalid parameters");
    return -1;
  }
  // Built before the fork: the child may not allocate.
  std::vector<char *> args;
  for (const std::string &arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: invalid parameters");
      return -1;
    }
    args.push_back(const_cast<char *>(arg.c_str()));
  }
  args.push_back(nullptr);
  std::string label = argv[0];
  for (size_t i = 1; i < argv.size() && label.size() < 120; i++) label += " " + argv[i];
  if (!out) return run_core(label.c_str(), args.data(), timeout_ms, nullptr, outcome);
  capture_sink sink{out, out_limit};
  return run_core(label.c_str(), args.data(), timeout_ms, &sink, outcome);
}

void bash_executor_signal_group(pid_t pgid, int sig, const char *phase) {
  if (pgid < 1) return;
  if (kill(-pgid, sig) != 0 && errno != ESRCH)
    logger_log(LOG_LEVEL_ERR, kModule,
               "bash_executor_run_timeout: failed to send signal %d to process group %d during %s: %s", sig,
               static_cast<int>(pgid), phase ? phase : "", strerror(errno));
}

uint32_t bash_executor_timeout_count() { return g_timeouts.load(std::memory_order_relaxed); }
