// rtnetlink helpers against the real kernel in a private namespace: policy
// rules and routes of table 100, link state, default-route interfaces, the
// route monitor's classification and draining, and damaged messages.
#include "core/netlink_utils.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_link.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_fd.h"
#include "net_test_env.h"

using namespace net_test;

namespace {

class NetlinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(enter_private_netns()) << "cannot create a network namespace"; }
  log_capture logs;
};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

TEST_F(NetlinkTest, Ipv4FwmarkRuleAddedFoundAndRemoved) {
  ASSERT_EQ(nl_rule4_exists(0x10000, 100), 0);
  ASSERT_EQ(nl_rule_add_fwmark(AF_INET, 0x10000, 100, 105), 0);
  EXPECT_NE(sh_out("ip -N rule show").find("105:\tfrom all fwmark 0x10000/0x10000 lookup 100"), std::string::npos)
      << sh_out("ip -N rule show");
  EXPECT_TRUE(logs.has("[netlink_utils] Added rule: fwmark=0x10000/0x10000 table=100 priority=105"));

  EXPECT_EQ(nl_rule4_exists(0x10000, 100), 1);
  EXPECT_EQ(nl_rule4_exists(0, 100), 1);   // any non-zero mark
  EXPECT_EQ(nl_rule4_exists(0x10000, 0), 1); // any table
  EXPECT_EQ(nl_rule4_exists(0x20000, 100), 0);
  EXPECT_EQ(nl_rule4_exists(0x10000, 101), 0);
  EXPECT_EQ(nl_rule_exists(AF_INET, 0x10000, 100, 105, true), 1);
  EXPECT_EQ(nl_rule_exists(AF_INET, 0x10000, 100, 104, true), 0);
  EXPECT_EQ(nl_rule_exists(AF_INET6, 0x10000, 100, 105, true), 0);

  // A second add of the same rule is refused by the kernel.
  EXPECT_EQ(nl_rule_add_fwmark(AF_INET, 0x10000, 100, 105), -1);
  EXPECT_EQ(errno, EEXIST);

  ASSERT_EQ(nl_rule_delete_fwmark(AF_INET, 0x10000, 100, 105), 0);
  EXPECT_EQ(sh_out("ip rule show").find("fwmark 0x10000"), std::string::npos);
  EXPECT_EQ(nl_rule4_exists(0, 100), 0);
  EXPECT_EQ(nl_rule_delete_fwmark(AF_INET, 0x10000, 100, 105), -1);
}

TEST_F(NetlinkTest, RuleArgumentsAreCheckedBeforeTheKernelSeesThem) {
  // A zero mask would send every packet to the table.
  EXPECT_EQ(nl_rule_add_fwmark(AF_INET, 0, 100, 105), -1);
  EXPECT_EQ(nl_rule_add_fwmark(AF_INET, 0x10000, 0, 105), -1);
  EXPECT_EQ(nl_rule_add_fwmark(AF_PACKET, 0x10000, 100, 105), -1);
  EXPECT_EQ(nl_rule6_add_fwmark(0, 100, 104), -1);
  EXPECT_EQ(nl_rule_exists(AF_UNIX, 0, 100, 0, false), -1);
  EXPECT_EQ(sh_out("ip rule show").find("fwmark"), std::string::npos);
}

TEST_F(NetlinkTest, Ipv6RuleAddIsIdempotent) {
  ASSERT_EQ(nl_rule6_add_fwmark(0x80001, 100, 104), 0);
  EXPECT_TRUE(logs.has("Added IPv6 rule: fwmark=0x80001/0x80001 table=100 priority=104"));
  EXPECT_EQ(nl_rule6_add_fwmark(0x80001, 100, 104), 0);
  EXPECT_TRUE(logs.has("IPv6 rule already exists: fwmark=0x80001 table=100 priority=104"));
  EXPECT_EQ(lines_of(sh_out("ip -N -6 rule show | grep 'fwmark 0x80001/0x80001 lookup 100'")).size(), 1u);
  // The same mark at another priority is a different rule.
  EXPECT_EQ(nl_rule6_add_fwmark(0x80001, 100, 105), 0);
  EXPECT_EQ(lines_of(sh_out("ip -6 rule show | grep 'fwmark 0x80001'")).size(), 2u);
  EXPECT_EQ(nl_rule4_exists(0x80001, 100), 0);
}

