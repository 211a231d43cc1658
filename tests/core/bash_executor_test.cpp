// Shell execution: exit statuses, limits, capture, time-outs that kill the
// whole process group, and a child reaped behind our back.
#include "core/bash_executor.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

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

TEST_F(BashExecutorTest, SignalGroupIgnoresMissingGroups) {
  bash_executor_signal_group(0, SIGTERM, "test");
  bash_executor_signal_group(-5, SIGTERM, "test");
  // A pid far above pid_max never names a group.
  bash_executor_signal_group(999999999, SIGTERM, "test");
  EXPECT_FALSE(logged("failed to send signal"));
}

} // namespace
