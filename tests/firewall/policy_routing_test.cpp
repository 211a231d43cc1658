// Policy routing in the test's own network namespace: real rules and routes
// of table 100, with rt_tables and route_localnet below the test root.
#include "firewall/policy_routing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/environment.h"
#include "firewall/route_localnet.h"
#include "log_capture.h"
#include "platform/json_ptr.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;
using net_test::sh_out;

struct routing_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/proc/sys/net/ipv4/conf/all' '" + root.path + "/etc/iproute2' '" +
                 root.path + "/tmp/kestrelix'"),
              0);
    std::ofstream(root.path + "/proc/sys/net/ipv4/conf/all/route_localnet") << "0\n";
    std::ofstream(root.path + "/etc/iproute2/rt_tables") << "255\tlocal\n254\tmain\n";
    env.emplace(root.path);
    route_localnet_state_reset();
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_capture_stop();
    route_localnet_state_reset();
  }
  // The fake switch is written in place like the real one: only its first
  // character is the value.
  std::string localnet() { return slurp(root.path + "/proc/sys/net/ipv4/conf/all/route_localnet").substr(0, 1); }
};

int count(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) n++;
  return n;
}

TEST_F(routing_fixture, SetupTwiceThenTeardown) {
  ASSERT_EQ(sh("ip link add br-lan type veth peer name br-lan-p && ip addr add 192.168.1.1/24 dev br-lan && "
               "ip link set br-lan up && ip link set br-lan-p up"),
            0);
  json_ptr devices(json_tokener_parse(R"(["br-lan", "0wan", "br-lan"])"));
  ASSERT_EQ(routing_setup_policy(0x10000, false, devices.get()), 0);
  ASSERT_EQ(routing_setup_policy(0x10000, false, devices.get()), 0);
  // ip reads the sandbox's rt_tables, not the test root's, and another test
  // may have named table 100 there: -N shows every table by its number
  std::string rules = sh_out("ip -N rule");
  EXPECT_EQ(count(rules, "105:\tfrom all fwmark 0x10000/0x10000 lookup 100"), 1) << rules;
  std::string routes = sh_out("ip route show table 100");
  EXPECT_EQ(count(routes, "local default dev lo proto static scope host"), 1) << routes;
  EXPECT_EQ(count(routes, "192.168.1.0/24 dev br-lan proto static scope link"), 1) << routes;
  EXPECT_EQ(localnet(), "1");
  EXPECT_EQ(count(slurp(root.path + "/etc/iproute2/rt_tables"), "100\tkestrelix\n"), 1);

  // a per-section rule at 104 goes too
  ASSERT_EQ(sh("ip rule add fwmark 0x80001/0x80001 lookup 100 priority 104"), 0);
  EXPECT_EQ(routing_teardown_policy(0x10000, 100), 0);
  EXPECT_EQ(sh_out("ip -N rule").find("lookup 100"), std::string::npos);
  EXPECT_EQ(sh_out("ip route show table 100"), "");
  EXPECT_EQ(localnet(), "0");
  EXPECT_EQ(routing_teardown_policy(0x10000, 100), 0);  // nothing left: still clean
  EXPECT_TRUE(logged("Local route already absent: table 100"));
  EXPECT_EQ(routing_reconcile_incoming_routes(nullptr), 0);  // list forgotten
}

TEST_F(routing_fixture, RefusedInputTouchesNothing) {
  EXPECT_EQ(routing_setup_policy(0, false, nullptr), -1);
  EXPECT_EQ(routing_teardown_policy(0x10000, 0), -1);
  EXPECT_EQ(sh_out("ip route show table 100"), "");
  EXPECT_EQ(localnet(), "0");
}

TEST(source_routes, MaskedNetworks) {
  source_route list[ROUTING_SOURCE_ROUTES_MAX];
  int n = 0;
  auto add = [&](const char *addr, const char *mask) {
    return routing_source_route_add_masked(list, &n, inet_addr(addr), inet_addr(mask), "br-lan");
  };
  EXPECT_EQ(add("192.168.1.42", "255.255.255.0"), 0);
  EXPECT_EQ(add("10.23.1.7", "255.255.0.0"), 0);
  EXPECT_EQ(add("172.16.0.2", "255.255.255.255"), 0);
  EXPECT_EQ(add("10.0.0.1", "0.0.0.0"), -1);
  EXPECT_EQ(add("10.0.0.1", "255.0.255.0"), -1);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(list[0].network, "192.168.1.0");
  EXPECT_EQ(list[0].prefix, 24);
  EXPECT_STREQ(list[1].network, "10.23.0.0");
  EXPECT_EQ(list[1].prefix, 16);
  EXPECT_EQ(list[2].prefix, 32);
  EXPECT_EQ(routing_source_route_add(list, &n, "192.168.1.0", 24, "other"), 0);  // first device kept
  EXPECT_STREQ(list[0].device, "br-lan");
  EXPECT_EQ(routing_source_route_add(list, &n, "1.0.0.0", 0, "x"), -1);
  EXPECT_EQ(routing_source_route_add(list, &n, "1.0.0.0", 33, "x"), -1);
}

}  // namespace
