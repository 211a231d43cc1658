// Helper launch: launch description validation, detached start in both modes, shell words
// that cannot turn into commands, the command length limit, output to the
// system logger, and tracking of the started pid.
#include "core/proxy_launcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "process_tree.h"
#include "secret_rows.h"

#include "core/environment.h"
#include "core/log_filter.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/redact.h"
#include "core/runtime_state.h"

namespace fs = std::filesystem;

namespace {

void spit(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

template <typename Pred>
bool eventually(Pred pred, int ms = 5000) {
  for (int waited = 0; waited <= ms; waited += 10) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string proc_field(pid_t pid, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) {
      size_t v = line.find_first_not_of(" \t", key.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  return "";
}

class ProxyLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
    char tmpl[] = "/tmp/proxy_launcher_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.emplace(dir_); // the runtime state lives below the test's directory
    // The helper: a copy of the shell named like a helper program, running
    // a script that writes down its arguments and environment, then waits.
    helper_ = dir_ + "/kxhelper";
    fs::copy_file("/bin/sh", helper_);
    chmod(helper_.c_str(), 0755);
    script_ = dir_ + "/helper.sh";
    // No command of the script forks: a forked shell looks exactly like the
    // helper until it execs, and the tracking would see two.
    spit(script_,
         "printf '%s\\n' \"$@\" > \"$0.args\"\n"
         "printf '%s' \"${KX_TEST_VAR-unset}\" > \"$0.env\"\n"
         ": > \"$0.done\"\n"
         "echo \"hello from helper\"\n"
         "read x < \"$0.hold\"\n");
    ASSERT_EQ(mkfifo((script_ + ".hold").c_str(), 0600), 0);
  }
  void TearDown() override {
    // Launched helpers belong to init now: stop them by identity.
    std::vector<pid_t> pids;
    if (process_find_pids("kxhelper", script_.c_str(), nullptr, &pids) == 0)
      for (pid_t pid : pids) process_stop_verified(pid, "kxhelper", script_.c_str(), nullptr, 200);
    log_capture_stop();
    env_.reset();
    fs::remove_all(dir_);
  }

  proxy_launch_spec_t base_spec() {
    proxy_launch_spec_t launch;
    launch.name = "testhelper";
    launch.path = helper_.c_str();
    return launch;
  }

  // Whether a launch that has returned left no process behind: with this
  // process as the reaper of its orphans, anything the launch started is a
  // child of it by then (running or exited).
  static bool launched_nothing(const std::function<int()> &launch, int *result) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    *result = launch();
    errno = 0;
    bool none = waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    return none;
  }

  std::vector<std::string> received_args() {
    if (!eventually([&] { return fs::exists(script_ + ".done"); })) return {};
    std::vector<std::string> args;
    std::istringstream in(slurp(script_ + ".args"));
    std::string line;
    while (std::getline(in, line)) args.push_back(line);
    return args;
  }

  // A fake system logger first on PATH: writes "<tag>: <line>" to a file.
  std::string install_fake_logger() {
    std::string bin = dir_ + "/bin";
    fs::create_directories(bin);
    std::string out = dir_ + "/syslog";
    spit(bin + "/logger",
         "#!/bin/sh\n[ \"$1\" = -t ] || exit 2\nwhile IFS= read -r l; do echo \"$2: $l\" >> " + out +
             "; done\n",
         0755);
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);
    return out;
  }
  void restore_path() { setenv("PATH", saved_path_.c_str(), 1); }

  std::string dir_, helper_, script_, saved_path_;
  std::optional<env_fake_scope> env_;
};

