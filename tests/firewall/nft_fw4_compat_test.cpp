// fw4 accept rules and the Tailscale compatibility rules: the listing verdict
// as a table, and the rules placed in hand-made fw4 and iptables-nft chains.
#include "firewall/nft_fw4_compat.h"

#include <gtest/gtest.h>

#include "core/environment.h"
#include "firewall/nft_setup.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;
using net_test::sh_out;

constexpr const char *kSection =
    " iifname \"lo\" meta mark & 0x80000 == 0x80000 accept comment \"kestrelix-tailscale-tproxy-section\" # handle 12\n";
constexpr const char *kGlobal =
    " iifname \"lo\" meta mark & 0x10000 == 0x10000 accept comment \"kestrelix-tailscale-tproxy-global-00010000\" # handle 11\n";
constexpr const char *kJump = " jump ts-input # handle 10\n";

TEST(tailscale_scan, Verdicts) {
  auto chain = [](std::initializer_list<std::string> lines) {
    std::string s = "chain INPUT {\n";
    for (const auto &l : lines) s += l;
    return s + "}\n";
  };
  std::string wrong_mark =
      " iifname \"lo\" meta mark & 0x20000 == 0x20000 accept comment \"kestrelix-tailscale-tproxy-global-00020000\" # handle 11\n";
  std::string wrong_comment =
      " iifname \"lo\" meta mark & 0x20000 == 0x20000 accept comment \"kestrelix-tailscale-tproxy-global-00010000\" # handle 11\n";
  struct row {
    std::string listing;
    bool sections, ok;
  } rows[] = {
      {chain({kSection, kGlobal, kJump}), true, true},
      {chain({kSection, kGlobal, kJump}), false, false},
      {chain({kGlobal, kJump}), false, true},
      {chain({kJump, kGlobal}), false, false},
      {chain({wrong_mark, kJump}), false, false},
      {chain({wrong_comment, kJump}), false, false},
      {chain({kGlobal, kGlobal, kJump}), false, false},
      {chain({kGlobal}), false, false},
  };
  for (const auto &r : rows) {
    nft_tailscale_scan scan;
    nft_tailscale_scan_input(r.listing, 0x10000, scan);
    EXPECT_EQ(nft_tailscale_scan_ok(scan, r.sections), r.ok) << r.listing << " sections=" << r.sections;
  }
  EXPECT_EQ(nft_rule_line_matches_mark("meta mark & 0x80000 == 0x80000 accept", 0x80000), 1);
  EXPECT_EQ(nft_rule_line_matches_mark("meta mark & 0x80000 == 0x0 accept", 0x80000), 0);
  EXPECT_EQ(nft_rule_line_matches_mark("meta mark & 0x10000 == 0x10000 accept", 0x80000), 0);
}

struct compat_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/var/run' '" + root.path + "/tmp/kestrelix'"), 0);
    env.emplace(root.path, env_time::instant_sleep);
    log_capture_start();
  }
  void TearDown() override { log_capture_stop(); }
};

