// The network and firewall init-script stand-ins against a private network
// namespace: what survives each action (foreign tables, foreign ip rules),
// the refusals of start and reload, and tunnel links following UCI.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <string>

#include "tests/core/net_test_env.h"
#include "tests/platform/uci_test_fixture.h"

using net_test::sh;
using net_test::sh_out;

namespace {

const std::string kScripts = std::string(KX_SOURCE_DIR) + "/tests/doubles/init.d/";

class RouterInitScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    setenv("KX_FW4_CONFDIR", tree.confdir.c_str(), 1);
    setenv("KX_IFUPDOWN_CONFDIR", tree.confdir.c_str(), 1);
    setenv("KX_IFUPDOWN_CALLS", (tree.root + "/calls").c_str(), 1);
  }
  void TearDown() override {
    for (const char *name : {"KX_FW4_CONFDIR", "KX_IFUPDOWN_CONFDIR", "KX_IFUPDOWN_CALLS"}) unsetenv(name);
  }
  static int run(const std::string &script, const std::string &action) {
    return sh(kScripts + script + " " + action + " 2>/dev/null");
  }
  uci_temp_tree tree;
};

TEST_F(RouterInitScripts, FirewallActionsTouchOnlyTheirTableButStopTakesAll) {
  uci_temp_tree::write(tree.conf("network"), "config interface 'lan'\n\toption device 'br-lan'\n");
  uci_temp_tree::write(tree.conf("firewall"),
                       "config defaults\n\toption input 'REJECT'\n"
                       "config zone\n\toption name 'lan'\n\tlist network 'lan'\n"
                       "config zone\n\toption name 'wan'\n\tlist network 'wan'\n\toption masq '1'\n"
                       "config forwarding\n\toption src 'lan'\n\toption dest 'wan'\n");
  ASSERT_EQ(sh("nft 'add table inet kestrelix'"), 0);
  EXPECT_EQ(run("firewall", "reload"), 1);  // nothing loaded yet
  ASSERT_EQ(run("firewall", "start"), 0);
  EXPECT_EQ(sh_out(kScripts + "firewall start 2>&1"), "The fw4 firewall appears to be already loaded.\n");
  const std::string table = sh_out("nft list table inet fw4");
  EXPECT_NE(table.find("iifname \"br-lan\" jump forward_lan"), std::string::npos) << table;
  EXPECT_NE(table.find("oifname \"wan\" accept comment \"forwarding lan->wan\""), std::string::npos) << table;
  // What it does not model it says.
  const std::string said = sh_out("KX_FW4_CONFDIR=" + tree.confdir + " fw4 restart 2>&1 >/dev/null");
  EXPECT_NE(said.find("option masq of zone"), std::string::npos) << said;
  EXPECT_NE(said.find("of type defaults not modelled"), std::string::npos) << said;

  // A removed forwarding goes with the next reload; the foreign table stays
  // through reload and restart, and goes with stop.
  uci_temp_tree::write(tree.conf("firewall"), "config zone\n\toption name 'lan'\n\tlist network 'lan'\n");
  for (const char *action : {"reload", "restart"}) {
    SCOPED_TRACE(action);
    ASSERT_EQ(run("firewall", action), 0);
    EXPECT_EQ(sh_out("nft list table inet fw4").find("forwarding lan->wan"), std::string::npos);
    EXPECT_EQ(sh("nft list table inet kestrelix >/dev/null 2>&1"), 0);
  }
  ASSERT_EQ(run("firewall", "stop"), 0);
  EXPECT_EQ(sh_out("nft list tables"), "");
}

TEST_F(RouterInitScripts, NetworkFollowsUciForTunnelsAndRestartResetsTheRules) {
  ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0peer"), 0);  // not a tunnel: left alone
  ASSERT_EQ(sh("ip rule add fwmark 0x1 lookup 100"), 0);
  uci_temp_tree::write(tree.conf("network"),
                       "config interface 'wg1'\n\toption proto 'wireguard'\n\tlist addresses '10.9.0.2/24'\n"
                       "\toption private_key 'KEY'\n"
                       "config interface 'awg2'\n\toption proto 'amneziawg'\n\tlist addresses '10.10.0.2/24'\n");
  ASSERT_EQ(run("network", "reload"), 0);
  EXPECT_EQ(sh("ip -4 addr show dev wg1 up | grep -q 10.9.0.2/24"), 0);
  EXPECT_EQ(sh("ip -4 addr show dev awg2 up | grep -q 10.10.0.2/24"), 0);
  const std::string said = sh_out(kScripts + "network reload 2>&1");
  EXPECT_NE(said.find("option private_key of interface wg1 ignored"), std::string::npos) << said;

  // wg1 gets another address, awg2 leaves UCI.
  uci_temp_tree::write(tree.conf("network"),
                       "config interface 'wg1'\n\toption proto 'wireguard'\n\tlist addresses '10.9.1.2/24'\n");
  ASSERT_EQ(run("network", "reload"), 0);
  EXPECT_EQ(sh_out("ip -4 -o addr show dev wg1 | awk '{print $4}'"), "10.9.1.2/24\n");
  EXPECT_EQ(if_nametoindex("awg2"), 0u);
  EXPECT_NE(if_nametoindex("eth0"), 0u);
  EXPECT_EQ(sh("ip -N rule show | grep -q 'fwmark 0x1 lookup 100'"), 0) << "a reload keeps foreign rules";

  ASSERT_EQ(run("network", "restart"), 0);
  EXPECT_EQ(sh_out("ip -4 rule show"),
            "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n32767:\tfrom all lookup default\n");
  EXPECT_NE(if_nametoindex("wg1"), 0u);
}

}  // namespace
