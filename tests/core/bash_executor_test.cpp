// Shell execution: exit statuses, limits, capture, time-outs that kill the
// whole process group, a child reaped behind our back, the child's signal
// state and descriptors, and waits that wake on the child.
#include "core/bash_executor.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

#include "core/daemon_state.h"
#include "core/logger.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True once `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool process_gone_within(pid_t pid, int ms) {
  for (int waited = 0;; waited += 20) {
    if (kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    if (waited >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class BashExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture_start();
  }
  void TearDown() override { log_capture_stop(); }
};

TEST_F(BashExecutorTest, ExitStatusPassesThroughAndSignalDeathIsFailure) {
  struct {
    const char *script;
    int expected;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"exit 126", 126},
      {"/nonexistent/program 2>/dev/null", 127},
      {"kill -9 $$", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(bash_executor_run_timeout(c.script, 5), c.expected) << c.script;
  EXPECT_TRUE(logged("[bash_executor] bash_executor: killed by signal 9: kill -9 $$"));
}

TEST_F(BashExecutorTest, RefusesInvalidParametersAndOversizedScripts) {
  EXPECT_EQ(bash_executor_run_timeout(nullptr, 5), -1);
  EXPECT_EQ(bash_executor_run_timeout("exit 0", 0), -1);
  EXPECT_EQ(bash_executor_run_timeout("exit 0", -7), -1);
  EXPECT_TRUE(logged("bash_executor_run_timeout: invalid parameters"));

  // A comment pads the script to the exact limit; it still runs.
  std::string at_limit = "exit 7 #";
  at_limit.append(BASH_EXECUTOR_SCRIPT_MAX - at_limit.size(), 'x');
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_EQ(bash_executor_run_timeout(at_limit.c_str(), 5), 7);
  EXPECT_FALSE(logged("script too large"));

  std::string over = at_limit + "x";
  EXPECT_EQ(bash_executor_run_timeout(over.c_str(), 5), -1);
  EXPECT_TRUE(logged("[bash_executor] bash_executor: script too large"));

  // An embedded NUL would silently shorten the command.
  std::string out = "stale";
  EXPECT_EQ(bash_executor_run_timeout(std::string("exit 0\0; rm -rf /x", 18), 5, &out, 100), -1);
  EXPECT_EQ(out, "");
}

TEST_F(BashExecutorTest, HugeTimeoutIsClampedNotOverflowed) {
  EXPECT_EQ(bash_executor_run_timeout("exit 4", 2147483647), 4);
  EXPECT_EQ(bash_executor_run_timeout("exit 5", BASH_EXECUTOR_TIMEOUT_MAX + 1), 5);
}

TEST_F(BashExecutorTest, CapturesStdoutAndStderrInOrder) {
  char out[256];
  EXPECT_EQ(bash_executor_run_timeout("echo one; echo two >&2; exit 2", 5, out, sizeof out), 2);
  EXPECT_STREQ(out, "one\ntwo\n");
}

TEST_F(BashExecutorTest, CaptureLimits) {
  // Size 1: nothing kept, status still returned.
  char one[1] = {'z'};
  EXPECT_EQ(bash_executor_run_timeout("echo hello; exit 4", 5, one, sizeof one), 4);
  EXPECT_EQ(one[0], '\0');

  // Output far beyond the buffer: truncated at size - 1, command not blocked.
  char small[16];
  EXPECT_EQ(bash_executor_run_timeout("i=0; while [ $i -lt 20000 ]; do echo line$i; i=$((i+1)); done", 10,
                                      small, sizeof small),
            0);
  EXPECT_STREQ(small, "line0\nline1\nlin");

  // Output larger than a pipe's capacity is captured whole, also what is still
  // in the pipe when the child exits.
  std::string text;
  EXPECT_EQ(bash_executor_run_timeout(std::string("head -c 300000 /dev/zero | tr '\\0' a"), 10, &text, 1 << 20),
            0);
  EXPECT_EQ(text.size(), 300000u);
  EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);

  std::string limited;
  EXPECT_EQ(bash_executor_run_timeout(std::string("echo abcdefgh"), 5, &limited, 3), 0);
  EXPECT_EQ(limited, "abc");
}

TEST_F(BashExecutorTest, BackgroundJobHoldingThePipeDoesNotDelayTheResult) {
  std::string out;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bash_executor_run_timeout(std::string("sleep 5 & echo $!"), 10, &out, 64), 0);
  EXPECT_LT(seconds_since(start), 4.0);  // not held for the job's 5 s
  pid_t bg = static_cast<pid_t>(atoi(out.c_str()));
  ASSERT_GT(bg, 0);
  kill(bg, SIGKILL);
}