TEST_F(NetlinkTest, RoutesOfTable100AreCountedDeletedAndFlushed) {
  veth_peer link(61);
  ASSERT_TRUE(link.ok);
  ASSERT_EQ(nl_table_has_routes(100), 0);
  ASSERT_EQ(nl_route6_count_table100(), 0);

  ASSERT_EQ(sh("ip route add default via " + link.peer_ip + " table 100"), 0);
  ASSERT_EQ(sh("ip route add 10.62.0.0/24 via " + link.peer_ip + " table 100"), 0);
  ASSERT_EQ(sh("ip route add 10.63.0.0/16 dev " + link.local + " table 100"), 0);
  ASSERT_EQ(sh("ip route add local 10.64.0.0/24 dev lo table 100"), 0);
  ASSERT_EQ(sh("ip -6 route add local ::/0 dev lo table 100"), 0);
  ASSERT_EQ(sh("ip -6 route add 2001:db8:1::/64 dev " + link.local + " table 100"), 0);
  // A route of another table is never touched.
  ASSERT_EQ(sh("ip route add 10.65.0.0/24 via " + link.peer_ip + " table 200"), 0);

  EXPECT_EQ(nl_table_has_routes(100), 1);
  EXPECT_EQ(nl_table_has_routes(201), 0);
  EXPECT_EQ(nl_route6_count_table100(),
            static_cast<int>(lines_of(sh_out("ip -6 route show table 100")).size()));
  EXPECT_EQ(nl_route6_count_table100(), 2);

  // The table's default route, named as 0.0.0.0/0.
  ASSERT_EQ(nl_route4_delete("0.0.0.0", 0, 100), 0);
  EXPECT_TRUE(logs.has("Deleted route: default/0 table 100"));
  EXPECT_EQ(sh_out("ip route show table 100").find("default"), std::string::npos);
  // A route that is not there.
  EXPECT_EQ(nl_route4_delete("10.66.0.0", 24, 100), -1);
  EXPECT_EQ(errno, ESRCH);
  // Refused before anything is sent.
  EXPECT_EQ(nl_route4_delete("10.62.0.0; reboot", 24, 100), -1);
  EXPECT_EQ(nl_route4_delete("10.62.0.0", 33, 100), -1);
  EXPECT_EQ(nl_route4_delete("10.62.0.0", 24, 0), -1);
  EXPECT_EQ(nl_route6_delete(nullptr, 64, 100), -1);
  EXPECT_EQ(nl_route6_delete("10.62.0.0", 64, 100), -1);

  ASSERT_EQ(nl_route4_delete("10.62.0.0", 24, 100), 0);
  EXPECT_EQ(sh_out("ip route show table 100").find("10.62.0.0"), std::string::npos);
  ASSERT_EQ(nl_route6_delete("2001:db8:1::", 64, 100), 0);
  EXPECT_EQ(nl_route6_count_table100(), 1);

  EXPECT_EQ(nl_flush_table_routes(100), 2);
  EXPECT_TRUE(logs.has("Flushed 2 routes for table 100"));
  EXPECT_EQ(nl_table_has_routes(100), 0);
  EXPECT_EQ(nl_route6_flush_table(100), 1);
  EXPECT_TRUE(logs.has("Flushed 1 IPv6 routes for table 100"));
  EXPECT_EQ(sh_out("ip route show table 100") + sh_out("ip -6 route show table 100"), "");
  EXPECT_NE(sh_out("ip route show table 200").find("10.65.0.0/24"), std::string::npos);
  EXPECT_EQ(nl_flush_table_routes(100), 0);
}

