// Detached helper launch (own session, stdin from /dev/null, output dropped or
// piped to the system logger) and pid tracking after the launch.
#include "core/proxy_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "core/bash_executor.h"
#include "core/file_lines.h"
#include "core/log_filter.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/process_spawn.h"
#include "core/redact.h"
#include "core/string_utils.h"

namespace {

constexpr const char *kModule = "proxy_launcher";
constexpr int kShellLaunchTimeoutSeconds = 10;
// The report: this word and the helper's exit status.
constexpr const char *kExitMarker = "kestrelix-exit ";
// What the report keeps of what its pipe brings: the status line, room to spare.
constexpr size_t kReportKeep = 128;

bool given(const char *s) { return s != nullptr; }
bool nonempty(const char *s) { return s && *s; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Every word quoted on its own, so no argument text can add commands,
// redirections or substitutions.
std::string quoted_words(const char *text) {
  std::string out;
  for (auto word : split_words(text ? text : "")) {
    if (!out.empty()) out += ' ';
    out += shell_quote(word);
  }
  return out;
}

bool env_name_ok(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// NAME=VALUE words, rebuilt as NAME='VALUE' each followed by a blank.
bool rebuild_env_prefix(const char *prefix, std::string *out) {
  out->clear();
  for (auto word : split_words(prefix ? prefix : "")) {
    size_t eq = word.find('=');
    if (eq == std::string_view::npos || !env_name_ok(word.substr(0, eq))) return false;
    out->append(word.substr(0, eq + 1));
    out->append(shell_quote(word.substr(eq + 1)));
    out->push_back(' ');
  }
  return true;
}

// The outer prefix is shell code by nature ("ulimit -v 65536; "); it is built
// by the daemon from numbers, so only that vocabulary is let through.
bool outer_prefix_ok(const char *outer) {
  for (const char *p = outer ? outer : ""; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" _=;.,:/+-").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

void sleep_us(int us) {
  struct timespec ts {};
  ts.tv_sec = us / 1000000;
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The helper's command inside the shell that waits for it and then reports
// its exit status on the launch shell's standard output (the report's
// pipe), which the helper never holds. Without the system logger the
// helper's standard error is the shell's: the errors file. With it, the
// helper and its report make the first side of a pipeline into logger: a
// pipeline's status is its last command's, so the status is told by a
// shell of its own on that side, and logger (or the log filter before it)
// holds the pipe's reading end from its start, so the helper never writes
// into a pipe no one reads.
std::string reported_command(const std::string &helper, const std::string &logger, bool log) {
  return str_format(log ? "{ { %s 2>&1 3>&-; echo \"%s$?\" >&3; } | %s >/dev/null 2>&1 3>&-; } 3>&1"
                        : "%s >/dev/null; echo \"%s$?\"%.0s",
                    helper.c_str(), kExitMarker, logger.c_str());
}

// The system logger under the tag, behind the log filter when there is one
// (core/log_filter.h): what a helper writes is logged redacted.
std::string logger_stages(const char *tag) {
  const std::string &filter = log_filter_program();
  const std::string stage = filter.empty() ? "" : shell_quote(filter) + " " + LOG_FILTER_WORD + " 3>&- | ";
  return str_format("%slogger -t %s", stage.c_str(), shell_quote(tag).c_str());
}

int launch_shell(const proxy_launch_spec_t &launch, const char *name, const char *tag) {
  std::string env_prefix;
  if (!rebuild_env_prefix(launch.shell_prefix, &env_prefix) || !outer_prefix_ok(launch.shell_prefix_outer)) {
    logger_log(LOG_LEVEL_ERR, kModule, "proxy_launcher_spawn: invalid shell launch options");
    return -1;
  }
  std::string outer = launch.shell_prefix_outer ? launch.shell_prefix_outer : "";
  std::string program = shell_quote(launch.path);
  std::string args = quoted_words(launch.args);
  const std::string helper = env_prefix + program + " " + args;
  unique_fd report = launch.exit_report ? launch.exit_report->open() : unique_fd();
  const int errors = report ? launch.exit_report->errors_fd() : -1;

  // What "sh -c" runs; none: the program is run alone. A reporting shell
  // keeps its standard output, the report's pipe, and its standard error,
  // the errors file.
  std::string inner;
  if (report)
    inner = reported_command(helper, logger_stages(tag), launch.log_to_syslog);
  else if (launch.log_to_syslog)
    inner = helper + " 2>&1 | " + logger_stages(tag);
  else if (!outer.empty() || !env_prefix.empty())
    inner = helper;
  if (!inner.empty()) inner.insert(0, outer);  // a limit for all the shell starts
  const char *redirects = !report         ? ") </dev/null >/dev/null 2>&1 &"
                          : errors >= 0 ? ") </dev/null &"
                                          : ") </dev/null 2>/dev/null &";
  const std::string command =
      inner.empty() ? "(setsid " + program + " " + args + redirects : "(setsid sh -c " + shell_quote(inner) + redirects;
  if (command.size() >= PROXY_LAUNCH_COMMAND_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: launch command truncated (need %d, have %zu)", name,
               static_cast<int>(command.size()), PROXY_LAUNCH_COMMAND_MAX);
    return -1;
  }
  const int rc = report ? bash_executor_run_to_fd(command.c_str(), kShellLaunchTimeoutSeconds, report.get(), errors)
                        : bash_executor_run_timeout(command.c_str(), kShellLaunchTimeoutSeconds);
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: bash_executor failed", name);
    return -1;
  }
  return 0;
}

// A helper must not inherit what the daemon's threads had blocked or ignored
// (it would be deaf to SIGTERM or SIGHUP), nor the daemon's descriptors (a
// lock or socket held for the helper's whole life). Async-signal-safe only.

void close_from(int first_fd) {
#ifdef SYS_close_range
  syscall(SYS_close_range, static_cast<unsigned>(first_fd), ~0U, 0U);
#else
  (void)first_fd;
#endif
}

bool put_fd(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// A stage of the helper's log pipeline (the log filter, the system logger):
// `in` as its standard input, `out` (-1: /dev/null) as its standard output,
// argv[0] found through PATH.
[[noreturn]] void run_stage(int in, int out, char *const *argv) {
  process_child_reset_signals();
  int devnull = open("/dev/null", O_WRONLY);
  if (!put_fd(in, STDIN_FILENO)) _exit(127);
  if (out < 0) out = devnull;
  if (out >= 0) put_fd(out, STDOUT_FILENO);
  if (devnull >= 0) put_fd(devnull, STDERR_FILENO);
  close_from(3);
  execvp(argv[0], argv);
  // A stage that cannot run must still not leave the helper blocked on a
  // full pipe.
  char scratch[512];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, scratch, sizeof scratch);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  _exit(127);
}

// Starts a stage that reads a new pipe: the pipe's write end, or -1 when
// the pipe or the stage could not be made.
int start_stage(int out, char *const *argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[1]);  // its own input must end when the writers are gone
    run_stage(fds[0], out, argv);
  }
  close(fds[0]);
  if (pid > 0) return fds[1];
  close(fds[1]);
  return -1;
}

[[noreturn]] void run_helper(const char *path, char *const *argv, int log_fd) {
  process_child_reset_signals();
  // Keep the log pipe clear of the standard descriptors about to be replaced.
  if (log_fd >= 0 && log_fd <= STDERR_FILENO) log_fd = fcntl(log_fd, F_DUPFD_CLOEXEC, 3);
  int devnull = open("/dev/null", O_RDWR);
  if (devnull < 0 || !put_fd(devnull, STDIN_FILENO)) _exit(127);
  int out = log_fd >= 0 ? log_fd : devnull;
  if (!put_fd(out, STDOUT_FILENO) || !put_fd(out, STDERR_FILENO)) _exit(127);
  close_from(3);
  execv(path, argv);
  _exit(127);
}

int launch_argv(const proxy_launch_spec_t &launch, const char *name, const char *tag) {
  // Everything the children need is built before fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::vector<char *> argv;
  argv.reserve(launch.argv.size() + 1);
  for (const auto &a : launch.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const char *path = launch.path;
  const bool log = launch.log_to_syslog;
  char *logger[] = {const_cast<char *>("logger"), const_cast<char *>("-t"), const_cast<char *>(tag), nullptr};
  const std::string &filter_program = log_filter_program();
  char *filter[] = {const_cast<char *>(filter_program.c_str()), const_cast<char *>(LOG_FILTER_WORD), nullptr};

  pid_t intermediate = fork();
  if (intermediate < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: direct argv spawn failed", name);
    return -1;
  }
  if (intermediate == 0) {
    if (setsid() < 0) _exit(127);
    // The helper writes into the filter, the filter into the logger; a
    // stage that could not be made leaves the helper without logging.
    int log_fd = log ? start_stage(-1, logger) : -1;
    if (log_fd >= 0 && !filter_program.empty()) {
      const int logger_input = log_fd;
      log_fd = start_stage(logger_input, filter);
      close(logger_input);
    }
    pid_t helper = fork();
    if (helper == 0) run_helper(path, argv.data(), log_fd);
    _exit(helper > 0 ? 0 : 127);
  }

  int status = 0;
  pid_t r;
  do {
    r = waitpid(intermediate, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != intermediate || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: direct argv spawn failed", name);
    return -1;
  }
  return 0;
}

} // namespace

int proxy_launcher_spawn(const proxy_launch_spec_t &launch) {
  const bool argv_mode = !launch.argv.empty();
  if (!nonempty(launch.path) || given(launch.args) == argv_mode) {
    logger_log(LOG_LEVEL_ERR, kModule, "proxy_launcher_spawn: invalid spec");
    return -1;
  }
  bool tracking_ok = given(launch.track_name)
                         ? given(launch.track_arg) && nonempty(launch.track_key)
                         : !given(launch.track_arg) && !given(launch.track_arg2);
  if (!tracking_ok) {
    logger_log(LOG_LEVEL_ERR, kModule, "proxy_launcher_spawn: incomplete PID tracking spec");
    return -1;
  }
  if (argv_mode && (given(launch.shell_prefix) || given(launch.shell_prefix_outer) || launch.exit_report)) {
    logger_log(LOG_LEVEL_ERR, kModule, "proxy_launcher_spawn: argv mode does not support shell launch options");
    return -1;
  }

  const char *name = nonempty(launch.name) ? launch.name : "proxy";
  const char *tag = nonempty(launch.log_tag) ? launch.log_tag : name;
  int rc = argv_mode ? launch_argv(launch, name, tag) : launch_shell(launch, name, tag);
  if (rc != 0) return -1;

  if (!given(launch.track_name) || !given(launch.track_arg)) return 0;
  const int attempts = launch.track_attempts >= 1 ? launch.track_attempts : PROXY_LAUNCH_TRACK_ATTEMPTS;
  const int interval = launch.track_interval_us >= 1 ? launch.track_interval_us : PROXY_LAUNCH_TRACK_INTERVAL_US;
  int result = 0;
  int made = 0;
  // A helper known to have exited is not searched for any longer: it cannot
  // be found again, and its own reason is said.
  helper_exit_report *report = launch.exit_report;
  while (made < attempts) {
    if (report) {
      if (report->wait((interval + 999) / 1000)) break;
    } else {
      sleep_us(interval);
    }
    ++made;
    result = process_track_unique_pid(launch.track_name, launch.track_arg, launch.track_arg2, launch.track_key);
    if (result >= 1) return result;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to save a unique PID after %d attempts (result=%d)", name, made,
             result);
  if (report && report->exited()) report->log(kModule, name);
  return result;
}

unique_fd helper_exit_report::open() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return unique_fd();
  read_.reset(fds[0]);
  // A file of its own each time: whatever had the name (a link, what an
  // earlier engine still writes to) is left alone. Appended to by the
  // helper while the report may read it and a keeper may empty it: each
  // write lands at the end as it then stands.
  if (!errors_path_.empty()) {
    unlink(errors_path_.c_str());
    errors_.reset(::open(errors_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
  }
  return unique_fd(fds[1]);
}

namespace {

std::string_view without_trailing_newlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

}  // namespace

bool helper_exit_report::wait(int ms) {
  // Real time, as the tracking's pauses are: the helper takes the time it
  // takes to start, whatever clock a test runs the daemon on. Without a
  // pipe (none could be made) the wait is a pause alone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{read_.get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[kReportKeep];
    const ssize_t got = read(read_.get(), chunk, sizeof chunk);
    if (got == 0) {
      ended_ = true;  // every writer is gone: the shell reported and left
      read_.reset();
      parse();
    } else if (got > 0) {
      // The shell writes its status line alone.
      text_.append(chunk, std::min(static_cast<size_t>(got), kReportKeep - std::min(kReportKeep, text_.size())));
    }
  }
  return ended_;
}

// The status follows the last marker; the helper's last line is the last
// line of the errors file.
void helper_exit_report::parse() {
  const std::string_view text = text_;
  const size_t at = text.rfind(kExitMarker);
  if (at != std::string_view::npos) {
    const std::string_view digits = without_trailing_newlines(text.substr(at + strlen(kExitMarker)));
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), status_);
    if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) status_ = -1;
  }
  // The last line is read from its start and redacted whole before it is
  // cut (a window that started inside it could start inside a secret),
  // after what the lines before it leave to it (a key whose value it is).
  off_t start = 0;
  std::string head, before;
  size_t lost = 0;
  if (errors_ && file_last_line_start(errors_.get(), &start) &&
      file_line_at(errors_.get(), start, HELPER_EXIT_HEAD_BYTES, &head, &lost)) {
    const off_t from = std::max<off_t>(0, start - static_cast<off_t>(HELPER_EXIT_HEAD_BYTES));
    before.resize(static_cast<size_t>(start - from));
    const ssize_t got = pread(errors_.get(), before.data(), before.size(), from);
    before.resize(got > 0 ? static_cast<size_t>(got) : 0);
    redact_carry carry = redact_carry::none;
    kx_redact_carry_over(before, &carry);
    line_ = kx_redact_excerpt(head, HELPER_EXIT_LINE_MAX, lost, &carry);
  }
  text_.clear();
  errors_.reset();
}

void helper_exit_report::log(const char *module, const char *name) const {
  logger_log(LOG_LEVEL_ERR, module, line_.empty() ? "%s exited with status %d%s" : "%s exited with status %d: %s", name,
             status_, line_.c_str());
}
