// Shell execution: spawn in an own process group, non-blocking capture, a
// wait that wakes on the child's exit or output, time-out with an escalating
// kill of the whole group.
#include "core/bash_executor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>

#include "core/daemon_state.h"
#include "core/logger.h"
#include "core/process_pin.h"
#include "core/process_spawn.h"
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
thread_local uint64_t t_waits = 0;

// The child's time limit is measured on the real clock, and its waits are
// real polls: it bounds a real process, whatever clock the caller's
// environment shows (a test machine whose waits return at once would kill
// every command that runs longer than a moment). Nanoseconds, so the limit
// is never reached up to a millisecond early.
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

// Whole milliseconds until `deadline_ns`, rounded up so that a poll of that
// length never ends before it.
int ms_until(int64_t deadline_ns) {
  int64_t left = deadline_ns - monotonic_ns();
  if (left <= 0) return 0;
  int64_t ms = (left + 999999) / 1000000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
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

// Gives the signalled child `polls` periods to go; true once it is reaped.
// With a pidfd the wait ends as soon as it exits.
bool wait_gone(pid_t pid, int pidfd, int polls) {
  if (pidfd < 0) {
    for (int i = 0; i < polls; ++i) {
      sleep_ms(kPollPeriodMs);
      if (reap_nonblocking(pid)) return true;
    }
    return false;
  }
  const int64_t deadline = monotonic_ns() + int64_t{polls} * kPollPeriodMs * 1000000;
  for (;;) {
    pollfd fd{pidfd, POLLIN, 0};
    int ready = poll(&fd, 1, ms_until(deadline));
    if (reap_nonblocking(pid)) return true;
    if (ready == 0 || ms_until(deadline) == 0) return false;
  }
}

// SIGTERM to the whole group, SIGKILL when it is still there; always -1.
// The phases name why ("timeout/SIGTERM", "timeout/SIGKILL").
int end_group(pid_t pid, int pidfd, const char *term_phase, const char *kill_phase) {
  bash_executor_signal_group(pid, SIGTERM, term_phase);
  if (wait_gone(pid, pidfd, kTermPolls)) return -1;
  bash_executor_signal_group(pid, SIGKILL, kill_phase);
  if (wait_gone(pid, pidfd, kKillPolls)) return -1;
  logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: child %d survived SIGKILL, detaching",
             static_cast<int>(pid));
  return -1;
}

int timeout_sequence(pid_t pid, int pidfd, int64_t limit_ms, const char *script) {
  logger_log(LOG_LEVEL_ERR, kModule, "bash_executor: timeout %ds, killing process group %d: %.120s",
             static_cast<int>((limit_ms + 999) / 1000), static_cast<int>(pid), script);
  g_timeouts.fetch_add(1, std::memory_order_relaxed);
  return end_group(pid, pidfd, "timeout/SIGTERM", "timeout/SIGKILL");
}

bool stop_now(bool stoppable) { return stoppable && daemon_shutdown_requested.load() != 0; }

// Sleeps until the child exits, output arrives or the limit is reached;
// without a pidfd, for the fixed period (shorter while output is being
// discarded, so a flooding child is not held up). A command the daemon's
// stop ends sleeps at most one poll period, to look at the stop request.
void wait_for_child(int pidfd, int pipe_fd, read_outcome got, int64_t deadline_ns, bool stoppable) {
  ++t_waits;
  if (pidfd < 0) {
    sleep_ms(got == read_outcome::discarded ? 1 : 10);
    return;
  }
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {pipe_fd, POLLIN, 0}};
  const int wait_ms = ms_until(deadline_ns);
  poll(fds, pipe_fd >= 0 ? 2 : 1, stoppable ? std::min(wait_ms, kPollPeriodMs) : wait_ms);
}

