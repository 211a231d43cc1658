// The route and nftables event monitors on their own netlink sockets in a
// private network namespace: a default route on a veth pair and `nft add
// table` wake the loop, and bursts of events are debounced into one run;
// our own bulk element loads take the nftables monitor out of its group.
#include "daemon/network_monitors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "components/awg_managed_record.h"
#include "core/uci_access.h"
#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon/event_loop.h"
#include "firewall/nft_load_window.h"
#include "firewall/nft_netlink_elements.h"
#include "log_capture.h"
#include "daemon/daemon_unit_support.h"
#include "platform/loop.h"
#include "tests/core/net_test_env.h"

namespace {

std::string all_lines() {
  std::string text;
  for (const std::string &line : daemon_test::logged()) text += line + "\n";
  return text;
}

class NetworkMonitors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns()) << "cannot create a network namespace";
    ASSERT_EQ(uloop_init(), 0);
    daemon_timers_init();
    wan_runs_before_ = wan_reconcile_run_count();
    tailscale_runs_before_ = tailscale_reconcile_run_count();
  }
  void TearDown() override {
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
  // The reconciliations run in this case: the counters are the program's.
  int64_t wan_runs() const { return wan_reconcile_run_count() - wan_runs_before_; }
  int64_t tailscale_runs() const { return tailscale_reconcile_run_count() - tailscale_runs_before_; }
  int64_t wan_runs_before_ = 0, tailscale_runs_before_ = 0;
  // The 1000 ms WAN debounce becomes 100 ms, the 250 ms Tailscale debounce
  // 25 ms, the 30 s re-run after a link deletion 3 s.
  daemon_test::period_divisor_scope fast_periods_{10};
  daemon_test::tree tree_;
};