// Another firewall: nothing to hook into, told once, not waited for. fw4
// without its input chain (being rebuilt, or broken) is a failure.
TEST_F(compat_fixture, Fw4AbsentIsToldOnceAndAMissingInputChainFails) {
  constexpr const char *kAbsent = "fw4 table inet fw4 not found (another firewall?); kestrelix-tproxy accept rule not installed";
  constexpr const char *kNoChain = "fw4 input chain not found after 4 attempts at 500 ms intervals";
  ASSERT_EQ(sh("nft add table inet fw4"), 0);
  EXPECT_EQ(nft_fw4_table_present(), 1);
  EXPECT_EQ(nft_fw4_accept_tproxy(0x10000, false), NFT_FW4_ACCEPT_FAILED);
  EXPECT_EQ(logged_count(kNoChain), 1);

  ASSERT_EQ(sh("nft delete table inet fw4"), 0);
  ASSERT_EQ(sh("rm '" + root.path + FW4_INCLUDE_PATH + "'"), 0);
  EXPECT_EQ(nft_fw4_table_present(), 0);
  EXPECT_EQ(nft_fw4_accept_tproxy(0x10000, false), NFT_FW4_ABSENT);
  EXPECT_EQ(nft_fw4_accept_tproxy(0x10000, false), NFT_FW4_ABSENT);
  EXPECT_EQ(logged_count(kAbsent), 1);
  EXPECT_EQ(logged_count(kNoChain), 1);  // not waited for
  EXPECT_EQ(sh("test -e '" + root.path + FW4_INCLUDE_PATH + "'"), 1);  // nothing left for a firewall that is not there

  // fw4 seen again, then gone again: told again.
  ASSERT_EQ(sh("nft add table inet fw4"), 0);
  EXPECT_EQ(nft_fw4_accept_tproxy(0x10000, false), NFT_FW4_ACCEPT_FAILED);
  ASSERT_EQ(sh("nft delete table inet fw4"), 0);
  EXPECT_EQ(nft_fw4_accept_tproxy(0x10000, false), NFT_FW4_ABSENT);
  EXPECT_EQ(logged_count(kAbsent), 2);
}

TEST_F(compat_fixture, Fw4AcceptRulesAndIncludeThenTeardown) {
  ASSERT_EQ(sh("nft 'add table inet fw4; add chain inet fw4 input { type filter hook input priority filter; }; "
               "add rule inet fw4 input ct state established accept'"),
            0);
  ASSERT_EQ(nft_fw4_accept_tproxy(0x10000, true), 0);
  ASSERT_EQ(nft_fw4_accept_tproxy(0x10000, true), 0);  // replaced, not stacked
  std::string chain = sh_out("nft list chain inet fw4 input");
  EXPECT_NE(chain.find("meta mark & 0x00010000 == 0x00010000 counter packets 0 bytes 0 accept comment \"kestrelix-tproxy\""),
            std::string::npos)
      << chain;
  size_t n = 0;
  for (size_t p = chain.find("kestrelix-tproxy"); p != std::string::npos; p = chain.find("kestrelix-tproxy", p + 1)) n++;
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(nft_fw4_section_accept_present(), 1);
  EXPECT_EQ(slurp(root.path + FW4_INCLUDE_PATH),
            "insert rule inet fw4 input meta mark & 0x10000 == 0x10000 counter accept comment \"kestrelix-tproxy\"\n"
            "insert rule inet fw4 input meta mark & 0x80000 == 0x80000 counter accept comment \"kestrelix-tproxy\"\n");

  ASSERT_EQ(sh("nft 'add table ip filter; add chain ip filter INPUT { type filter hook input priority filter; }; "
               "add chain ip filter ts-input; add rule ip filter INPUT jump ts-input'"),
            0);
  nft_tailscale_compat_set(0x10000, true, true);
  EXPECT_EQ(nft_reconcile_tailscale_compat(), 1);
  EXPECT_EQ(nft_reconcile_tailscale_compat(), 0);
  std::string input = sh_out("nft list chain ip filter INPUT");
  size_t jump = input.find("jump ts-input");
  EXPECT_LT(input.find("kestrelix-tailscale-tproxy-section"), jump) << input;
  EXPECT_LT(input.find("kestrelix-tailscale-tproxy-global-00010000"), jump) << input;

  ASSERT_EQ(sh("nft add table inet kestrelix"), 0);
  EXPECT_EQ(nft_teardown_tproxy_routing(), 0);
  EXPECT_EQ(sh_out("nft list ruleset").find("kestrelix-t"), std::string::npos);
  EXPECT_EQ(sh("nft list table inet kestrelix 2>/dev/null"), 1);
  EXPECT_EQ(sh("test -e '" + root.path + FW4_INCLUDE_PATH + "'"), 1);
}

TEST_F(compat_fixture, WithoutTailscaleNothingToReconcile) {
  nft_tailscale_compat_set(0x10000, false, true);
  EXPECT_EQ(nft_reconcile_tailscale_compat(), 0);
}

}  // namespace
