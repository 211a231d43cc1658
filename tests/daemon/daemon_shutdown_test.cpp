// The orderly stop of the real daemon in a private router (see
// router_sandbox.h) while a long cold apply runs: the stop reaches the
// engine checks of a large configuration, the apply gives up as a failure,
// and the router is back at its baseline well within the stop's bound for a
// worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;

namespace {

constexpr int kCheckWait = 240000;  // loading and parsing 3200 links under ASan on a busy machine
// The stop waits up to 30 s for the apply's worker; the rest is slack for
// ASan on a busy machine. A stop that has to outwait the checks takes
// minutes.
constexpr int kStopWait = 60000;

int check_calls(const std::string &calls_file) {
  const std::string calls = read_text(calls_file);
  int n = 0;
  for (size_t at = 0; (at = calls.find("check -C ", at)) != std::string::npos; at += 9) ++n;
  return n;
}

TEST(DaemonShutdown, ASigtermDuringALongColdApplyStopsItPromptly) {
  sandbox sb;
  router_sandbox::dnsmasq_reaper reaper(sb);
  ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb));
  sb.write_config(read_text(sb.config()) + large_urltest_sections());
  // Every engine call is recorded, and each check takes its time, so the
  // checks of this configuration alone would run for minutes.
  const std::string calls = sb.state_dir() + "/singbox.calls";
  // Real periods: the stop's 30 s wait for a worker is the bound under test.
  const pid_t pid =
      sb.start({"-v", "daemon"}, {"KX_SINGBOX_CALLS=/etc/kestrelix/singbox.calls", "KX_SINGBOX_SLEEP_MS=50"}, 1);
  ASSERT_GT(pid, 0);
  // The engine's own record of its calls shows when the checks run.
  for (int waited = 0; waited < kCheckWait && check_calls(calls) == 0; waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GT(check_calls(calls), 0) << log_of(pid);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb.wait_exit(pid, kStopWait), 0) << log_of(pid);
  const int checks_at_exit = check_calls(calls);
  EXPECT_EQ(sandbox::count(pid, "[daemon] Reload worker stuck for 30s, detaching"), 0) << log_of(pid);
  // The apply ends as a failure (the worker sees the stop as soon as the
  // signal came, possibly before the loop logs it), then the stop runs.
  EXPECT_EQ(sandbox::count(pid, "[config_reload] Shutdown requested, aborting apply"), 1) << log_of(pid);
  EXPECT_TRUE(in_order(sandbox::texts(pid),
                       {"[daemon] Received signal 15, shutting down", "[daemon] Stopping Kestrelix...",
                        "[config_reload]          KESTRELIX STOPPED SUCCESSFULLY", "[daemon] Kestrelix daemon stopped"}));
  EXPECT_EQ(sandbox::count(pid, "[config_reload] Configuration applied successfully"), 0);
  // A check cut short is no verdict on its proxy.
  for (const std::string &line : sandbox::texts(pid))
    EXPECT_EQ(line.find("disabled by sing-box per-proxy fallback"), std::string::npos) << line;
  EXPECT_EQ(router_sandbox::runtime_leftovers(sb), "") << log_of(pid);
  EXPECT_LT(checks_at_exit, 64 * 50);
}

}  // namespace