TEST_F(NetworkMonitors, DefaultRouteOnAVethPairSchedulesOneDebouncedRun) {
  net_test::veth_peer veth(71);
  ASSERT_TRUE(veth.ok);
  ASSERT_EQ(route_monitor_open(), 0);
  EXPECT_EQ(daemon_test::count_logged("[daemon] WAN route event monitor started"), 1);
  // The run scheduled by the open.
  ASSERT_TRUE(run_until([&] { return wan_runs() == 1 && !wan_reconcile_worker_active(); }));
  run_for(150);
  int64_t before = wan_runs();
  ASSERT_EQ(before, 1);

  // A burst of ten route changes: one run, 100 ms after the first.
  ASSERT_EQ(net_test::sh("ip route add default via " + veth.peer_ip + " dev " + veth.local), 0);
  for (int i = 0; i < 9; i++)
    net_test::sh("ip route replace default via " + veth.peer_ip + " dev " + veth.local + " metric " + std::to_string(i));
  ASSERT_TRUE(run_until([&] { return wan_runs() > before && !wan_reconcile_worker_active(); }, 2000));
  run_for(400);
  EXPECT_EQ(wan_runs(), before + 1);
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
  const int64_t before = wan_runs();

  ASSERT_EQ(net_test::sh("ip link del wg_gone"), 0);
  ASSERT_TRUE(
      run_until([&] { return wan_runs() > before && !wan_reconcile_worker_active(); }, 20000));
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
  ASSERT_TRUE(run_until([&] { return tailscale_runs() == 1; }));
  int64_t before = tailscale_runs();
  // One transaction of several tables and chains: one reconciliation, long
  // before the 500 ms retry of the failed one.
  ASSERT_EQ(net_test::sh("nft add table inet kxmon_a && nft add chain inet kxmon_a c1 && "
                         "nft add table inet kxmon_b && nft delete table inet kxmon_b"),
            0);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until([&] { return tailscale_runs() > before; }, 2000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  EXPECT_EQ(tailscale_runs(), before + 1);
  net_test::sh("nft delete table inet kxmon_a");
}

// The nftables monitor with the load window hooks and the loop's wake-up of
// the daemon, and a table with interval sets to load into.
class OwnElementLoads : public NetworkMonitors {
 protected:
  void SetUp() override {
    NetworkMonitors::SetUp();
    if (net_test::sh("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft not installed";
    ASSERT_EQ(daemon_event_loop_setup(), 0);
    nft_load_window_install({nft_monitor_own_load_begins, nft_monitor_own_load_ends});
    ASSERT_EQ(net_test::sh("nft add table inet kxload && "
                           "nft add set inet kxload a '{ type ipv4_addr; flags interval; }' && "
                           "nft add set inet kxload b '{ type ipv6_addr; flags interval; }'"),
              0);
  }
  void TearDown() override {
    nft_load_window_install({});
    daemon_event_loop_close_pipes();
    NetworkMonitors::TearDown();
  }

  // The nftables group's listeners in this namespace as the kernel lists
  // them (/proc/net/netlink: protocol 12, group bit 0x40), and the messages
  // it dropped on their sockets for want of room.
  struct group_listeners {
    int count = 0;
    unsigned long drops = 0;
  };
  static group_listeners nft_group_listeners() {
    group_listeners r;
    std::ifstream in("/proc/self/net/netlink");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sk, groups, rmem, wmem, dump, locks;
      int protocol = -1;
      unsigned long pid = 0, drops = 0;
      f >> sk >> protocol >> pid >> groups >> rmem >> wmem >> dump >> locks >> drops;
      if (protocol != 12 || (std::stoul(groups, nullptr, 16) & 0x40) == 0) continue;
      r.count++;
      r.drops += drops;
    }
    return r;
  }

  // 50,000 disjoint IPv4 intervals: 100,000 elements, each of which the
  // kernel would copy to every listener of the group.
  static nft_interval_list_ptr many_intervals() {
    nft_interval_collector v(false);
    nft_addr a = 0x0a000000;
    for (int n = 0; n < 50000; n++, a += 4) v.add(nft_interval{a, a + 1});
    return v.take_merged();
  }

  // Waits for the reconciliation the open schedules.
  bool monitor_opened_and_settled() {
    return nft_monitor_open() == 0 && run_until([&] { return tailscale_runs() == 1; });
  }
};

TEST_F(OwnElementLoads, NestedLoadsLeaveTheGroupUntilTheOutermostEndsThenOneReconciliation) {
  ASSERT_TRUE(monitor_opened_and_settled());
  ASSERT_EQ(nft_group_listeners().count, 1);
  const int64_t before = tailscale_runs();
  std::string err;
  {
    nft_load_window apply;
    EXPECT_EQ(nft_group_listeners().count, 0);
    ASSERT_EQ(nft_netlink_load_intervals("kxload", "a", *many_intervals(), &err), 0) << err;
    // The load's own window closed inside the outer one: still out.
    EXPECT_EQ(nft_group_listeners().count, 0);
    nft_interval_collector v6(true);
    ASSERT_TRUE(v6.add("2001:db8::/32"));
    ASSERT_EQ(nft_netlink_load_intervals("kxload", "b", *v6.take_merged(), &err), 0) << err;
  }
  EXPECT_EQ(nft_group_listeners().count, 1);
  ASSERT_TRUE(run_until([&] { return tailscale_runs() == before + 1; }, 5000)) << all_lines();

  // Back in the group: another process's change is seen. Its messages come
  // after anything the loads could have queued, so once it has been read
  // the socket never overflowed.
  ASSERT_EQ(net_test::sh("nft add table inet kxmon_after"), 0);
  ASSERT_TRUE(run_until([&] { return tailscale_runs() == before + 2; }, 5000)) << all_lines();
  EXPECT_EQ(tailscale_runs(), before + 2);
  EXPECT_EQ(daemon_test::count_logged("[daemon] Own nft element load finished; scheduling Tailscale rule reconciliation"),
            1);
  EXPECT_FALSE(logged("nftables event stream lost state")) << all_lines();
  EXPECT_FALSE(logged("nftables event monitor failed")) << all_lines();
  EXPECT_EQ(nft_group_listeners().drops, 0u);
  net_test::sh("nft delete table inet kxmon_after");
}

// The monitor reopened while a load runs starts outside the group and joins
// when the load ends; one closed at the end stays closed, and the
// reconciliation is still scheduled.
TEST_F(OwnElementLoads, MonitorReopenedOrClosedDuringALoad) {
  ASSERT_TRUE(monitor_opened_and_settled());
  {
    nft_load_window load;
    nft_monitor_close();
    ASSERT_EQ(nft_monitor_open(), 0);
    EXPECT_EQ(nft_group_listeners().count, 0);
  }
  EXPECT_EQ(nft_group_listeners().count, 1);
  // The reopen and the load's end ask for one run between them.
  ASSERT_TRUE(run_until([&] { return tailscale_runs() == 2; }, 5000)) << all_lines();

  const int64_t before = tailscale_runs();
  {
    nft_load_window load;
    nft_monitor_close();
  }
  EXPECT_EQ(nft_group_listeners().count, 0);
  ASSERT_TRUE(run_until([&] { return tailscale_runs() == before + 1; }, 5000)) << all_lines();
  ASSERT_EQ(nft_monitor_open(), 0);
  EXPECT_EQ(nft_group_listeners().count, 1);
  EXPECT_FALSE(logged("nftables event monitor failed")) << all_lines();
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