TEST_F(ProxyLauncherTest, InvalidSpecsAreRefusedAndNothingStarts) {
  struct {
    const char *what;
    void (*edit)(proxy_launch_spec_t &, const std::string &script);
    const char *line;
  } cases[] = {
      {"no path", [](proxy_launch_spec_t &s, const std::string &sc) { s.path = nullptr; s.args = sc.c_str(); },
       "proxy_launcher_spawn: invalid spec"},
      {"neither args nor argv", [](proxy_launch_spec_t &, const std::string &) {},
       "proxy_launcher_spawn: invalid spec"},
      {"both args and argv",
       [](proxy_launch_spec_t &s, const std::string &sc) {
         s.args = sc.c_str();
         s.argv = {"kxhelper", sc};
       },
       "proxy_launcher_spawn: invalid spec"},
      {"track name without key",
       [](proxy_launch_spec_t &s, const std::string &sc) {
         s.args = sc.c_str();
         s.track_name = "kxhelper";
         s.track_arg = sc.c_str();
       },
       "proxy_launcher_spawn: incomplete PID tracking spec"},
      {"track name without argument",
       [](proxy_launch_spec_t &s, const std::string &sc) {
         s.args = sc.c_str();
         s.track_name = "kxhelper";
         s.track_key = "k";
       },
       "proxy_launcher_spawn: incomplete PID tracking spec"},
      {"track argument without name",
       [](proxy_launch_spec_t &s, const std::string &sc) {
         s.args = sc.c_str();
         s.track_arg2 = "x";
       },
       "proxy_launcher_spawn: incomplete PID tracking spec"},
      {"argv with shell prefix",
       [](proxy_launch_spec_t &s, const std::string &sc) {
         s.argv = {"kxhelper", sc};
         s.shell_prefix = "A=1 ";
       },
       "proxy_launcher_spawn: argv mode does not support shell launch options"},
      {"environment prefix that is not NAME=VALUE",
       [](proxy_launch_spec_t &s, const std::string &sc) {
         s.args = sc.c_str();
         s.shell_prefix = "touch x; ";
       },
       "proxy_launcher_spawn: invalid shell launch options"},
      {"outer prefix with a pipe",
       [](proxy_launch_spec_t &s, const std::string &sc) {
         s.args = sc.c_str();
         s.shell_prefix_outer = "echo x | tee y; ";
       },
       "proxy_launcher_spawn: invalid shell launch options"},
      {"outer prefix with a substitution",
       [](proxy_launch_spec_t &s, const std::string &sc) {
         s.args = sc.c_str();
         s.shell_prefix_outer = "ulimit -v $(id -u); ";
       },
       "proxy_launcher_spawn: invalid shell launch options"},
  };
  for (const auto &c : cases) {
    proxy_launch_spec_t launch = base_spec();
    c.edit(launch, script_);
    int result = 0;
    EXPECT_TRUE(launched_nothing([&] { return proxy_launcher_spawn(launch); }, &result))
        << c.what << ": a refused launch started a process";
    EXPECT_EQ(result, -1) << c.what;
    EXPECT_TRUE(logged(std::string("[proxy_launcher] ") + c.line)) << c.what;
  }
  EXPECT_FALSE(fs::exists(script_ + ".done")) << "a refused launch started the helper";
}

TEST_F(ProxyLauncherTest, ShellWordsCannotBecomeCommands) {
  proxy_launch_spec_t launch = base_spec();
  std::string args = script_ + " run $(touch " + dir_ + "/pwned1) ;touch\t" + dir_ + "/pwned2 `id` it's \"q\"";
  launch.args = args.c_str();
  launch.shell_prefix = "KX_TEST_VAR=a'b$(touch_x)c ";
  launch.shell_prefix_outer = "ulimit -c 0; ";
  ASSERT_EQ(proxy_launcher_spawn(launch), 0);

  std::vector<std::string> expected{"run", "$(touch", dir_ + "/pwned1)", ";touch", dir_ + "/pwned2",
                                    "`id`", "it's", "\"q\""};
  EXPECT_EQ(received_args(), expected);
  ASSERT_TRUE(eventually([&] { return fs::exists(script_ + ".done"); }));
  EXPECT_EQ(slurp(script_ + ".env"), "a'b$(touch_x)c");
  EXPECT_FALSE(fs::exists(dir_ + "/pwned1"));
  EXPECT_FALSE(fs::exists(dir_ + "/pwned2"));
}