TEST_F(NetlinkTest, FlushOfATableAbove255) {
  veth_peer link(67);
  ASSERT_TRUE(link.ok);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(sh("ip route add 10.68." + std::to_string(i) + ".0/24 via " + link.peer_ip + " table 1000"), 0);
  EXPECT_EQ(nl_table_has_routes(1000), 1);
  EXPECT_EQ(nl_flush_table_routes(1000), 5);
  EXPECT_EQ(sh_out("ip route show table 1000"), "");
}

TEST_F(NetlinkTest, LinksAreListedWithTheirState) {
  veth_peer link(69);
  ASSERT_TRUE(link.ok);
  ASSERT_EQ(sh("ip link set " + link.local + " mtu 1420"), 0);

  std::vector<nl_interface_t> all(64);
  int n = nl_get_all_interfaces(all.data(), static_cast<int>(all.size()));
  ASSERT_EQ(n, 2); // lo and the veth end
  EXPECT_TRUE(logs.has("Found 2 interface(s)"));
  auto veth = std::find_if(all.begin(), all.begin() + n, [&](const nl_interface_t &i) { return link.local == i.name; });
  ASSERT_NE(veth, all.begin() + n);
  EXPECT_EQ(veth->index, static_cast<int>(if_nametoindex(link.local.c_str())));
  EXPECT_EQ(veth->mtu, 1420);
  // Third field of the brief form: name, state, address.
  std::istringstream brief(sh_out("ip -br link show dev " + link.local));
  std::string field_name, field_state, field_mac;
  brief >> field_name >> field_state >> field_mac;
  EXPECT_EQ(std::string(veth->mac), field_mac);
  EXPECT_EQ(veth->up, 1);
  auto lo = std::find_if(all.begin(), all.begin() + n, [](const nl_interface_t &i) { return std::string(i.name) == "lo"; });
  ASSERT_NE(lo, all.begin() + n);
  EXPECT_STREQ(lo->mac, "00:00:00:00:00:00");
  EXPECT_EQ(nl_get_all_interfaces(all.data(), 1), 1);
  EXPECT_EQ(nl_get_all_interfaces(nullptr, 4), -1);

  EXPECT_EQ(nl_is_interface_up(link.local.c_str()), 1);
  ASSERT_EQ(sh("ip link set " + link.local + " down"), 0);
  EXPECT_EQ(nl_is_interface_up(link.local.c_str()), 0);
  EXPECT_TRUE(logs.has("Interface " + link.local + " state: DOWN"));
  ASSERT_EQ(sh("ip link set " + link.local + " up"), 0);
  EXPECT_EQ(nl_is_interface_up(link.local.c_str()), 1);

  for (const char *bad : {"", "nosuch0", "-x", "a b", "0123456789abcdef"})
    EXPECT_EQ(nl_is_interface_up(bad), -1) << bad;
  EXPECT_EQ(nl_is_interface_up(nullptr), -1);
}

