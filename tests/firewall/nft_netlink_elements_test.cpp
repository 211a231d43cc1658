// The netlink element loader against the kernel, in the test's own network
// namespace: what `nft -j list set` shows afterwards must equal an
// independent merge of the same CIDRs (Python's ipaddress), and a refused
// transaction leaves the set as it was.
#include "firewall/nft_netlink_elements.h"

#include <gtest/gtest.h>

#include <fstream>

#include "firewall/nft_backend.h"
#include "tests/core/net_test_env.h"
#include "tests/firewall/shaped_cidrs.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;
using net_test::sh_out;

struct netlink_load : ::testing::Test {
  ubus_test_tmpdir dir;
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    ASSERT_EQ(sh("nft add table inet kxload"), 0);
  }
  void make_set(const char *name, bool ipv6) {
    ASSERT_EQ(sh(std::string("nft add set inet kxload ") + name + " '{ type " + (ipv6 ? "ipv6_addr" : "ipv4_addr") +
                 "; flags interval; }'"),
              0);
  }
  static nft_interval_list_ptr merged(const std::vector<std::string> &cidrs, bool ipv6) {
    nft_interval_collector collected(ipv6);
    for (const auto &c : cidrs) collected.add(c);
    return collected.take_merged();
  }
  // Saves the set's listing and the CIDRs it should hold, for one check of
  // many sets (the interpreter starts once).
  void snapshot(const char *set, const std::vector<std::string> &cidrs, bool ipv6) {
    std::string base = dir.path + "/" + std::to_string(checks_.size());
    std::string s;
    for (const auto &c : cidrs) s += c + "\n";
    std::ofstream(base + ".cidrs") << s;
    EXPECT_EQ(sh(std::string("nft -j list set inet kxload ") + set + " > " + base + ".json"), 0) << set;
    checks_ += std::string(ipv6 ? " 6 " : " 4 ") + base + ".cidrs " + base + ".json";
  }
  // One line per snapshot: "match" when the set held exactly the
  // independent merge of its CIDRs.
  std::vector<std::string> compare() {
    std::string out = sh_out("python3 " KX_SOURCE_DIR "/tests/firewall/nft_set_matches_merge.py" + checks_);
    checks_.clear();
    std::vector<std::string> lines;
    for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
      nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      lines.push_back(out.substr(at, nl - at));
    }
    return lines;
  }
  std::string checks_;
};

TEST_F(netlink_load, SetHoldsExactlyTheMergedIntervals) {
  struct {
    const char *what;
    bool ipv6;
    std::vector<std::string> cidrs;
  } cases[] = {
      {"shaped IPv4", false, shaped::cidrs(4000, false, 21)},
      {"shaped IPv6", true, shaped::cidrs(1500, true, 22)},
      {"IPv4 from address 0 to the top", false, {"0.0.0.0/8", "10.0.0.5", "10.0.0.0/8", "255.255.255.0/24", "11.0.0.0/8"}},
      {"IPv4 /0", false, {"0.0.0.0/0", "1.2.3.4"}},
      {"IPv6 top block and a host", true, {"ffff::/16", "::1", "2001:db8::/32"}},
      {"IPv6 /0", true, {"::/0"}},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string set = "s" + std::to_string(n++);
    make_set(set.c_str(), c.ipv6);
    std::string err;
    ASSERT_EQ(nft_netlink_load_intervals("kxload", set.c_str(), *merged(c.cidrs, c.ipv6), &err), 0) << c.what << ": " << err;
    snapshot(set.c_str(), c.cidrs, c.ipv6);
  }
  std::vector<std::string> got = compare();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], "match") << cases[i].what;
}

TEST_F(netlink_load, RefusedTransactionLeavesTheSetAsItWas) {
  make_set("s", false);
  ASSERT_EQ(sh("nft add element inet kxload s '{ 223.0.0.0/30 }'"), 0);
  // New intervals for several transactions, sorted: the one that clashes
  // with the existing element comes in the last, after the earlier ones
  // were taken in (and must be taken out again).
  std::vector<std::string> cidrs = shaped::cidrs(80000, false, 23);
  std::erase_if(cidrs, [](const std::string &c) { return c.rfind("223.", 0) == 0; });
  cidrs.push_back("223.0.0.2/31");
  cidrs.push_back("223.0.0.4/30");
  nft_interval_list_ptr load = merged(cidrs, false);
  ASSERT_GT(load->size(), 2 * NFT_NETLINK_CHUNK_INTERVALS);
  std::string err;
  EXPECT_EQ(nft_netlink_load_intervals("kxload", "s", *load, &err), -1);
  EXPECT_FALSE(err.empty());
  snapshot("s", {"223.0.0.0/30"}, false);

  // A set that does not exist, the wrong family's keys and a name beyond
  // the kernel's limit are refused too.
  EXPECT_EQ(nft_netlink_load_intervals("kxload", "missing", *merged({"10.0.0.0/8"}, false), &err), -1);
  EXPECT_EQ(nft_netlink_load_intervals("kxload", "s", *merged({"2001:db8::/32"}, true), &err), -1);
  EXPECT_EQ(nft_netlink_load_intervals("kxload", std::string(5000, 's').c_str(), *merged({"10.0.0.0/8"}, false), &err), -1);
  snapshot("s", {"223.0.0.0/30"}, false);
  EXPECT_EQ(compare(), (std::vector<std::string>{"match", "match"}));
}

TEST_F(netlink_load, RealBackendLoadsThroughTheSeam) {
  make_set("s6", true);
  std::vector<std::string> cidrs = {"2001:db8::/48", "2001:db8:1::/48", "2001:db8:2::/48"};
  std::string err;
  ASSERT_EQ(nft_backend_current().load_intervals("kxload", "s6", *merged(cidrs, true), &err), 0) << err;
  EXPECT_NE(sh_out("nft list set inet kxload s6").find("2001:db8::-2001:db8:2:ffff:ffff:ffff:ffff:ffff"), std::string::npos);
}

}  // namespace