TEST_F(ProxyLauncherTest, ShellLaunchIsDetached) {
  proxy_launch_spec_t launch = base_spec();
  std::string args = script_ + " plain";
  launch.args = args.c_str();
  ASSERT_EQ(proxy_launcher_spawn(launch), 0);
  EXPECT_EQ(received_args(), std::vector<std::string>{"plain"});

  std::vector<pid_t> pids;
  ASSERT_EQ(process_find_pids("kxhelper", script_.c_str(), "plain", &pids), 0);
  ASSERT_EQ(pids.size(), 1u);
  pid_t pid = pids[0];
  EXPECT_NE(getsid(pid), getsid(0)); // a session of its own
  EXPECT_NE(proc_field(pid, "PPid"), std::to_string(getpid())); // not our child
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(proc_field(pid, "SigBlk"), "0000000000000000");
}

TEST_F(ProxyLauncherTest, ArgvLaunchIsDetachedWithACleanSignalMask) {
  // Blocked or ignored signals (the daemon holds its stop signals until its
  // handlers exist, and ignores them while it stops) and open descriptors of
  // the caller must not reach the helper: it would be deaf to SIGTERM and
  // hold our files open.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous_action), 0);
  const std::string leak_path = dir_ + "/leak";
  spit(leak_path, "x");
  int leaked = open(leak_path.c_str(), O_RDONLY); // deliberately without close-on-exec

  proxy_launch_spec_t launch = base_spec();
  launch.argv = {"kxhelper", script_, "argv", "with space", "$(id)"};
  int rc = proxy_launcher_spawn(launch);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGUSR1, &previous_action, nullptr);
  close(leaked);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(received_args(), (std::vector<std::string>{"argv", "with space", "$(id)"}));

  std::vector<pid_t> pids;
  ASSERT_EQ(process_find_pids("kxhelper", script_.c_str(), "argv", &pids), 0);
  ASSERT_EQ(pids.size(), 1u);
  pid_t pid = pids[0];
  EXPECT_NE(getsid(pid), getsid(0));
  EXPECT_NE(proc_field(pid, "PPid"), std::to_string(getpid()));
  EXPECT_EQ(proc_field(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(std::stoull(proc_field(pid, "SigIgn"), nullptr, 16) & (1ULL << (SIGUSR1 - 1)), 0u);
  for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd > 2) {
      EXPECT_NE(fs::read_symlink(entry.path()), leak_path) << "descriptor " << fd << " leaked";
    }
  }
}

TEST_F(ProxyLauncherTest, OverlongShellCommandIsRefused) {
  proxy_launch_spec_t launch = base_spec();
  std::string args = script_ + " " + std::string(1000, 'a');
  launch.args = args.c_str();
  int result = 0;
  EXPECT_TRUE(launched_nothing([&] { return proxy_launcher_spawn(launch); }, &result));
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(logged("[proxy_launcher] testhelper: launch command truncated (need "));
  EXPECT_TRUE(logged(", have 1024)"));

  // Just under the limit still starts. The command is
  // "(setsid '<helper>' '<script>' '<word>') </dev/null >/dev/null 2>&1 &".
  size_t fixed = std::string("(setsid '' '' '') </dev/null >/dev/null 2>&1 &").size() + helper_.size() +
                 script_.size();
  std::string word(1023 - fixed, 'b');
  args = script_ + " " + word;
  launch.args = args.c_str();
  EXPECT_EQ(proxy_launcher_spawn(launch), 0);
  EXPECT_EQ(received_args(), std::vector<std::string>{word});

  std::vector<pid_t> pids;
  ASSERT_EQ(process_find_pids("kxhelper", script_.c_str(), nullptr, &pids), 0);
  EXPECT_EQ(pids.size(), 1u); // the refused one never ran
}