// Several threads share the one socket: every request sees its own replies.
TEST_F(NetlinkTest, SharedSocketServesConcurrentRequests) {
  ASSERT_EQ(nl_rule_add_fwmark(AF_INET, 0x10000, 100, 105), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2 == 0) {
          if (nl_rule4_exists(0x10000, 100) != 1) wrong++;
        } else {
          nl_interface_t all[8];
          if (nl_get_all_interfaces(all, 8) != 1) wrong++;
        }
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(NetlinkTest, TraceLinesFollowTheTraceSwitch) {
  logger_set_trace(true);
  std::vector<nl_interface_t> all(8);
  int n = nl_get_all_interfaces(all.data(), 8);
  logger_set_trace(false);
  EXPECT_TRUE(logs.has(">>> ENTER nl_get_all_interfaces()"));
  EXPECT_TRUE(logs.has("<<< EXIT nl_get_all_interfaces() -> " + std::to_string(n)));
}

// Default routes in the main table, another table, the policy table and the
// local table; the expected set comes from `ip route show table all`.
TEST_F(NetlinkTest, DefaultRouteInterfacesMatchTheKernelTables) {
  veth_peer a(71), b(72), c(73);
  ASSERT_TRUE(a.ok && b.ok && c.ok);
  ASSERT_EQ(sh("ip route add default via " + a.peer_ip), 0);
  ASSERT_EQ(sh("ip route add default via " + b.peer_ip + " table 200"), 0);
  ASSERT_EQ(sh("ip route add default via " + c.peer_ip + " table 100"), 0);
  ASSERT_EQ(sh("ip route add local default dev lo table 100 metric 10"), 0);
  ASSERT_EQ(sh("ip -6 route add default dev " + b.local + " table 201"), 0);

  std::set<std::string> expected;
  for (const std::string &line : lines_of(sh_out("ip route show table all; ip -6 route show table all"))) {
    if (line.rfind("default ", 0) != 0 || line.find(" table 100") != std::string::npos ||
        line.find(" table local") != std::string::npos || line.find("unreachable") != std::string::npos)
      continue;
    size_t dev = line.find(" dev ");
    if (dev == std::string::npos) continue;
    std::string name = line.substr(dev + 5, line.find(' ', dev + 5) - dev - 5);
    if (name != "lo") expected.insert(name);
  }
  ASSERT_EQ(expected, (std::set<std::string>{a.local, b.local}));

  char names[16][NL_IFNAME_SIZE];
  int n = nl_default_route_ifaces(names, 16, 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ((std::set<std::string>{names[0], names[1]}), expected);
  EXPECT_TRUE(logs.has("Found 2 default route interface(s)"));

  // Only the main table.
  n = nl_default_route_ifaces(names, 1, 254);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(names[0]), a.local);
  // The policy table and the local table are asked for explicitly only.
  n = nl_default_route_ifaces(names, 16, 100);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(names[0]), c.local);
  EXPECT_EQ(nl_default_route_ifaces(names, 16, 300), 0);
  EXPECT_EQ(nl_default_route_ifaces(names, 17, 0), -1);
  EXPECT_EQ(nl_default_route_ifaces(nullptr, 4, 0), -1);
}

TEST_F(NetlinkTest, MultipathDefaultRouteYieldsEachLiveHopOnce) {
  veth_peer a(74), b(75), c(76);
  ASSERT_TRUE(a.ok && b.ok && c.ok);
  ASSERT_EQ(sh("ip route add default table 210 nexthop via " + a.peer_ip + " nexthop via " + b.peer_ip +
               " nexthop via " + c.peer_ip),
            0);
  // A second route over the same interface adds no duplicate.
  ASSERT_EQ(sh("ip route add default via " + a.peer_ip + " table 211"), 0);
  // A hop whose link went down is flagged dead or linkdown and skipped.
  ASSERT_EQ(sh("ip link set " + c.local + " down"), 0);

  char names[16][NL_IFNAME_SIZE];
  int n = nl_default_route_ifaces(names, 16, 0);
  std::multiset<std::string> got;
  for (int i = 0; i < n; ++i) got.insert(names[i]);
  EXPECT_EQ(got, (std::multiset<std::string>{a.local, b.local})) << sh_out("ip route show table all");
}

TEST(NetlinkClassifyTest, RouteSamplesAsTheSelfTestListsThem) {
  struct sample {
    int type, family, dst_len, route_type;
    uint32_t table;
    bool as_attribute;
    int expected;
  } samples[] = {
      {RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, 254, false, 1},
      {RTM_DELROUTE, AF_INET6, 0, RTN_UNICAST, 254, false, 1},
      {RTM_NEWROUTE, AF_INET, 24, RTN_UNICAST, 254, false, 0},
      {RTM_NEWROUTE, AF_INET, 0, RTN_UNREACHABLE, 254, false, 0},
      {RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, 255, false, 0},
      {RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, 100, false, 0},
      {RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, 0, false, 0},
      {RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, 254, true, 1},
      {RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, 100, true, 0},
      {RTM_NEWROUTE, AF_INET, 0, RTN_UNICAST, 1000, true, 1},
      {RTM_NEWROUTE, AF_BRIDGE, 0, RTN_UNICAST, 254, false, 0},
  };
  for (const auto &s : samples)
    EXPECT_EQ(nl_event_affects_wan_sample(s.type, s.family, s.dst_len, s.route_type, s.table, s.as_attribute),
              s.expected)
        << "type " << s.type << " family " << s.family << " len " << s.dst_len << " rtype " << s.route_type
        << " table " << s.table;
}

