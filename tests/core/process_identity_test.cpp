// Process identity: matching by name and whole command-line words, scans,
// waiting for exit, and the identity check that refuses to signal a pid that
// now belongs to something else.
#include "core/process_identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/runtime_state.h"
#include "named_process.h"

namespace fs = std::filesystem;

namespace {

// A child process of the test in a process group of its own, killed with
// everything it started and reaped when it goes out of scope. Its output goes
// to /dev/null so that nothing left over holds the test's output open.
class child_proc {
 public:
  child_proc(const std::string &path, const std::vector<std::string> &argv) : argv_(argv) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execv(path.c_str(), args.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    group_ = pid_;
  }
  child_proc(const child_proc &) = delete;
  child_proc &operator=(const child_proc &) = delete;
  ~child_proc() {
    if (group_ > 0) kill(-group_, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::string text() const { return std::to_string(pid_); }
  const std::vector<std::string> &argv() const { return argv_; }
  // Reaps it and tells whether it died of `sig`.
  bool reap_killed_by(int sig) {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return false;
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
  }

 private:
  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

// Waits until `pred` holds (the child needs a moment to exec).
template <typename Pred>
bool eventually(Pred pred, int ms = 3000) {
  for (int waited = 0; waited <= ms; waited += 10) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether the process has ended and waits to be reaped.
bool is_zombie(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  return false;
}

class ProcessIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process_identity_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkfifo((dir_ + "/hold").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Shell text that blocks for ever without forking: a forked shell looks
  // exactly like its parent until it execs, and would show up in scans.
  std::string hold() const { return "read x < " + dir_ + "/hold"; }

  // A gate the child waits at (again without forking) until release().
  std::string gate(const std::string &name) {
    std::string path = dir_ + "/" + name;
    fs::remove(path);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return "read x < " + path;
  }
  void release(const std::string &name) {
    int fd = open((dir_ + "/" + name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\n", 1), 1);
    close(fd);
  }

  // A copy of the shell under another program name: it takes any arguments
  // and its comm is that name.
  std::string shell_named(const std::string &name) {
    std::string path = dir_ + "/" + name;
    fs::copy_file("/bin/sh", path);
    chmod(path.c_str(), 0755);
    return path;
  }

  // argv[0] is the program path; the script keeps the shell (and its words)
  // alive until killed.
  std::vector<std::string> shell_argv(const std::string &path, const std::string &script,
                                      std::vector<std::string> words) {
    std::vector<std::string> argv{path, "-c", script + "; :"};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
  }

  // The exec has finished and the child runs `argv` (its own, unless it
  // starts that program itself) as `name`.
  static bool started(const child_proc &child, const char *name) { return started(child, name, child.argv()); }
  static bool started(const child_proc &child, const char *name, const std::vector<std::string> &argv) {
    return named_process_wait_started(child.pid(), name, argv);
  }

  std::string dir_;
};

TEST_F(ProcessIdentityTest, NameMatchesThroughCommOrLongProgramName) {
  std::string long_name = shell_named("trusttunnel_client"); // comm keeps 15 characters
  child_proc child(long_name, shell_argv(long_name, hold(), {dir_}));
  ASSERT_TRUE(started(child, "trusttunnel_client"));

  struct {
    const char *name;
    int expected;
  } cases[] = {
      {"trusttunnel_client", 1}, // base name of the first command-line word
      {"trusttunnel_cli", 1},    // comm as the kernel keeps it
      {"trusttunnel", 0},
      {"trusttunnel_client2", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(process_name_matches(child.text().c_str(), c.name), c.expected) << (c.name ? c.name : "(null)");

  // Pid texts that are not plain numbers never reach a /proc path.
  for (const char *bad : {"", "self", "../self", "1/../1", "12a", "-1", "99999999999"})
    EXPECT_EQ(process_name_matches(bad, "sh"), 0) << bad;
  EXPECT_EQ(process_name_matches(nullptr, "sh"), 0);
}

TEST_F(ProcessIdentityTest, CommandLineArgumentsMatchAsWholeWordsOnly) {
  std::string sb = shell_named("sing-box");
  child_proc child(sb, shell_argv(sb, hold(), {"runner", "-C", dir_}));
  ASSERT_TRUE(started(child, "sing-box"));
  std::string pid = child.text();

  struct {
    const char *arg;
    const char *arg2;
    int expected;
  } cases[] = {
      {"runner", nullptr, 1},
      {"run", nullptr, 0}, // prefix of a word
      {"unner", nullptr, 0},
      {dir_.c_str(), "-C", 1}, // any order
      {"-C", dir_.c_str(), 1},
      {"-C", "run", 0},
      {sb.c_str(), nullptr, 1}, // the program word counts too
      {"", nullptr, 0},
      {nullptr, nullptr, 0},
      {"-C", "", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(process_cmdline_has_args(pid.c_str(), c.arg, c.arg2), c.expected)
        << (c.arg ? c.arg : "(null)") << " / " << (c.arg2 ? c.arg2 : "(null)");
  EXPECT_EQ(process_cmdline_has_args("", "runner", nullptr), 0);
}

TEST_F(ProcessIdentityTest, WordCutByTheReadLimitIsNotAWholeWord) {
  std::string sb = shell_named("sing-box");
  // The long word starts well before byte 1023 and ends after it: its first
  // part must not pass for the short word.
  std::string filler(900, 'f');
  std::string long_word = "/tmp/x" + std::string(400, 'y');
  child_proc child(sb, shell_argv(sb, hold(), {filler, long_word}));
  ASSERT_TRUE(started(child, "sing-box"));
  size_t prefix_len = 1023 - (sb.size() + 1 + 3 + (hold() + "; :").size() + 1 + filler.size() + 1);
  std::string cut = long_word.substr(0, prefix_len);
  EXPECT_EQ(process_cmdline_has_args(child.text().c_str(), cut.c_str(), nullptr), 0);
  EXPECT_EQ(process_cmdline_has_args(child.text().c_str(), filler.c_str(), nullptr), 1);
}

TEST_F(ProcessIdentityTest, ScansFindEveryMatchingProcess) {
  std::string sb = shell_named("sing-box");
  child_proc first(sb, shell_argv(sb, hold(), {"run", dir_}));
  child_proc second(sb, shell_argv(sb, hold(), {"run", dir_}));
  child_proc other(sb, shell_argv(sb, hold(), {"check", dir_}));
  ASSERT_TRUE(started(first, "sing-box"));
  ASSERT_TRUE(started(second, "sing-box"));
  ASSERT_TRUE(started(other, "sing-box"));

  std::vector<pid_t> pids{12345};
  ASSERT_EQ(process_find_pids("sing-box", dir_.c_str(), "run", &pids), 0);
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> expected{first.pid(), second.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);

  ASSERT_EQ(process_find_pids("sing-box", dir_.c_str(), "check", &pids), 0);
  EXPECT_EQ(pids, std::vector<pid_t>{other.pid()});
  ASSERT_EQ(process_find_pids("sing-box", dir_.c_str(), "absent", &pids), 0);
  EXPECT_TRUE(pids.empty());

  // Two identical helpers: nothing is stored, whatever the store does.
  EXPECT_EQ(process_track_unique_pid("sing-box", dir_.c_str(), "run", "test_key"), -2);

  pids = {1};
  EXPECT_EQ(process_find_pids("sing-box", nullptr, nullptr, &pids), -1);
  EXPECT_TRUE(pids.empty());
  EXPECT_EQ(process_find_pids("", "run", nullptr, &pids), -1);
  EXPECT_EQ(process_find_pids("sing-box", "run", "", &pids), -1);
  EXPECT_EQ(process_find_pids("sing-box", "run", nullptr, nullptr), -1);
  EXPECT_EQ(process_track_unique_pid("sing-box", "run", nullptr, ""), -1);
  EXPECT_EQ(process_track_unique_pid("", "run", nullptr, "key"), -1);
}

// The same command line in another mount namespace names other files: such
// a process is neither found nor verified as ours.
TEST_F(ProcessIdentityTest, AProcessInAnotherMountNamespaceIsNotOurs) {
  std::string sb = shell_named("sing-box");
  child_proc ours(sb, shell_argv(sb, hold(), {"run", dir_}));
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
  const std::vector<std::string> inner = shell_argv(sb, hold(), {"run", dir_});
  argv.insert(argv.end(), inner.begin(), inner.end());
  child_proc elsewhere("/usr/bin/unshare", argv);
  ASSERT_TRUE(started(ours, "sing-box"));
  ASSERT_TRUE(started(elsewhere, "sing-box", inner));

  std::vector<pid_t> pids;
  ASSERT_EQ(process_find_pids("sing-box", dir_.c_str(), "run", &pids), 0);
  EXPECT_EQ(pids, std::vector<pid_t>{ours.pid()});
  EXPECT_EQ(process_verify_pid(elsewhere.pid(), "sing-box", dir_.c_str(), "run"), -1);
  EXPECT_EQ(process_verify_pid(ours.pid(), "sing-box", dir_.c_str(), "run"), 1);
}

TEST_F(ProcessIdentityTest, FindPidByName) {
  std::string unique = "kx" + std::to_string(getpid()) + "p";
  std::string path = shell_named(unique);
  child_proc child(path, shell_argv(path, hold(), {}));
  ASSERT_TRUE(started(child, unique.c_str()));
  EXPECT_EQ(process_find_pid(unique.c_str()), child.pid());
  EXPECT_EQ(process_is_running(unique.c_str()), 1);
  EXPECT_EQ(process_find_pid((unique + "x").c_str()), -1);
  EXPECT_EQ(process_is_running((unique + "x").c_str()), 0);
  EXPECT_EQ(process_find_pid(""), -1);
}

// A process that has ended but is not reaped yet (its parent has not
// waited) serves nothing: it is not running.
TEST_F(ProcessIdentityTest, AnEndedProcessAwaitingItsReapIsNotRunning) {
  std::string unique = "kx" + std::to_string(getpid()) + "z";
  std::string path = shell_named(unique);
  child_proc child(path, shell_argv(path, gate("end"), {}));
  ASSERT_TRUE(started(child, unique.c_str()));
  ASSERT_EQ(process_find_pid(unique.c_str()), child.pid());
  release("end");
  ASSERT_TRUE(eventually([&] { return is_zombie(child.pid()); }));
  EXPECT_EQ(process_find_pid(unique.c_str()), -1);
  EXPECT_EQ(process_is_running(unique.c_str()), 0);
}

TEST_F(ProcessIdentityTest, VerifyDetectsGoneAndReusedPids) {
  std::string sb = shell_named("sing-box");
  // Once told to, the process replaces itself with another program: the pid
  // stays, the identity does not (what pid reuse looks like to us).
  child_proc child(sb, shell_argv(sb, gate("go") + "; exec sleep 30",
                                  {"run", dir_}));
  ASSERT_TRUE(started(child, "sing-box"));
  ASSERT_TRUE(eventually([&] { return process_verify_pid(child.pid(), "sing-box", "run", dir_.c_str()) == 1; }));

  EXPECT_EQ(process_verify_pid(child.pid(), nullptr, "run", dir_.c_str()), 1);
  EXPECT_EQ(process_verify_pid(child.pid(), "sing-box", nullptr, nullptr), 1);
  EXPECT_EQ(process_verify_pid(child.pid(), "xray", "run", nullptr), -1);
  EXPECT_EQ(process_verify_pid(child.pid(), "sing-box", "check", nullptr), -1);
  EXPECT_EQ(process_verify_pid(0, "sing-box", "run", nullptr), 0);
  EXPECT_EQ(process_verify_pid(-4, "sing-box", "run", nullptr), 0);

  release("go");
  ASSERT_TRUE(eventually([&] { return process_name_matches(child.text().c_str(), "sleep") == 1; }));
  EXPECT_EQ(process_verify_pid(child.pid(), "sing-box", "run", dir_.c_str()), -1);
  EXPECT_EQ(process_verify_pid(child.pid(), nullptr, "run", dir_.c_str()), -1);

  kill(child.pid(), SIGKILL);
  ASSERT_TRUE(child.reap_killed_by(SIGKILL));
}

TEST_F(ProcessIdentityTest, TrackedPidIsStoredAndDistrustedOnceReused) {
  env_fake_scope env(dir_); // the runtime state lives below the test's directory
  std::string sb = shell_named("sing-box");
  child_proc child(sb, shell_argv(sb, gate("go") + "; exec sleep 30",
                                  {"run", dir_}));
  ASSERT_TRUE(eventually([&] { return process_verify_pid(child.pid(), "sing-box", "run", dir_.c_str()) == 1; }));

  EXPECT_EQ(process_track_unique_pid("sing-box", "run", dir_.c_str(), "sing_box"), child.pid());
  int stored = 0;
  EXPECT_EQ(runtime_state_get_pid("sing_box", &stored), 1);
  EXPECT_EQ(stored, child.pid());
  EXPECT_EQ(process_tracked_is_running("sing_box", "sing-box", "run", dir_.c_str()), 1);
  EXPECT_EQ(process_tracked_is_running("", "sing-box", "run", dir_.c_str()), 0);
  EXPECT_EQ(process_tracked_is_running("naive", "sing-box", "run", dir_.c_str()), 0); // nothing stored

  // A key the store refuses (over 255 characters): the pid is found but not kept.
  EXPECT_EQ(process_track_unique_pid("sing-box", "run", dir_.c_str(), std::string(256, 'k').c_str()), -3);
  // Nothing matches: nothing stored.
  EXPECT_EQ(process_track_unique_pid("sing-box", "run", "/no/such/dir", "other"), 0);
  EXPECT_EQ(runtime_state_get_pid("other", &stored), 0);

  release("go");
  ASSERT_TRUE(eventually([&] { return process_name_matches(child.text().c_str(), "sleep") == 1; }));
  EXPECT_EQ(process_tracked_is_running("sing_box", "sing-box", "run", dir_.c_str()), 0);
}

TEST_F(ProcessIdentityTest, SignalIsRefusedWhenNameOrCommandLineChanged) {
  std::string sb = shell_named("sing-box");
  struct {
    const char *what;
    std::string replacement; // what the pid runs once told to
  } cases[] = {
      {"name changed", "exec sleep 30"},
      {"command line changed", "exec " + sb + " -c '" + hold() + "; :' run /elsewhere"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    child_proc child(sb, shell_argv(sb, gate("go") + "; " + c.replacement,
                                    {"run", dir_}));
    ASSERT_TRUE(eventually([&] { return process_verify_pid(child.pid(), "sing-box", "run", dir_.c_str()) == 1; }));
    release("go");
    ASSERT_TRUE(eventually([&] { return process_verify_pid(child.pid(), "sing-box", "run", dir_.c_str()) == -1; }));

    EXPECT_EQ(process_signal_verified(child.pid(), "sing-box", "run", dir_.c_str(), SIGTERM),
              PROCESS_SIGNAL_MISMATCH);
    EXPECT_EQ(process_stop_verified(child.pid(), "sing-box", "run", dir_.c_str(), 200), PROCESS_SIGNAL_MISMATCH);
    EXPECT_EQ(kill(child.pid(), 0), 0) << "the changed process was signalled";
    EXPECT_EQ(waitpid(child.pid(), nullptr, WNOHANG), 0);
  }
}

TEST_F(ProcessIdentityTest, SignalReachesTheVerifiedProcess) {
  std::string sb = shell_named("sing-box");
  child_proc child(sb, shell_argv(sb, hold(), {"run", dir_}));
  ASSERT_TRUE(eventually([&] { return process_verify_pid(child.pid(), "sing-box", "run", dir_.c_str()) == 1; }));
  // A bare pid is never trusted.
  EXPECT_EQ(process_signal_verified(child.pid(), nullptr, nullptr, nullptr, SIGTERM), PROCESS_SIGNAL_FAILED);
  EXPECT_EQ(process_signal_verified(child.pid(), "", "", nullptr, SIGTERM), PROCESS_SIGNAL_FAILED);
  EXPECT_EQ(process_signal_verified(child.pid(), "sing-box", "run", dir_.c_str(), SIGUSR1), PROCESS_SIGNAL_SENT);
  EXPECT_TRUE(child.reap_killed_by(SIGUSR1));
  EXPECT_EQ(process_signal_verified(0, "sing-box", "run", nullptr, SIGTERM), PROCESS_SIGNAL_GONE);
}

TEST_F(ProcessIdentityTest, StopEscalatesToSigkillForAProcessIgnoringSigterm) {
  std::string sb = shell_named("sing-box");
  std::string ready = dir_ + "/ready";
  child_proc child(sb, shell_argv(sb, "trap '' TERM; : > " + ready + "; " + hold(), {"run", dir_}));
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); })); // the trap is set
  ASSERT_EQ(process_verify_pid(child.pid(), "sing-box", "run", dir_.c_str()), 1);

  auto start = std::chrono::steady_clock::now();
  // Our own child: the stop reaps the zombie it leaves.
  EXPECT_EQ(process_stop_verified(child.pid(), "sing-box", "run", dir_.c_str(), 300), 0);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.3);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_EQ(process_verify_pid(child.pid(), "sing-box", "run", dir_.c_str()), 0);
}

TEST_F(ProcessIdentityTest, WaitExitReapsZombieChildAndTimesOutOnLiveOne) {
  EXPECT_EQ(process_wait_exit(0, 1000), 0);
  EXPECT_EQ(process_wait_exit(-3, 1000), 0);

  pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  ASSERT_TRUE(eventually([&] { return is_zombie(zombie); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(process_wait_exit(zombie, 5000), 0);
  // Well below the 5 s time-out: reaped at once.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
  EXPECT_EQ(waitpid(zombie, nullptr, WNOHANG), -1); // already reaped

  child_proc live("/bin/sleep", {"sleep", "30"});
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(process_wait_exit(live.pid(), 120), -1);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.12);
  EXPECT_LT(elapsed, 2.0);
}

} // namespace