TEST_F(BashExecutorTest, TimeoutKillsWholeProcessGroup) {
  char tmpl[] = "/tmp/bash_executor_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string pidfile = std::string(tmpl) + "/grandchild.pid";
  std::string script = "sleep 30 & echo $! > " + pidfile + "; sleep 30";

  uint32_t before = bash_executor_timeout_count();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bash_executor_run_timeout(script.c_str(), 1), -1);
  double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 1.0);  // the limit is measured in nanoseconds: never reached early
  EXPECT_LT(elapsed, 6.0);
  EXPECT_EQ(bash_executor_timeout_count(), before + 1);
  EXPECT_TRUE(logged("[bash_executor] bash_executor: timeout 1s, killing process group "));
  EXPECT_TRUE(logged(": sleep 30 & echo $!"));

  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone_within(grandchild, 1000)) << "grandchild sleep survived";
  unlink(pidfile.c_str());
  rmdir(tmpl);
}

// A command that the daemon's stop ends: not started once the stop was
// asked for, killed with its whole group soon after it is asked for while it
// runs (well before its limit), and never counted as a time-out; one that
// runs to its end does so whatever the stop says.
TEST_F(BashExecutorTest, TheDaemonsStopEndsOnlyTheCommandsItMayEnd) {
  char tmpl[] = "/tmp/bash_executor_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string started = std::string(tmpl) + "/started";
  const std::string grandchild_file = std::string(tmpl) + "/grandchild.pid";
  const std::vector<std::string> argv = {
      "sh", "-c", "sleep 30 & echo $! > " + grandchild_file + "; touch " + started + "; sleep 30"};
  struct row {
    const char *what;
    bool stop_before;  // else while it runs
  } rows[] = {
      {"asked for before the start", true},
      {"asked for while it runs", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    unlink(started.c_str());
    daemon_shutdown_requested.store(r.stop_before ? 1 : 0);
    std::thread stopper;
    if (!r.stop_before)
      stopper = std::thread([&] {
        while (access(started.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        daemon_shutdown_requested.store(1);
      });
    const uint32_t timeouts = bash_executor_timeout_count();
    command_outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command_run_argv_timeout(argv, 60000, nullptr, 0, &outcome, command_stop::on_shutdown), -1);
    EXPECT_LT(seconds_since(start), 20.0);  // the limit is 60 s, the command 30 s
    if (stopper.joinable()) stopper.join();
    EXPECT_TRUE(outcome.stopped_for_shutdown);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(bash_executor_timeout_count(), timeouts);
    EXPECT_EQ(access(started.c_str(), F_OK) == 0, !r.stop_before);
    if (!r.stop_before) {
      std::ifstream in(grandchild_file);
      pid_t grandchild = 0;
      in >> grandchild;
      ASSERT_GT(grandchild, 0);
      EXPECT_TRUE(process_gone_within(grandchild, 1000)) << "grandchild sleep survived";
    }
  }
  // The stop's own work runs to its end.
  daemon_shutdown_requested.store(1);
  command_outcome outcome;
  EXPECT_EQ(command_run_argv_timeout({"sh", "-c", "exit 3"}, 10000, nullptr, 0, &outcome), 3);
  EXPECT_FALSE(outcome.stopped_for_shutdown);
  daemon_shutdown_requested.store(0);
  unlink(started.c_str());
  unlink(grandchild_file.c_str());
  rmdir(tmpl);
}

TEST_F(BashExecutorTest, CommandIgnoringSigtermIsKilled) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(bash_executor_run_timeout("trap '' TERM; sleep 30", 1), -1);
  double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 1.5);
  EXPECT_LT(elapsed, 8.0);
}

TEST_F(BashExecutorTest, TimeoutKeepsOutputCapturedSoFar) {
  char out[64];
  EXPECT_EQ(bash_executor_run_timeout("yes", 1, out, sizeof out), -1);
  EXPECT_EQ(strlen(out), 63u);
  EXPECT_EQ(std::string(out, 4), "y\ny\n");
}

TEST_F(BashExecutorTest, ChildReapedElsewhereIsReported) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  int result = bash_executor_run_timeout("sleep 0.1; exit 3", 5);
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(logged("[bash_executor] bash_executor_run_timeout: child auto-reaped (SIGCHLD=SIG_IGN?), "
                     "cannot get exit code"));
}

TEST_F(BashExecutorTest, ConcurrentCommandsDoNotStallEachOther) {
  std::atomic<int> fast_result{-2};
  std::thread slow([] { bash_executor_run_timeout("sleep 4", 8); });
  auto start = std::chrono::steady_clock::now();
  std::thread fast([&] {
    char out[32];
    fast_result = bash_executor_run_timeout("echo ok", 5, out, sizeof out);
  });
  fast.join();
  EXPECT_LT(seconds_since(start), 3.0);  // not held for the other command's 4 s
  EXPECT_EQ(fast_result.load(), 0);
  slow.join();
}