// A message built by hand: header, family header and raw attribute bytes.
std::vector<uint32_t> build_message(uint16_t type, const void *family_header, size_t header_size,
                                    const std::vector<unsigned char> &attrs, int len_adjust = 0) {
  size_t len = NLMSG_HDRLEN + NLMSG_ALIGN(header_size) + attrs.size();
  std::vector<uint32_t> words((len + 3) / 4 + 16, 0);
  auto *nlh = reinterpret_cast<nlmsghdr *>(words.data());
  nlh->nlmsg_len = static_cast<uint32_t>(static_cast<int>(len) + len_adjust);
  nlh->nlmsg_type = type;
  char *p = reinterpret_cast<char *>(words.data());
  memcpy(p + NLMSG_HDRLEN, family_header, header_size);
  if (!attrs.empty()) memcpy(p + NLMSG_HDRLEN + NLMSG_ALIGN(header_size), attrs.data(), attrs.size());
  return words;
}

std::vector<unsigned char> attribute(uint16_t type, const std::vector<unsigned char> &payload, int len_override = -1) {
  std::vector<unsigned char> out(4 + payload.size());
  uint16_t len = static_cast<uint16_t>(len_override >= 0 ? len_override : static_cast<int>(4 + payload.size()));
  memcpy(out.data(), &len, 2);
  memcpy(out.data() + 2, &type, 2);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  while (out.size() % 4) out.push_back(0);
  return out;
}

std::vector<unsigned char> u32_payload(uint32_t v) {
  std::vector<unsigned char> out(4);
  memcpy(out.data(), &v, 4);
  return out;
}

const nlmsghdr *as_nlh(const std::vector<uint32_t> &words) { return reinterpret_cast<const nlmsghdr *>(words.data()); }

TEST(NetlinkClassifyTest, AddressAndLinkEventsAndDamagedMessages) {
  ifaddrmsg v4{}, v6{};
  v4.ifa_family = AF_INET;
  v6.ifa_family = AF_INET6;
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWADDR, &v4, sizeof v4, {}))), 1);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_DELADDR, &v4, sizeof v4, {}))), 1);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWADDR, &v6, sizeof v6, {}))), 0);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWADDR, &v4, sizeof v4, {}, -1))), -1);

  ifinfomsg ifi{};
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWLINK, &ifi, sizeof ifi, {}))), 1);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_DELLINK, &ifi, sizeof ifi, {}, -4))), -1);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWNEIGH, &ifi, sizeof ifi, {}))), 0);

  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_type = RTN_UNICAST;
  // Table attribute shorter than four bytes, an attribute running past the
  // message, and stray bytes after the last attribute.
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWROUTE, &rtm, sizeof rtm, attribute(RTA_TABLE, {1, 2})))), -1);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWROUTE, &rtm, sizeof rtm,
                                                      attribute(RTA_TABLE, u32_payload(254), 40)))),
            -1);
  auto stray = attribute(RTA_TABLE, u32_payload(254));
  stray.push_back(0);
  stray.push_back(0);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWROUTE, &rtm, sizeof rtm, stray))), -1);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWROUTE, &rtm, sizeof rtm, attribute(RTA_TABLE, u32_payload(254))))), 1);
  EXPECT_EQ(nl_event_affects_wan(as_nlh(build_message(RTM_NEWROUTE, &rtm, sizeof rtm, {}, -1))), -1);
  EXPECT_EQ(nl_event_affects_wan(nullptr), -1);
}

