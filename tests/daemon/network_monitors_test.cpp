// The route and nftables event monitors on their own netlink sockets in a
// private network namespace: a default route on a veth pair and `nft add
// table` wake the loop, and bursts of events are debounced into one run.
#include "daemon/network_monitors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "components/awg_managed_record.h"
#include "core/uci_access.h"
#include "daemon/daemon_timers.h"
#include "log_capture.h"
#include "daemon/daemon_unit_support.h"
#include "platform/loop.h"
#include "tests/core/net_test_env.h"

namespace {

// Periods divided by 10: the 1000 ms WAN debounce becomes 100 ms, the 250 ms
// Tailscale debounce 25 ms, the 30 s re-run after a link deletion 3 s.
// Set in each fixture before the first period is read (every test case runs
// as a process of its own), never for the other tests of this program.
bool fast_periods() {
  setenv("KX_TEST_PERIOD_DIVISOR", "10", 1);
  return true;
}

std::string all_lines() {
  std::string text;
  for (const std::string &line : daemon_test::logged()) text += line + "\n";
  return text;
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
  // The run scheduled by the open.
  ASSERT_TRUE(run_until([] { return wan_reconcile_run_count() == 1 && !wan_reconcile_worker_active(); }));
  run_for(150);
  int64_t before = wan_reconcile_run_count();
  ASSERT_EQ(before, 1);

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
  EXPECT_FALSE(logged("Network reconciliation failed"));
}

// A managed interface (one end of a veth pair: the sandbox has no dummy
// links) disappears: the firewall zone and the
// internet-detector instance this system created for it go, the owner's
// zone of the same shape stays, and the reconciliation completes.
TEST_F(NetworkMonitors, DeletedManagedInterfaceIsCleanedUp) {
  if (net_test::sh("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft not installed";
  ASSERT_EQ(net_test::sh("nft add table inet kestrelix && "
                         "nft add set inet kestrelix wan_interfaces '{ type ifname; }'"),
            0);
  ASSERT_EQ(net_test::sh("ip link add wg_gone type veth peer name wg_gone_p && ip link set wg_gone up && ip link set wg_gone_p up && "
                         "ip addr add 10.77.0.1/24 dev wg_gone && ip route add default dev wg_gone"),
            0);
  tree_.write_package(
      "config zone 'z_gone'\n\toption name 'wg_gone'\n\tlist network 'wg_gone'\n"
      "config zone 'guest'\n\toption name 'guest'\n\tlist network 'guest'\n",
      "firewall");
  tree_.write_package("config instance 'wg_gone'\n\toption iface 'wg_gone'\n", "internet-detector");
  // The nft batch is written below /var/run.
  ASSERT_EQ(net_test::sh("mkdir -p " + tree_.root() + "/var/run"), 0);
  ASSERT_EQ(awg_managed_record_add(awg_managed_kind::firewall_zone, "z_gone", "wg_gone"), 0);
  ASSERT_EQ(awg_managed_record_add(awg_managed_kind::detector_instance, "wg_gone", "wg_gone"), 0);

  ASSERT_EQ(route_monitor_open(), 0);
  // The default route on wg_gone fills the set: a change.
  ASSERT_TRUE(run_until([] { return logged("[daemon] Network routing state updated after route/address change"); },
                        20000))
      << all_lines();
  EXPECT_NE(net_test::sh_out("nft list set inet kestrelix wan_interfaces").find("wg_gone"), std::string::npos);
  run_until([] { return !wan_reconcile_worker_active(); });
  const int64_t before = wan_reconcile_run_count();

  ASSERT_EQ(net_test::sh("ip link del wg_gone"), 0);
  ASSERT_TRUE(
      run_until([&] { return wan_reconcile_run_count() > before && !wan_reconcile_worker_active(); }, 20000));
  kx_uci_free_context();
  EXPECT_EQ(kx_uci_exists("firewall", "z_gone", nullptr), 0);
  EXPECT_EQ(kx_uci_exists("firewall", "guest", nullptr), 1);
  EXPECT_EQ(kx_uci_exists("internet-detector", "wg_gone", nullptr), 0);
  EXPECT_FALSE(logged("Network reconciliation failed"));
  net_test::sh("nft delete table inet kestrelix");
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