// A pipe for the captured output; false (logged) when none can be made.
bool open_capture_pipe(capture_sink &sink, unique_fd &read_end, unique_fd &write_end) {
  sink.text->clear();
  int fds[2];
  // Close-on-exec so that commands forked by other threads do not inherit
  // our pipe; the child moves the write end onto its output explicitly.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: pipe failed: %s", strerror(errno));
    return false;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// The daemon's own descriptors (locks, sockets) are none of the snippet's
// business, least of all of a helper it starts in the background. The
// group exists before the spawn returns, so a kill of it cannot come early.
spawn_result spawn_command(const char *script, char *const *argv, int output_fd, int error_fd) {
  char sh[] = "sh", dash_c[] = "-c";
  char *shell_argv[] = {sh, dash_c, const_cast<char *>(script), nullptr};
  spawn_request request;
  request.program = argv ? argv[0] : "sh";
  request.argv = argv ? argv : shell_argv;
  request.search_path = true;
  request.group = spawn_group::own_group;
  request.stdout_fd = output_fd;
  request.stderr_fd = error_fd >= 0 ? error_fd : output_fd;
  request.close_others = true;
  return process_spawn(request);
}

// A child's wait status as the run's result: its exit status, or -1 (logged) after a signal.
int exit_result(int status, command_outcome *outcome, const char *script) {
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

// The child watched until it exits, its output captured on the way; a time-out or the daemon's stop ends its
// whole group.
int supervise_child(pid_t pid, int pidfd, unique_fd &read_end, capture_sink *sink, command_outcome *outcome,
                    int64_t limit_ms, const char *script, bool stoppable) {
  if (read_end) {
    int flags = fcntl(read_end.get(), F_GETFL);
    if (flags >= 0) fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);
  }

  const int64_t deadline = monotonic_ns() + limit_ms * 1000000;

  for (;;) {
    if (monotonic_ns() >= deadline) {
      read_end.reset();
      if (outcome) outcome->timed_out = true;
      return timeout_sequence(pid, pidfd, limit_ms, script);
    }
    if (stop_now(stoppable)) {
      read_end.reset();
      if (outcome) outcome->stopped_for_shutdown = true;
      logger_log(LOG_LEVEL_DEBUG, kModule, "bash_executor: stopping for shutdown, killing process group %d: %.120s",
                 static_cast<int>(pid), script);
      return end_group(pid, pidfd, "shutdown/SIGTERM", "shutdown/SIGKILL");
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
      return exit_result(status, outcome, script);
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
      return timeout_sequence(pid, pidfd, limit_ms, script);
    }

    if (got == read_outcome::stored) continue;
    wait_for_child(pidfd, read_end.get(), got, deadline, stoppable);
  }
}

// `script` is run with "sh -c", or, with `argv`, the program itself (script
// then only names it in log lines). The outcome, when asked, tells a time-out
// and a death by signal apart from an exit status. Without a sink the output
// goes to `output_fd` (-1: the daemon's own), standard error to `error_fd`
// (-1: the same as the output).
int run_core(const char *script, char *const *argv, int64_t limit_ms, capture_sink *sink,
             command_outcome *outcome, bool stoppable = false, int output_fd = -1, int error_fd = -1) {
  if (outcome) *outcome = command_outcome{};
  if (!script || limit_ms < 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: invalid parameters");
    return -1;
  }
  if (strnlen(script, BASH_EXECUTOR_SCRIPT_MAX + 1) > BASH_EXECUTOR_SCRIPT_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor: script too large");
    return -1;
  }

  if (stop_now(stoppable)) {
    if (outcome) outcome->stopped_for_shutdown = true;
    return -1;
  }

  unique_fd read_end;
  unique_fd write_end;
  if (sink && !open_capture_pipe(*sink, read_end, write_end)) return -1;
  const spawn_result spawned = spawn_command(script, argv, sink ? write_end.get() : output_fd, sink ? -1 : error_fd);
  write_end.reset();
  if (spawned.pid < 0 && !spawned.exec_failed) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: fork failed: %s", strerror(spawned.error));
    return -1;
  }
  if (spawned.pid < 0) {
    // What the shell reports for a program it cannot start.
    if (outcome) outcome->status = 127;
    return 127;
  }
  const pid_t pid = spawned.pid;
  // Readable once the child exits, so the wait sleeps until the child or
  // its output moves; without pidfds the wait falls back to the period.
  const unique_fd pidfd = process_pin(pid);
  return supervise_child(pid, pidfd.get(), read_end, sink, outcome, limit_ms, script, stoppable);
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

int bash_executor_run_to_fd(const char *script, int timeout_seconds, int output_fd, int error_fd) {
  return run_core(script, nullptr, seconds_to_ms(timeout_seconds), nullptr, nullptr, false, output_fd, error_fd);
}

int command_run_argv_timeout(const std::vector<std::string> &argv, int timeout_ms, std::string *out,
                             size_t out_limit, command_outcome *outcome, command_stop stop) {
  if (outcome) *outcome = command_outcome{};
  if (out) out->clear();
  if (argv.empty() || argv[0].empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "bash_executor_run_timeout: invalid parameters");
    return -1;
  }
  // Built before the spawn: the child shares our memory until its exec.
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
  const bool stoppable = stop == command_stop::on_shutdown;
  if (!out) return run_core(label.c_str(), args.data(), timeout_ms, nullptr, outcome, stoppable);
  capture_sink sink{out, out_limit};
  return run_core(label.c_str(), args.data(), timeout_ms, &sink, outcome, stoppable);
}

void bash_executor_signal_group(pid_t pgid, int sig, const char *phase) {
  if (pgid < 1) return;
  if (kill(-pgid, sig) != 0 && errno != ESRCH)
    logger_log(LOG_LEVEL_ERR, kModule,
               "bash_executor_run_timeout: failed to send signal %d to process group %d during %s: %s", sig,
               static_cast<int>(pgid), phase ? phase : "", strerror(errno));
}

uint32_t bash_executor_timeout_count() { return g_timeouts.load(std::memory_order_relaxed); }

uint64_t bash_executor_thread_waits() { return t_waits; }