TEST(NetlinkClassifyTest, DeletedLinkName) {
  ifinfomsg ifi{};
  char name[NL_IFNAME_SIZE];
  auto with_name = [&](const std::string &text, bool terminated = true) {
    std::vector<unsigned char> payload(text.begin(), text.end());
    if (terminated) payload.push_back(0);
    auto attrs = attribute(IFLA_MTU, u32_payload(1500));
    auto n = attribute(IFLA_IFNAME, payload);
    attrs.insert(attrs.end(), n.begin(), n.end());
    return build_message(RTM_DELLINK, &ifi, sizeof ifi, attrs);
  };
  EXPECT_EQ(nl_dellink_ifname(as_nlh(with_name("awg0")), name), 1);
  EXPECT_STREQ(name, "awg0");
  EXPECT_EQ(nl_dellink_ifname(as_nlh(with_name("123456789012345")), name), 1);
  EXPECT_EQ(nl_dellink_ifname(as_nlh(with_name("1234567890123456")), name), -1);
  EXPECT_EQ(nl_dellink_ifname(as_nlh(with_name("")), name), -1);
  EXPECT_EQ(nl_dellink_ifname(as_nlh(with_name("wg00", false)), name), -1);
  EXPECT_EQ(nl_dellink_ifname(as_nlh(build_message(RTM_DELLINK, &ifi, sizeof ifi, attribute(IFLA_MTU, u32_payload(1)))), name), 0);
  EXPECT_EQ(nl_dellink_ifname(as_nlh(build_message(RTM_DELLINK, &ifi, sizeof ifi, attribute(IFLA_MTU, u32_payload(1), 60))), name), 0);
  EXPECT_EQ(nl_dellink_ifname(as_nlh(build_message(RTM_NEWLINK, &ifi, sizeof ifi, {})), name), 0);
  EXPECT_EQ(nl_dellink_ifname(as_nlh(build_message(RTM_DELLINK, &ifi, sizeof ifi, {}, -1)), name), -1);
}

// Crafted datagrams through a local datagram pair: the sender address is
// empty there, which reads as the kernel's port id 0.
class MonitorDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    reader.reset(sv[0]);
    writer.reset(sv[1]);
  }
  void send_words(const std::vector<uint32_t> &words, size_t bytes) {
    ASSERT_EQ(send(writer.get(), words.data(), bytes, 0), static_cast<ssize_t>(bytes));
  }
  void send_message(const std::vector<uint32_t> &words, int extra = 0) {
    send_words(words, as_nlh(words)->nlmsg_len + static_cast<size_t>(extra));
  }
  unique_fd reader, writer;
};

TEST_F(MonitorDrainTest, ResultsForCraftedStreams) {
  bool deleted = false;
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), &deleted), 0);

  rtmsg host{};
  host.rtm_family = AF_INET;
  host.rtm_dst_len = 32;
  host.rtm_type = RTN_UNICAST;
  host.rtm_table = 254;
  send_message(build_message(RTM_NEWROUTE, &host, sizeof host, {}));
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), &deleted), 0);

  rtmsg def = host;
  def.rtm_dst_len = 0;
  send_message(build_message(RTM_NEWROUTE, &def, sizeof def, {}));
  send_message(build_message(RTM_NEWROUTE, &host, sizeof host, {}));
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), &deleted), 1);
  EXPECT_FALSE(deleted);

  ifinfomsg ifi{};
  auto name = attribute(IFLA_IFNAME, {'w', 'g', '0', 0});
  send_message(build_message(RTM_DELLINK, &ifi, sizeof ifi, name));
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), &deleted), 1);
  EXPECT_TRUE(deleted);

  // An acknowledgement (error 0) is ignored; an error report is a loss of state.
  nlmsgerr ack{};
  send_message(build_message(NLMSG_ERROR, &ack, sizeof ack, {}));
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), nullptr), 0);
  nlmsgerr err{};
  err.error = -ENOBUFS;
  send_message(build_message(NLMSG_ERROR, &err, sizeof err, {}));
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), nullptr), 2);
  send_message(build_message(NLMSG_ERROR, &ack, 4, {}));
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), nullptr), 2);

  // Bytes after the last whole message, and a damaged route.
  send_message(build_message(RTM_NEWROUTE, &def, sizeof def, {}), 8);
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), nullptr), 2);
  send_message(build_message(RTM_NEWROUTE, &def, sizeof def, attribute(RTA_TABLE, u32_payload(1), 64)));
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), nullptr), 2);
  send_message(build_message(RTM_DELLINK, &ifi, sizeof ifi, attribute(IFLA_IFNAME, {'x', 'y'})));
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), nullptr), 2);

  // A datagram larger than the reader's buffer is cut: resynchronise.
  std::vector<uint32_t> big(40000 / 4, 0);
  auto *nlh = reinterpret_cast<nlmsghdr *>(big.data());
  nlh->nlmsg_len = 40000;
  nlh->nlmsg_type = RTM_NEWLINK;
  send_words(big, 40000);
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), nullptr), 2);

  // The peer closed: an empty datagram reads as a reset stream.
  send_words(big, 0);
  EXPECT_EQ(nl_route_monitor_drain(reader.get(), nullptr), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_EQ(nl_route_monitor_drain(-1, nullptr), -1);
}

