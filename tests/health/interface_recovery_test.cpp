// The monitored-interface step against real links: a veth whose far end
// (its own namespace) listens on the probe port. Down, it is a structural
// failure (one recovery reload with cause 0x10, one "unavailable" incident);
// up again, one "recovered" incident, also across a daemon restart. A link
// whose probe fails is restarted through its owning network section by the
// platform's ifdown/ifup; a name with shell metacharacters never reaches a
// command.
#include "health/interface_recovery.h"


#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "daemon/daemon_unit_support.h"
#include "env_var_guard.h"
#include "log_capture.h"
#include "health/badiface_retry.h"
#include "health/badiface_snapshot.h"
#include "health/badiface_state.h"
#include "health/health_checks.h"
#include "health/health_worker.h"
#include "health/interface_monitor.h"
#include "platform/unique_fd.h"
#include "tests/core/net_test_env.h"
#include "tests/health/namespace_listener.h"

namespace {

struct recorded {
  std::vector<uint32_t> causes;
  std::vector<std::string> incidents;  // "subject state reason"
};
recorded g;

class InterfaceRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    g = recorded{};
    health_hooks h;
    h.request_dns_recovery = [](uint32_t causes) { g.causes.push_back(causes); };
    h.report_incident = [](const char *topic, const char *subject, const char *label, int, int state,
                           const char *reason) {
      if (std::string(topic) != "interface.health") return;  // the engine's own checks
      EXPECT_STREQ(subject, label);
      g.incidents.push_back(std::string(subject) + " " + std::to_string(state) + " " + reason);
    };
    health_install_hooks(h);
    new_process();
    setenv("KX_IFUPDOWN_CONFDIR", tree.config_dir().c_str(), 1);
    setenv("KX_IFUPDOWN_CALLS", calls_path().c_str(), 1);
  }
  void TearDown() override {
    health_install_hooks(health_hooks{});
    interface_recovery_install_hooks(interface_recovery_hooks{});
    new_process();
  }
  // What a daemon restart leaves: only the runtime state document.
  static void new_process() {
    badiface_tables_clear_retry();
    badiface_table_clear(badiface_table_for_kind(BADIFACE_KIND_PREMIUM_REFRESH));
    badiface_set_monitored_snapshot(nullptr, false);
  }
  void monitor(const std::string &iface, const std::string &target) {
    tree.write_package("config settings 'settings'\n\toption enable_bad_interface_monitoring '1'\n"
                       "\tlist bad_interface_monitored_interfaces '" + iface + "'\n"
                       "\tlist bad_interface_probe_targets '" + target + "'\n");
  }
  std::string calls_path() const { return tree.root() + "/ifupdown.calls"; }
  std::string calls() const { return daemon_test::read_file(calls_path()); }
  // One run of the step, the incidents it reported.
  std::vector<std::string> cycle() {
    g.incidents.clear();
    interface_recovery_run();
    return g.incidents;
  }
  env_var_guard ifupdown_env{"KX_IFUPDOWN_CONFDIR", "KX_IFUPDOWN_CALLS"};
  daemon_test::tree tree;
};

using strings = std::vector<std::string>;

TEST_F(InterfaceRecovery, ALinkDownAsksOneReloadAndItsReturnIsAnnouncedOnceAcrossARestart) {
  net_test::veth_peer link(61, "kxmon0");
  ASSERT_TRUE(link.ok);
  unique_fd listener = listen_in_namespace(link.ns, INTERFACE_MONITOR_PROBE_PORT);
  ASSERT_TRUE(listener);
  monitor("kxmon0", link.peer_ip);
  tree.write_package("config interface 'tunnel'\n\toption device 'kxmon0'\n", "network");

  EXPECT_EQ(cycle(), strings{});
  EXPECT_TRUE(g.causes.empty());

  ASSERT_EQ(net_test::sh("ip link set kxmon0 down"), 0);
  EXPECT_EQ(cycle(), strings{"kxmon0 0 unavailable"});
  EXPECT_EQ(g.causes, std::vector<uint32_t>{HEALTH_CAUSE_MONITORED_INTERFACE});
  EXPECT_EQ(logged_count("Bad interface structural fail detected: kxmon0, signaling recovery reload (1/3)"), 1);

  // The daemon restarts: its start-up folds the counters into incidents.
  new_process();
  badiface_state_reset_incidents();
  EXPECT_EQ(badiface_incident_names(), "kxmon0");

  ASSERT_EQ(net_test::sh("ip link set kxmon0 up"), 0);
  EXPECT_EQ(cycle(), strings{"kxmon0 1 recovered"});
  EXPECT_EQ(cycle(), strings{});
  EXPECT_EQ(g.causes.size(), 1u);
  EXPECT_EQ(badiface_incident_names(), "");
  EXPECT_EQ(calls(), "");  // a structural failure is never bounced
}