TEST_F(ProxyLauncherTest, OutputGoesToTheSystemLoggerUnderTheTag) {
  std::string syslog = install_fake_logger();
  proxy_launch_spec_t shell = base_spec();
  std::string args = script_ + " shellmode";
  shell.args = args.c_str();
  shell.log_to_syslog = true;
  shell.log_tag = "kx tag'1";
  int rc_shell = proxy_launcher_spawn(shell);

  proxy_launch_spec_t direct = base_spec();
  direct.argv = {"kxhelper", script_, "argvmode"};
  direct.log_to_syslog = true; // no tag: the name
  int rc_direct = proxy_launcher_spawn(direct);
  restore_path();
  ASSERT_EQ(rc_shell, 0);
  ASSERT_EQ(rc_direct, 0);

  EXPECT_TRUE(eventually([&] {
    std::string text = slurp(syslog);
    return text.find("kx tag'1: hello from helper\n") != std::string::npos &&
           text.find("testhelper: hello from helper\n") != std::string::npos;
  })) << slurp(syslog);
}

// With the log filter in place (the program under test), what a helper
// writes reaches the system logger redacted, in both launch modes.
TEST_F(ProxyLauncherTest, OutputPassesTheLogFilterOnItsWay) {
  const std::string syslog = install_fake_logger();
  struct filter_scope {
    filter_scope() { log_filter_install(KX_BINARY); }
    ~filter_scope() { log_filter_install(""); }
  } filter;
  const std::string talks = dir_ + "/talks.sh";
  spit(talks, "printf 'password=hunter2 \\033[31mred\\033[0m %s\\n' \"$1\"\n");
  proxy_launch_spec_t shell = base_spec();
  const std::string args = talks + " shellmode";
  shell.args = args.c_str();
  shell.log_to_syslog = true;
  shell.log_tag = "kxtag";
  const int rc_shell = proxy_launcher_spawn(shell);
  proxy_launch_spec_t direct = base_spec();
  direct.argv = {"kxhelper", talks, "argvmode"};
  direct.log_to_syslog = true;
  const int rc_direct = proxy_launcher_spawn(direct);
  restore_path();
  ASSERT_EQ(rc_shell, 0);
  ASSERT_EQ(rc_direct, 0);
  EXPECT_TRUE(eventually([&] {
    const std::string text = slurp(syslog);
    return text.find("kxtag: password=[redacted] red shellmode\n") != std::string::npos &&
           text.find("testhelper: password=[redacted] red argvmode\n") != std::string::npos;
  }, 20000)) << slurp(syslog);
  EXPECT_EQ(slurp(syslog).find("hunter2"), std::string::npos) << slurp(syslog);
  EXPECT_EQ(slurp(syslog).find('\x1b'), std::string::npos) << slurp(syslog);
}