TEST_F(BashExecutorTest, ArgvFormReportsExitSignalAndUnstartablePrograms) {
  char tmpl[] = "/tmp/bash_executor_argv.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string not_executable = std::string(tmpl) + "/plain";
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  struct {
    std::vector<std::string> argv;
    int result;
    int status;
    int signal;
  } cases[] = {
      {{"sh", "-c", "exit 9"}, 9, 9, 0},
      {{"sh", "-c", "kill -TERM $$"}, -1, -1, SIGTERM},
      // What a shell answers for a program it cannot start, also when the
      // program is missing on PATH, by path, or not executable.
      {{"kx-no-such-program"}, 127, 127, 0},
      {{"/nonexistent/program"}, 127, 127, 0},
      {{not_executable}, 127, 127, 0},
  };
  for (const auto &c : cases) {
    command_outcome outcome;
    std::string out;
    EXPECT_EQ(command_run_argv_timeout(c.argv, 5000, &out, 256, &outcome), c.result) << c.argv[0];
    EXPECT_EQ(outcome.status, c.status) << c.argv[0];
    EXPECT_EQ(outcome.signal, c.signal) << c.argv[0];
    EXPECT_FALSE(outcome.timed_out);
  }
  EXPECT_FALSE(logged("fork failed"));
  unlink(not_executable.c_str());
  rmdir(tmpl);
}

// A signal the daemon blocks or ignores must not reach the command that way:
// it would be deaf to the time-out's SIGTERM (ignored during shutdown) or keep
// writing into a closed pipe (SIGPIPE).
TEST_F(BashExecutorTest, ChildStartsWithDefaultSignalState) {
  sigset_t block, previous_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous_mask), 0);
  struct sigaction ignore {}, previous_pipe {}, previous_hup {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous_pipe);
  sigaction(SIGHUP, &ignore, &previous_hup);

  std::string shell, direct;
  int shell_rc = bash_executor_run_timeout(std::string("grep -E '^Sig(Blk|Ign)' /proc/self/status"), 5, &shell, 4096);
  int direct_rc = command_run_argv_timeout({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 5000, &direct, 4096);

  sigaction(SIGHUP, &previous_hup, nullptr);
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

  EXPECT_EQ(shell_rc, 0);
  EXPECT_EQ(direct_rc, 0);
  for (const std::string *status : {&shell, &direct}) {
    // The C library's own real-time signals (32 and up) are its business.
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(sscanf(status->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << *status;
    EXPECT_EQ(blocked & 0x7fffffffULL, 0u) << *status;
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << *status;
  }
}

// The daemon's descriptors stay out of every command, also one left
// inheritable and the pipes of commands other threads run at the same time.
TEST_F(BashExecutorTest, ConcurrentCommandsSeeOnlyTheirStandardDescriptors) {
  const int inheritable = open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  std::atomic<int> failures{0};
  std::mutex first_mutex;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        // ls itself opens the directory it lists as descriptor 3.
        std::string out;
        int rc = command_run_argv_timeout({"ls", "/proc/self/fd"}, 10000, &out, 1024);
        if (rc != 0 || out != "0\n1\n2\n3\n") {
          std::lock_guard<std::mutex> lock(first_mutex);
          if (failures++ == 0) first_failure = "rc " + std::to_string(rc) + ": " + out;
        }
      }
    });
  for (auto &thread : threads) thread.join();
  close(inheritable);
  EXPECT_EQ(failures.load(), 0) << first_failure;
}

// A wait ends when the child exits or writes, not on a period: a quiet
// command costs the same few waits however long it runs, also one that
// closes its output early and goes on running.
TEST_F(BashExecutorTest, WaitsWakeOnTheChildNotOnAPeriod) {
  struct {
    const char *name;
    std::function<int()> run;
    int expected;
  } cases[] = {
      {"no capture", [] { return bash_executor_run_timeout("sleep 0.4; exit 4", 5); }, 4},
      {"capture",
       [] {
         std::string out;
         return bash_executor_run_timeout(std::string("sleep 0.4; echo done"), 5, &out, 64);
       },
       0},
      {"output closed early",
       [] {
         std::string out;
         int rc = bash_executor_run_timeout(std::string("echo early; exec >&- 2>&-; sleep 0.4; exit 6"), 5, &out, 64);
         return out == "early\n" ? rc : -100;
       },
       6},
      {"argv", [] { return command_run_argv_timeout({"sleep", "0.4"}, 5000, nullptr, 0); }, 0},
  };
  for (const auto &c : cases) {
    const uint64_t before = bash_executor_thread_waits();
    EXPECT_EQ(c.run(), c.expected) << c.name;
    // A 10 ms period would have woken about 40 times.
    EXPECT_LE(bash_executor_thread_waits() - before, 4u) << c.name;
  }

  // Many short commands in a row are not held up by a period either.
  const uint64_t before = bash_executor_thread_waits();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bash_executor_run_timeout("true", 5), 0);
  EXPECT_LE(bash_executor_thread_waits() - before, 300u);
}

TEST_F(BashExecutorTest, SignalGroupIgnoresMissingGroups) {
  bash_executor_signal_group(0, SIGTERM, "test");
  bash_executor_signal_group(-5, SIGTERM, "test");
  // A pid far above pid_max never names a group.
  bash_executor_signal_group(999999999, SIGTERM, "test");
  EXPECT_FALSE(logged("failed to send signal"));
}

} // namespace