TEST_F(InterfaceRecovery, EveryHealthRunEndsWithTheStep) {
  runtime_state_set_sections_runtime_enabled(1);
  health_settings s = health_settings_get();
  s.ping_count = 0;  // no ICMP stage to wait for
  health_settings_set(s);
  monitor("kxgone1", "10.66.0.2");
  tree.write_package("config interface 'gone1'\n\toption device 'kxgone1'\n", "network");
  health_worker_main(new health_worker_start_t{1, 0});
  // sing-box is down (0x8) and the monitored interface is missing (0x10).
  EXPECT_EQ(g.causes, (std::vector<uint32_t>{HEALTH_CAUSE_ENGINE_DOWN, HEALTH_CAUSE_MONITORED_INTERFACE}));
  EXPECT_EQ(g.incidents, strings{"kxgone1 0 unavailable"});
}

TEST_F(InterfaceRecovery, AMissingOwnedInterfaceIsExhaustedOnTheFourthRun) {
  monitor("kxgone0", "10.62.0.2");
  tree.write_package("config interface 'gone'\n\toption device 'kxgone0'\n", "network");
  const std::vector<strings> expected = {{"kxgone0 0 unavailable"}, {}, {}, {"kxgone0 0 recovery_exhausted"}, {}};
  for (size_t run = 0; run < expected.size(); ++run) {
    SCOPED_TRACE(run + 1);
    EXPECT_EQ(cycle(), expected[run]);
  }
  EXPECT_EQ(g.causes.size(), 3u);
}

std::vector<std::string> g_queued;

TEST_F(InterfaceRecovery, AnExhaustedPremiumInterfaceGetsOneConfigurationRefresh) {
  interface_recovery_hooks h;
  h.premium_has_source = [](const char *iface) { return std::string(iface) == "awgp0" ? 1 : 0; };
  h.premium_queue_refresh = [](const char *iface) {
    g_queued.push_back(iface);
    return 0;
  };
  interface_recovery_install_hooks(h);
  g_queued.clear();
  monitor("awgp0", "10.65.0.2");
  tree.write_package("config interface 'awgp0'\n\toption proto 'amneziawg'\n", "network");
  for (int run = 1; run <= 3; ++run) cycle();
  EXPECT_EQ(cycle(), strings{});  // the 4th run queues the refresh instead of giving up
  EXPECT_EQ(g_queued, strings{"awgp0"});
  EXPECT_EQ(badiface_state_names(badiface_state_child(badiface_state_load().get(), "premium_refresh", false), 64),
            "awgp0");
  // Counting starts again on the refreshed configuration; a second
  // exhaustion is final.
  for (int run = 5; run <= 7; ++run) cycle();
  EXPECT_EQ(cycle(), strings{"awgp0 0 recovery_exhausted"});
  EXPECT_EQ(g_queued.size(), 1u);
  EXPECT_EQ(logged_count("Premium interface awgp0 recovery exhausted after config refresh"), 1);
  EXPECT_EQ(g.causes.size(), 6u);
}

TEST_F(InterfaceRecovery, MonitoringSwitchedOffClosesLeftoverCountsWithoutRecoveredReports) {
  json_ptr state = json_parse_object_strict(R"({"recovery":{"wg0":2},"bounce":{"wg1":1},"incidents":{"wg0":1}})");
  ASSERT_EQ(badiface_state_save(state.get()), 0);
  tree.write_package("config settings 'settings'\n\toption enable_bad_interface_monitoring '0'\n");
  EXPECT_EQ(cycle(), strings{});
  EXPECT_EQ(logged_count("interface structural fail recovered: wg0"), 1);
  EXPECT_EQ(logged_count("interface bounce recovered: wg1"), 1);
  EXPECT_EQ(badiface_incident_names(), "");
}

TEST_F(InterfaceRecovery, AFailedProbeRestartsTheOwningSectionThroughIfdownIfup) {
  net_test::veth_peer link(63, "kxmon1");
  ASSERT_TRUE(link.ok);
  monitor("kxmon1", link.peer_ip);  // nothing listens: the probe fails
  tree.write_package("config interface 'uplink'\n\toption device 'kxmon1'\n", "network");
  EXPECT_EQ(cycle(), strings{"kxmon1 0 unavailable"});
  EXPECT_EQ(calls(), "ifdown uplink\nifup uplink\n");
  EXPECT_EQ(net_test::sh("ip link show kxmon1 | grep -q ',UP'"), 0);
  EXPECT_EQ(logged_count("Bouncing monitored interface kxmon1 via owning UCI section uplink"), 1);
  EXPECT_EQ(logged_count("bouncing interface(s) (1/3); bounced 1"), 1);
  EXPECT_TRUE(g.causes.empty());
}

TEST_F(InterfaceRecovery, ANameWithShellMetacharactersNeverReachesACommand) {
  const std::string name = "kx;touch";  // the kernel accepts it
  ASSERT_EQ(net_test::sh("ip link add 'kx;touch' type veth peer name kxodd1 && "
                         "ip addr add 10.64.0.1/24 dev 'kx;touch' && ip link set 'kx;touch' up"),
            0);
  monitor(name, "10.64.0.2");
  tree.write_package("config interface 'odd'\n\toption device 'kx;touch'\n", "network");
  EXPECT_EQ(cycle(), strings{name + " 0 unavailable"});
  EXPECT_EQ(logged_count("Invalid interface name format: kx;touch"), 1);
  EXPECT_EQ(calls(), "");
  // Restarting it by that name is refused before any command as well.
  EXPECT_EQ(network_restart(name.c_str()), -1);
  EXPECT_EQ(calls(), "");
}

}  // namespace