TEST_F(MonitorDrainTest, NftablesStream) {
  EXPECT_EQ(nft_monitor_read_events(reader.get()), 0);
  nfgenmsg gen{};
  send_message(build_message(NFNL_SUBSYS_NFTABLES << 8, &gen, sizeof gen, {}));
  EXPECT_EQ(nft_monitor_read_events(reader.get()), 1);
  send_message(build_message(NLMSG_OVERRUN, &gen, sizeof gen, {}));
  EXPECT_EQ(nft_monitor_read_events(reader.get()), 2);
  for (int i = 0; i < 70; ++i) send_message(build_message(NFNL_SUBSYS_NFTABLES << 8, &gen, sizeof gen, {}));
  EXPECT_EQ(nft_monitor_read_events(reader.get()), 2); // more than 64 reads pending
  EXPECT_EQ(nft_monitor_read_events(reader.get()), 1); // the 6 left over
  std::vector<uint32_t> none;
  send_words(none, 0);
  EXPECT_EQ(nft_monitor_read_events(reader.get()), -1);
  EXPECT_EQ(errno, ENOTCONN);
}

// The kernel's own event stream on a real monitor socket.
TEST_F(NetlinkTest, RouteMonitorSeesKernelEvents) {
  unique_fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  ASSERT_TRUE(fd);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

  std::string dummy = unique_name("kxd"), dummy_peer = unique_name("kxe");
  ASSERT_EQ(sh("ip link add " + dummy + " type veth peer name " + dummy_peer + " && ip link set " + dummy + " up"), 0);
  bool deleted = false;
  EXPECT_EQ(nl_route_monitor_drain(fd.get(), &deleted), 1);
  EXPECT_FALSE(deleted);

  // A route of the policy table alone does not touch the WAN set.
  ASSERT_EQ(sh("ip route add 10.77.0.0/24 dev " + dummy + " table 100"), 0);
  EXPECT_EQ(nl_route_monitor_drain(fd.get(), &deleted), 0);

  ASSERT_EQ(sh("ip route add default dev " + dummy + " table 254"), 0);
  EXPECT_EQ(nl_route_monitor_drain(fd.get(), &deleted), 1);

  ASSERT_EQ(sh("ip link del " + dummy), 0);
  EXPECT_EQ(nl_route_monitor_drain(fd.get(), &deleted), 1);
  EXPECT_TRUE(deleted);

  // Overflow of a small receive buffer is reported as a loss of state.
  int small = 1;
  ASSERT_EQ(setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(sh("for i in $(seq 1 40); do ip link add kxo$i type veth peer name kxp$i; done; "
               "for i in $(seq 1 40); do ip link del kxo$i; done"),
            0);
  EXPECT_EQ(nl_route_monitor_drain(fd.get(), nullptr), 2);
}

} // namespace
