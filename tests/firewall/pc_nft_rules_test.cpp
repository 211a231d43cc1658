// Parental-control sets and rules: golden texts from the table generator,
// applied to the kernel in the test's own network namespace, and hostile
// values that must never reach the batch.
#include "firewall/pc_nft_rules.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_config.h"
#include "firewall/nft_setup.h"
#include "firewall/route_localnet.h"
#include "log_capture.h"
#include "tests/firewall/nft_config_fixture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

config_record_ptr pc_config(const char *name) {
  config_record_ptr c(new config_record());
  c->source_network_interfaces = arr(R"(["br-lan"])");
  c->configured_excluded_ips = arr("[]");
  c->configured_excluded_domains = arr("[]");
  c->global_exclude_mode = std::string("route");
  section_record_ptr s(new section_record());
  s->uci_name = name;
  s->connection_type = SECTION_TYPE_BLOCK;
  s->parental_control = true;
  s->start_time = std::string("22:00");
  s->stop_time = std::string("07:00");
  c->sections.push_back(std::move(s));
  return c;
}

// The lines of the text that mention parental-control sets or prefixes.
std::string pc_lines(const std::string &text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("pc_") != std::string::npos || line.find("meta hour") != std::string::npos ||
        line.find("meta day") != std::string::npos)
      out += line + "\n";
  return out;
}

using pc_fixture = nft_config_fixture;

TEST_F(pc_fixture, TimedTargetRulesAcrossMidnightApplyInTheKernel) {
  config_record_ptr c = pc_config("kids-tv.1");
  section_record *s = c->sections[0].get();
  s->weekdays = std::string("mon Fri");
  s->log_blocked = true;
  s->source_ips = arr(R"(["192.168.1.20"])");
  s->source_macs = arr(R"(["aa:bb:cc:dd:ee:01"])");
  s->user_domains = arr(R"(["video.example"])");
  s->user_subnets = arr(R"(["198.51.100.0/24"])");
  const std::string got = pc_lines(render(c.get()));
  const char *const h1 = "meta hour \"22:00\"-\"23:59:59\" meta day { Monday, Friday }";
  const char *const h2 = "meta hour \"00:00\"-\"07:00\" meta day { Tuesday, Saturday }";
  std::string want =
      "add set inet kestrelix pc_dns_kids_tv_1_user { type ipv4_addr; flags dynamic, timeout; timeout 2m; }\n"
      "add set inet kestrelix pc_src_kids_tv_1 { type ipv4_addr; }\n"
      "add element inet kestrelix pc_src_kids_tv_1 { 192.168.1.20 }\n"
      "add set inet kestrelix pc_srcmac_kids_tv_1 { type ether_addr; }\n"
      "add element inet kestrelix pc_srcmac_kids_tv_1 { aa:bb:cc:dd:ee:01 }\n"
      "add set inet kestrelix pc_usr_kids_tv_1_subnets { type ipv4_addr; flags interval; auto-merge; }\n"
      "add element inet kestrelix pc_usr_kids_tv_1_subnets { 198.51.100.0/24 }\n";
  for (const char *set : {"pc_dns_kids_tv_1_user", "pc_usr_kids_tv_1_subnets"}) {
    bool filled = std::string(set).find("dns") != std::string::npos;
    std::string refresh = filled ? std::string("update @") + set + " { ip daddr timeout 2m } " : "";
    for (const char *src : {"ip saddr @pc_src_kids_tv_1", "ether saddr @pc_srcmac_kids_tv_1"})
      for (const char *h : {h1, h2})
        want += std::string("add rule inet kestrelix mangle ") + src + " ip daddr @" + set + " " + h + " " + refresh +
                "counter log prefix \"PC_BLOCK: \" drop\n";
  }
  EXPECT_EQ(got, want);
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(apply(render(c.get())), 0);
  std::string listing = sh_out("nft list chain inet kestrelix mangle");
  // The last minute before midnight stays inside the window.
  EXPECT_NE(listing.find("meta hour \"22:00\"-\"23:59:59\""), std::string::npos) << listing;
}