// A shell-mode helper that exits at once is searched for no longer than
// until its shell reports the end: its status and the last line of its
// standard error (colours out, a URL's credentials out, found at the end of
// a long output), or, while its output goes to the system logger, its
// status alone. One that runs has only the shell that waits for it beside
// it (when logging, also the logger and the shell that waits for both),
// reports its end when it goes, and never reads what a launch before it
// wrote.
TEST_F(ProxyLauncherTest, AHelperThatExitsReportsItsStatusAndLastLine) {
  const std::string quits = dir_ + "/quits.sh";
  spit(quits,
       "echo first >&2\n"
       "i=0; while [ $i -lt 2000 ]; do echo \"filler line $i of a long output\" >&2; i=$((i+1)); done\n"
       "printf 'last \\033[31mred\\033[0m https://u:pw@h.example/x\\n' >&2\n"
       "exit 7\n");
  const std::string errors = dir_ + "/kxhelper.stderr";
  // A tracked shell-mode launch of `script` with one more word, its end
  // told to `report`.
  auto launch_reported = [&](const std::string &script, const char *word, bool log, helper_exit_report &report) {
    const std::string args = script + " " + word;
    proxy_launch_spec_t launch = base_spec();
    launch.args = args.c_str();
    launch.log_to_syslog = log;
    launch.track_name = "kxhelper";
    launch.track_arg = script.c_str();
    launch.track_key = "test_reported";
    launch.exit_report = &report;
    return proxy_launcher_spawn(launch);
  };
  const std::string syslog = install_fake_logger();
  for (bool log : {false, true}) {
    SCOPED_TRACE(log ? "logged" : "not logged");
    log_capture_clear();
    helper_exit_report report(errors);
    EXPECT_EQ(launch_reported(quits, log ? "logged" : "plain", log, report), 0);
    EXPECT_TRUE(report.exited());
    EXPECT_EQ(report.status(), 7);
    EXPECT_EQ(report.last_line(), log ? "" : "last red https://h.example");
    EXPECT_TRUE(logged(log ? "[proxy_launcher] testhelper exited with status 7"
                           : "[proxy_launcher] testhelper exited with status 7: last red https://h.example"));
    EXPECT_FALSE(logged("after 15 attempts"));
    struct stat st {};
    ASSERT_EQ(stat(errors.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_NE(slurp(syslog).find("testhelper: first\n"), std::string::npos) << slurp(syslog);

  for (bool log : {false, true}) {
    SCOPED_TRACE(log ? "logged" : "not logged");
    helper_exit_report report(errors);
    const int pid = launch_reported(script_, "stays", log, report);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(report.exited());
    EXPECT_EQ(process_session_size(pid), log ? 4 : 2);
    EXPECT_EQ(process_stop_verified(pid, "kxhelper", script_.c_str(), "stays", 500), 0);
    EXPECT_TRUE(report.wait(5000));
    EXPECT_EQ(report.status(), 128 + SIGTERM);
    // What the shell says of the signal may end it; its "hello" went to
    // standard output, which is not kept, and the launch before it wrote
    // into a file that was made anew.
    EXPECT_EQ(report.last_line().find("hello"), std::string::npos) << report.last_line();
    EXPECT_EQ(report.last_line().find("last red"), std::string::npos) << report.last_line();
  }
  restore_path();

  // The errors file is never made through a link: the file it points to
  // stays as it was, and the report has a file of its own.
  const std::string elsewhere = dir_ + "/elsewhere";
  spit(elsewhere, "kept\n");
  fs::remove(errors);
  fs::create_symlink(elsewhere, errors);
  helper_exit_report report(errors);
  EXPECT_EQ(launch_reported(quits, "linked", false, report), 0);
  EXPECT_EQ(report.status(), 7);
  EXPECT_EQ(report.last_line(), "last red https://h.example");
  EXPECT_EQ(slurp(elsewhere), "kept\n");
  EXPECT_FALSE(fs::is_symlink(errors));
}

// The exit report's line quotes an engine's last line read from its start
// and redacted whole before it is cut, with what the lines before it left
// to it. Each row's secret stands where a read of the file's last 512 bytes
// would have started, where the read of the line's head ends, and where the
// line is cut to the 200 bytes it shows, at every offset within 16 bytes of
// it; the filler before the head's end shrinks to a few words in the
// redaction, so what lay far into the line is within what the line shows.
TEST_F(ProxyLauncherTest, AnExitReportQuotesNoSecretOfItsLastLine) {
  const std::string errors = dir_ + "/reported.stderr";
  auto logged_for = [&](const std::string &text) {
    helper_exit_report report(errors);
    if (unique_fd shell = report.open(); report.errors_fd() < 0 ||
                                         write(report.errors_fd(), text.data(), text.size()) != ssize_t(text.size()))
      return std::string("not written");
    // The shell's end closed: the report is whole.
    if (!report.wait(5000)) return std::string("no report");
    log_capture_clear();
    report.log("proxy_launcher", "sing-box");
    const std::vector<std::string> lines = logged_lines();
    return lines.size() == 1 ? lines[0] : std::string("not one line");
  };
  constexpr size_t old_window = 512;
  // The words that bring a secret to the cut are shown as they are.
  const std::string words = secret_row_plain_filler(HELPER_EXIT_LINE_MAX) + "end";
  ASSERT_EQ(kx_redact_excerpt(words, words.size()), words);
  for (const secret_row &row : secret_rows()) {
    const std::string &line = row.lines[0];
    const size_t secret = row.secrets.empty() ? 0 : line.find(row.secrets[0]);
    for (int d = -16; d <= 16; ++d) {
      const size_t at = secret + d;
      // The file's last 512 bytes start at `at` of the row's line: a filler
      // after it makes up the rest, its '\n' included.
      const std::string window_inside = line + " " + secret_row_filler(old_window + at - line.size() - 2) + "\n";
      // The line's head ends at `at`.
      const std::string head_ends_inside = secret_row_filler(HELPER_EXIT_HEAD_BYTES - at) + line + "\n";
      // Byte 200 of the line, where the line shown is cut, is `at`: a cut
      // made before the redaction would cut the secret in two.
      const std::string cut_inside = secret_row_plain_filler(HELPER_EXIT_LINE_MAX - at) + line + "\n";
      for (const std::string &text : {window_inside, head_ends_inside, cut_inside}) {
        const std::string logged = logged_for(text);
        EXPECT_EQ(secret_row_fault(logged, row), "") << row.what << " at " << d << ": " << logged;
      }
    }
  }
  for (const secret_row &row : secret_rows_multiline()) {
    std::string text;
    for (const std::string &line : row.lines) {
      text += line + "\n";
      const std::string logged = logged_for(text);
      EXPECT_EQ(secret_row_fault(logged, row), "") << row.what << ": " << logged;
    }
  }
}

TEST_F(ProxyLauncherTest, TrackingStoresTheUniquePid) {
  proxy_launch_spec_t launch = base_spec();
  launch.argv = {"kxhelper", script_, "tracked"};
  launch.track_name = "kxhelper";
  launch.track_arg = script_.c_str();
  launch.track_arg2 = "tracked";
  std::string key = "test_helper_" + std::to_string(getpid());
  launch.track_key = key.c_str();
  launch.track_interval_us = 20000;
  int pid = proxy_launcher_spawn(launch);
  ASSERT_GT(pid, 0);
  int stored = 0;
  EXPECT_EQ(runtime_state_get_pid(key.c_str(), &stored), 1);
  EXPECT_EQ(stored, pid);
  EXPECT_EQ(process_verify_pid(pid, "kxhelper", script_.c_str(), "tracked"), 1);
  EXPECT_EQ(process_tracked_is_running(key.c_str(), "kxhelper", script_.c_str(), "tracked"), 1);
  // The identity of another program under the same key does not pass.
  EXPECT_EQ(process_tracked_is_running(key.c_str(), "sing-box", script_.c_str(), "tracked"), 0);

  EXPECT_EQ(process_stop_verified(pid, "kxhelper", script_.c_str(), "tracked", 500), 0);
  EXPECT_TRUE(eventually([&] { return process_verify_pid(pid, "kxhelper", script_.c_str(), "tracked") != 1; }));
  EXPECT_EQ(process_tracked_is_running(key.c_str(), "kxhelper", script_.c_str(), "tracked"), 0);
}

TEST_F(ProxyLauncherTest, TrackingReportsNoneOrSeveral) {
  // Two identical helpers: the second launch finds both.
  proxy_launch_spec_t launch = base_spec();
  launch.argv = {"kxhelper", script_, "twin"};
  ASSERT_EQ(proxy_launcher_spawn(launch), 0);
  launch.track_name = "kxhelper";
  launch.track_arg = "twin";
  launch.track_arg2 = script_.c_str();
  launch.track_key = "test_twin";
  launch.track_attempts = 3;
  launch.track_interval_us = 50000;
  EXPECT_EQ(proxy_launcher_spawn(launch), -2);
  EXPECT_TRUE(logged("[proxy_launcher] testhelper: failed to save a unique PID after 3 attempts (result=-2)"));
  int stored = 0;
  EXPECT_EQ(runtime_state_get_pid("test_twin", &stored), 0); // nothing stored

  // A helper that is not what the tracking looks for.
  launch.argv = {"kxhelper", script_, "other"};
  launch.track_arg = "absent-word";
  launch.track_attempts = 2;
  launch.track_interval_us = 10000;
  launch.name = nullptr;
  EXPECT_EQ(proxy_launcher_spawn(launch), 0);
  EXPECT_TRUE(logged("[proxy_launcher] proxy: failed to save a unique PID after 2 attempts (result=0)"));
}

} // namespace
