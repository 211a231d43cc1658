// The real daemon's apply in a private router (see router_sandbox.h) against
// gaps of the router that have nothing to do with its configuration: a cron
// that does not restart while no parental-control section needs a job, and a
// host whose firewall is not fw4. Both apply; fw4 with its input chain
// missing is a broken firewall, and that apply rolls back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include "tests/apply/router_sandbox.h"
#include "tests/core/net_test_env.h"
#include "tests/daemon/daemon_sandbox.h"

using namespace daemon_sandbox;

namespace {

constexpr int kApplyWait = 90000;  // lists, staged build and the engine's start under ASan
constexpr int kStopWait = 60000;

constexpr const char *kApplied = "[config_reload] Configuration applied successfully";
constexpr const char *kRebuildFailed = "[daemon] Config rebuild failed (ret=-1)";
constexpr const char *kFw4Absent =
    "[nft_manager] fw4 table inet fw4 not found (another firewall?); kestrelix-tproxy accept rule not installed";

// WARN lines and worse that speak of fw4.
int fw4_complaints(pid_t pid) {
  int n = 0;
  for (const log_line &l : sandbox::log(pid))
    n += l.text.find("fw4") != std::string::npos &&
         (l.priority == "daemon.warn" || l.priority == "daemon.err" || l.priority == "daemon.crit");
  return n;
}

TEST(ConfigApply, GapsUnrelatedToTheConfigurationDoNotFailTheApply) {
  sandbox sb;
  router_sandbox::dnsmasq_reaper reaper(sb);
  ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb));
  const std::string cron_calls = "/etc/kestrelix/cron.calls";
  // A cron whose restart always fails, and which says when it was asked.
  sb.write_init_script("cron", "echo \"$1\" >> " + cron_calls + "\nexit 1\n");
  using net_test::sh;
  struct gap {
    const char *what;
    std::function<bool()> make;
    bool applies;
    int fw4_absent_lines;
  } gaps[] = {
      {"cron does not restart", [] { return true; }, true, 0},
      {"no fw4 at all", [] { return sh("nft delete table inet fw4") == 0; }, true, 1},
      {"fw4 without its input chain", [] { return sh("nft add table inet fw4") == 0; }, false, 0},
  };
  for (const gap &g : gaps) {
    SCOPED_TRACE(g.what);
    ASSERT_TRUE(g.make());
    const pid_t pid = sb.start({"-v", "daemon"});
    ASSERT_GT(pid, 0);
    if (g.applies) {
      ASSERT_TRUE(sandbox::wait_for(pid, kApplied, kApplyWait)) << log_of(pid);
      EXPECT_EQ(sandbox::count(pid, "[config_nftables] Failed to install PC conntrack flush cron jobs"), 0);
      EXPECT_EQ(sandbox::count(pid, "[config_nftables] Failed to install fw4 tproxy accept rule"), 0);
      EXPECT_EQ(sandbox::count(pid, kFw4Absent), g.fw4_absent_lines) << log_of(pid);
      EXPECT_NE(router_sandbox::engine_pids(), "");
    } else {
      ASSERT_TRUE(sandbox::wait_for(pid, kRebuildFailed, kApplyWait)) << log_of(pid);
      EXPECT_EQ(sandbox::count(pid, "[config_nftables] Failed to install fw4 tproxy accept rule"), 1) << log_of(pid);
      EXPECT_EQ(sandbox::count(pid, "[nft_manager] fw4 input chain not found after 4 attempts at 500 ms intervals; "
                                    "kestrelix-tproxy accept rule was not installed"),
                1);
      EXPECT_EQ(sandbox::count(pid, kApplied), 0);
      // Rolled back: the stopped engine may take a moment to exit, and a
      // background retry that starts meanwhile fails and rolls back the same
      // way, so the router is awaited in its baseline state, with a bound.
      std::string left;
      EXPECT_TRUE(eventually([&] { return (left = router_sandbox::runtime_leftovers(sb)).empty(); }, kStopWait))
          << left << log_of(pid);
    }
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(sb.wait_exit(pid, kStopWait), 0) << log_of(pid);
    EXPECT_EQ(router_sandbox::runtime_leftovers(sb), "") << log_of(pid);
    // A run without fw4 says so once, and complains of nothing else about
    // it; no job was wanted, so cron was never asked to do anything.
    if (g.fw4_absent_lines > 0) {
      EXPECT_EQ(fw4_complaints(pid), 1) << log_of(pid);
    }
    EXPECT_NE(access((sb.state_dir() + "/cron.calls").c_str(), F_OK), 0) << read_text(sb.state_dir() + "/cron.calls");
  }
}

}  // namespace