TEST_F(pc_fixture, InvertedBlockAllPassesInTheWindowAndDropsOtherwise) {
  config_record_ptr c = pc_config("night");
  section_record *s = c->sections[0].get();
  s->start_time = std::string("08:00");
  s->stop_time = std::string("08:00");  // not a wrapping window
  s->pc_invert = true;
  s->log_blocked = true;
  s->ipv6_enabled = true;
  s->source_ips = arr(R"(["192.168.1.30", "2001:db8::30"])");
  const std::string got = pc_lines(render(c.get()));
  EXPECT_EQ(got,
            "add set inet kestrelix pc_src_night { type ipv4_addr; }\n"
            "add set inet kestrelix pc_src_night6 { type ipv6_addr; }\n"
            "add element inet kestrelix pc_src_night { 192.168.1.30 }\n"
            "add element inet kestrelix pc_src_night6 { 2001:db8::30 }\n"
            "add rule inet kestrelix mangle ip saddr @pc_src_night meta hour \"08:00\"-\"08:00\" counter return\n"
            "add rule inet kestrelix mangle ip saddr @pc_src_night counter log prefix \"PC_BLOCK_ALL: \" drop\n"
            "add rule inet kestrelix mangle ip6 saddr @pc_src_night6 meta hour \"08:00\"-\"08:00\" counter return\n"
            "add rule inet kestrelix mangle ip6 saddr @pc_src_night6 counter log prefix \"PC_BLOCK_ALL: \" drop\n");
  ASSERT_TRUE(net_test::enter_private_netns());
  EXPECT_EQ(apply(render(c.get())), 0);
}

TEST_F(pc_fixture, HostileValuesAreSkippedAndTheBatchStillApplies) {
  config_record_ptr c = pc_config("bad");
  section_record *s = c->sections[0].get();
  s->source_ips = arr(R"(["10.0.0.0/8", "1.2.3.4 } ; flush ruleset", "192.168.1.40"])");
  s->source_macs = arr(R"(["aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:02"])");
  s->user_subnets = arr(R"(["198.51.100.0/24 } ; flush ruleset", "198.51.100.0/24"])");
  s->community_lists = arr(R"(["ru{evil}"])");
  std::string text = render(c.get());
  EXPECT_EQ(text.find("flush ruleset"), std::string::npos);
  EXPECT_EQ(text.find("{evil}"), std::string::npos);
  EXPECT_EQ(text.find("pc_src_bad { 10.0.0.0/8 }"), std::string::npos);
  EXPECT_NE(text.find("pc_src_bad { 192.168.1.40 }"), std::string::npos);
  EXPECT_TRUE(logged("PC: Section bad: invalid source IP '10.0.0.0/8', skipping"));
  EXPECT_TRUE(logged("PC: Section bad: invalid source MAC 'aa:bb:cc:dd:ee', skipping"));
  ASSERT_TRUE(net_test::enter_private_netns());
  EXPECT_EQ(apply(text), 0);

  // Bad times or day tokens queue no rule at all, and the table still builds.
  for (auto [start, stop, days, message] :
       {std::tuple{"25:00", "07:00", "", "PC: Section bad has invalid start_time or stop_time (HH:MM expected)"},
        std::tuple{"22:00", "7:60", "", "PC: Section bad has invalid start_time or stop_time (HH:MM expected)"},
        std::tuple{"22:00\"; flush ruleset", "07:00", "", "PC: Section bad has invalid start_time or stop_time (HH:MM expected)"},
        std::tuple{"22:00", "07:00", "mon weekend", "PC: invalid weekday token 'weekend' in section bad, skipping rules"}}) {
    SCOPED_TRACE(start);
    s->start_time = std::string(start);
    s->stop_time = std::string(stop);
    s->weekdays = std::string(days);
    log_capture_clear();
    text = render(c.get());
    EXPECT_EQ(text.find("meta hour"), std::string::npos);
    EXPECT_TRUE(logged(message));
    EXPECT_EQ(apply(text), 0);
  }
}

TEST(pc_time, TokensTimesAndWraps) {
  EXPECT_STREQ(pc_weekday_name("Sun"), "Sunday");
  EXPECT_STREQ(pc_next_weekday_name("SUNDAY"), "Monday");
  EXPECT_EQ(pc_weekday_name("weekend"), nullptr);
  int h, m;
  for (auto [text, ok] : {std::pair{"7:05", true}, {"23:59", true}, {"24:00", false}, {"12:60", false}, {"-1:10", false},
                          {"12:5x", false}, {"1:2", true}, {"12", false}, {"", false}})
    EXPECT_EQ(pc_parse_time(text, &h, &m) == 0, ok) << text;
  EXPECT_EQ(pc_window_wraps("22:00", "07:00"), 1);
  EXPECT_EQ(pc_window_wraps("08:00", "08:00"), 0);
  EXPECT_EQ(pc_window_wraps("08:30", "08:10"), 1);
  EXPECT_EQ(pc_window_wraps("bad", "08:10"), 0);
}

}  // namespace
