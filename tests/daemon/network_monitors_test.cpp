// The route and nftables event monitors on their own netlink sockets in a
// private network namespace: a default route on a veth pair and `nft add
// table` wake the loop, and bursts of events are debounced into one run.
#include "daemon/network_monitors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "daemon/daemon_timers.h"
#include "daemon/daemon_unit_support.h"
#include "platform/loop.h"
#include "tests/core/net_test_env.h"

namespace {

// Periods divided by 10: the 1000 ms WAN debounce becomes 100 ms, the 250 ms
// Tailscale debounce 25 ms, the back-offs after the (not yet built) nft and
// routing steps fail 200 ms, 3 s and 500 ms.
// Set in each fixture before the first period is read (every test case runs
// as a process of its own), never for the other tests of this program.
bool fast_periods() {
  setenv("KX_TEST_PERIOD_DIVISOR", "10", 1);
  return true;
}

class NetworkMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fast_periods());
    ASSERT_TRUE(net_test::enter_private_netns()) << "cannot create a network namespace";
    ASSERT_EQ(uloop_init(), 0);
    daemon_timers_init();
  }
  void TearDown() override {
    unsetenv("KX_TEST_PERIOD_DIVISOR");  // children of later tests choose their own
    route_monitor_close();
    nft_monitor_close();
    daemon_timers_cancel_before_monitors();
    daemon_timers_cancel_after_monitors();
    if (wan_reconcile_worker_active()) wan_reconcile_join();
    uloop_done();
  }
  static void run_for(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) uloop_run_timeout(5);
  }
  static bool run_until(const std::function<bool()> &cond, int ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      uloop_run_timeout(5);
    }
    return true;
  }
  daemon_test::tree tree_;
};

TEST_F(NetworkMonitors, DefaultRouteOnAVethPairSchedulesOneDebouncedRun) {
  net_test::veth_peer veth(71);
  ASSERT_TRUE(veth.ok);
  ASSERT_EQ(route_monitor_open(), 0);
  EXPECT_EQ(daemon_test::count_logged("[daemon] WAN route event monitor started"), 1);
  // The run scheduled by the open, then the first failure's quick retry; the
  // next retry is 3 s away.
  ASSERT_TRUE(run_until([] { return wan_reconcile_run_count() == 2 && !wan_reconcile_worker_active(); }));
  run_for(150);
  int64_t before = wan_reconcile_run_count();
  ASSERT_EQ(before, 2);

  // A burst of ten route changes: one run, 100 ms after the first.
  ASSERT_EQ(net_test::sh("ip route add default via " + veth.peer_ip + " dev " + veth.local), 0);
  for (int i = 0; i < 9; i++)
    net_test::sh("ip route replace default via " + veth.peer_ip + " dev " + veth.local + " metric " + std::to_string(i));
  ASSERT_TRUE(run_until([&] { return wan_reconcile_run_count() > before && !wan_reconcile_worker_active(); }, 2000));
  run_for(400);
  EXPECT_EQ(wan_reconcile_run_count(), before + 1);
  EXPECT_GE(daemon_test::count_logged(
                "[daemon] Route, IPv4 address, or link change detected; scheduling network reconciliation"),
            1);
  // The nft and routing steps of this build fail: the live state is kept.
  EXPECT_GE(daemon_test::count_logged(
                "[daemon] Network reconciliation failed; keeping live state and retrying in 2 seconds"),
            1);
  EXPECT_GE(daemon_test::count_logged(
                "[daemon] Network reconciliation failed; keeping live state and retrying in 30 seconds"),
            1);
}

TEST_F(NetworkMonitors, NftTableChangesScheduleTheTailscaleReconciliation) {
  if (net_test::sh("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft not installed";
  ASSERT_EQ(nft_monitor_open(), 0);
  EXPECT_EQ(daemon_test::count_logged("[daemon] nftables event monitor started"), 1);
  ASSERT_TRUE(run_until([] { return tailscale_reconcile_run_count() == 1; }));
  int64_t before = tailscale_reconcile_run_count();
  // One transaction of several tables and chains: one reconciliation, long
  // before the 500 ms retry of the failed one.
  ASSERT_EQ(net_test::sh("nft add table inet kxmon_a && nft add chain inet kxmon_a c1 && "
                         "nft add table inet kxmon_b && nft delete table inet kxmon_b"),
            0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return tailscale_reconcile_run_count() > before; }, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(tailscale_reconcile_run_count(), before + 1);
  net_test::sh("nft delete table inet kxmon_a");
}

TEST_F(NetworkMonitors, FingerprintIgnoresInvalidNamesButNotOrderOrCount) {
  const char *a[] = {"wan", "wwan0"};
  const char *b[] = {"wwan0", "wan"};
  const char *c[] = {"wan", "wwan0", "bad name"};
  EXPECT_EQ(wan_interfaces_fingerprint(a, 2), wan_interfaces_fingerprint(b, 2));
  EXPECT_NE(wan_interfaces_fingerprint(a, 2), wan_interfaces_fingerprint(c, 3));  // the count is mixed in
  EXPECT_NE(wan_interfaces_fingerprint(a, 1), wan_interfaces_fingerprint(a, 2));
}

}  // namespace
