// The monitored interface check on veth fixtures: which targets the probe
// uses, which names it tests, and the address it remembers per interface.
#include "health/interface_monitor.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/daemon_unit_support.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/health/namespace_listener.h"

namespace {

class InterfaceMonitor : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net_test::enter_private_netns()); }
  void settings(const std::string &options) {
    tree.write_package("config settings 'settings'\n\toption enable_bad_interface_monitoring '1'\n" + options);
  }
  daemon_test::tree tree;
};

TEST_F(InterfaceMonitor, ValidTargetsAreProbedTogetherAndBogusOnesSkippedOnce) {
  net_test::veth_peer link(81, "kxtgt0");
  ASSERT_TRUE(link.ok);
  ASSERT_EQ(net_test::sh("ip -n " + link.ns + " addr add 10.81.0.3/24 dev " + link.peer), 0);
  unique_fd listener = listen_in_namespace(link.ns, INTERFACE_MONITOR_PROBE_PORT);
  ASSERT_TRUE(listener);
  // 10.81.0.9 never answers; only the second valid target listens.
  settings("\tlist bad_interface_probe_targets '10.81.0.9'\n\tlist bad_interface_probe_targets 'bogus'\n"
           "\tlist bad_interface_probe_targets '10.81.0.3'\n");
  EXPECT_EQ(routing_interface_is_healthy("kxtgt0"), INTERFACE_HEALTHY);
  EXPECT_EQ(logged_count("Skipping invalid probe target from UCI: 'bogus'"), 1);
  // Only invalid entries: the defaults, unreachable from this namespace.
  settings("\tlist bad_interface_probe_targets 'bogus'\n");
  EXPECT_EQ(routing_interface_is_healthy("kxtgt0"), INTERFACE_PROBE_FAILED);
  EXPECT_EQ(logged_count("connectivity probe FAILED (all 3 targets unreachable)"), 1);
}

TEST_F(InterfaceMonitor, TheWarpInterfaceAndUnownedMissingNamesAreNotTested) {
  net_test::veth_peer link(82, "kxwg0");
  ASSERT_TRUE(link.ok);
  ASSERT_EQ(net_test::sh("ip link set kxwg0 down"), 0);
  settings("\tlist bad_interface_monitored_interfaces 'awg10'\n\tlist bad_interface_monitored_interfaces 'kxwg0'\n"
           "\tlist bad_interface_monitored_interfaces 'nobody0'\n");
  std::string probe, structural, tested;
  EXPECT_EQ(routing_check_bad_interfaces(&probe, &structural, &tested), 1);
  EXPECT_EQ(tested, "kxwg0");
  EXPECT_EQ(structural, "kxwg0");  // down is structural: no probe runs
  EXPECT_EQ(probe, "");
  EXPECT_EQ(logged_count("Interface kxwg0 is DOWN (skipping probe)"), 1);
  EXPECT_EQ(logged_count("nobody0 does not exist and has no UCI owner, skipping recovery"), 1);
  // Nobody's interface alone fails nothing; "yes" is not "1".
  settings("\tlist bad_interface_monitored_interfaces 'nobody0'\n");
  EXPECT_EQ(routing_check_bad_interfaces(&probe, &structural, &tested), 0);
  EXPECT_EQ(logged_count("Monitored interfaces skipped (missing, no UCI owner): nobody0"), 1);
  tree.write_package("config settings 'settings'\n\toption enable_bad_interface_monitoring 'yes'\n"
                     "\tlist bad_interface_monitored_interfaces 'kxwg0'\n");
  EXPECT_EQ(routing_check_bad_interfaces(&probe, &structural, &tested), 0);
  EXPECT_EQ(tested, "");
}

TEST_F(InterfaceMonitor, AnAddressChangeIsLoggedOnceAndRemembered) {
  net_test::veth_peer link(83, "kxip0");
  ASSERT_TRUE(link.ok);
  settings("\tlist bad_interface_probe_targets '" + link.peer_ip + "'\n");
  routing_interface_is_healthy("kxip0");
  ASSERT_EQ(net_test::sh("ip addr flush dev kxip0 && ip addr add 10.83.0.7/24 dev kxip0"), 0);
  routing_interface_is_healthy("kxip0");
  routing_interface_is_healthy("kxip0");
  EXPECT_EQ(logged_count("Interface kxip0 IP changed: 10.83.0.1 -> 10.83.0.7 (DHCP renew?)"), 1);
  const std::string state = daemon_test::read_file(tree.root() + "/tmp/kestrelix/runtime_state.json");
  EXPECT_NE(state.find("\"kxip0\":\"10.83.0.7\""), std::string::npos) << state;
}

}  // namespace
