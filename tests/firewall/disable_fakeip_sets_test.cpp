// Marking rules of sections without FakeIP: texts of the DNS-fed rules in
// both modes and both conntrack settings, the source restriction, the whole
// table applied in the test's own network namespace, and the list a refused
// address set load names.
#include "config/apply_build.h"
#include "firewall/disable_fakeip_sets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/environment.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_config.h"
#include "firewall/nft_list_ranges.h"
#include "firewall/nft_setup.h"
#include "firewall/route_localnet.h"
#include "firewall/ruleset_items.h"
#include "lists/list_names.h"
#include "lists/list_registries.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"
#include "tests/support/nft_recording_backend.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

std::string lines_with(const std::string &text, const std::string &needle) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) out += line + "\n";
  return out;
}

struct fakeip_off_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  config_record_ptr c{new config_record()};
  section_record *s = nullptr;
  apply_build build;  // beside c, sized in SetUp
  void SetUp() override {
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/var/run' '" + root.path + "/tmp/kestrelix' '" + root.path +
                 "/proc/sys/net/ipv4/conf/all' && echo 0 > '" + root.path + "/proc/sys/net/ipv4/conf/all/route_localnet'"),
              0);
    env.emplace(root.path);
    log_capture_start();
    config_nftables_reset_inventories();
    nft_list_ranges_cache_clear();
    route_localnet_state_reset();
    lists_loader_reset_section_stats();
    lists_report_forget();
    c->source_network_interfaces = arr(R"(["br-lan"])");
    c->configured_excluded_ips = arr("[]");
    c->configured_excluded_domains = arr("[]");
    c->global_exclude_mode = std::string("route");
    section_record_ptr sec(new section_record());
    sec->uci_name = "main";
    sec->disable_fakeip = true;
    sec->proxy_string = std::string("vless://x@example.org:443");
    sec->user_domains = arr(R"(["video.example"])");
    s = sec.get();
    c->sections.push_back(std::move(sec));
    build = apply_build(*c);
  }
  void TearDown() override {
    log_capture_stop();
    config_nftables_reset_inventories();
    nft_list_ranges_cache_clear();
    lists_loader_reset_section_stats();
    lists_report_forget();
    kx_uci_free_context();
  }
  std::string file(const std::string &relative, const std::string &text) {
    std::string path = root.path + "/" + relative;
    EXPECT_EQ(sh("mkdir -p \"$(dirname '" + path + "')\""), 0);
    std::ofstream(path) << text;
    return path;
  }
  std::string render() {
    std::string text;
    EXPECT_EQ(config_nftables_render_batch(c.get(), build, text), 0);
    return text;
  }
};

TEST_F(fakeip_off_fixture, DnsFedRulesInBothChainsAndTheTableApplies) {
  s->ipv6_enabled = true;
  build.sections[0].tproxy_port = 7001;
  s->list_source_ips = arr(R"(["192.168.1.5", "bad; flush ruleset"])");  // IPv4 only: no IPv6 LAN rules
  c->proxy_router_traffic = true;
  std::string text = render();
  EXPECT_EQ(lines_with(text, "daddr @dns_main_user "),
            "add rule inet kestrelix mangle iifname @interfaces ip saddr { 192.168.1.5 } meta l4proto tcp ip daddr @dns_main_user "
            "update @dns_main_user { ip daddr timeout 60m } ct mark set ct mark or 0x10000 meta mark set 0x81b59 counter\n"
            "add rule inet kestrelix mangle iifname @interfaces ip saddr { 192.168.1.5 } ct state new meta l4proto udp ip daddr "
            "@dns_main_user update @dns_main_user { ip daddr timeout 60m } ct mark set ct mark or 0x10000 meta mark set 0x81b59 counter\n"
            "add rule inet kestrelix mangle_output meta l4proto tcp ct mark and 0x10000 == 0x10000 ip daddr @dns_main_user update "
            "@dns_main_user { ip daddr timeout 60m } meta mark set 0x81b59 counter return\n"
            "add rule inet kestrelix mangle_output ct state new meta l4proto tcp ip daddr @dns_main_user update @dns_main_user { ip "
            "daddr timeout 60m } ct mark set ct mark or 0x10000 meta mark set 0x81b59 counter return\n"
            "add rule inet kestrelix mangle_output ct state new meta l4proto udp ip daddr @dns_main_user update @dns_main_user { ip "
            "daddr timeout 60m } ct mark set ct mark or 0x10000 meta mark set 0x81b59 counter return\n");
  EXPECT_EQ(lines_with(text, "ip6 daddr @dns_main_user6").find("mangle iifname"), std::string::npos);
  EXPECT_NE(lines_with(text, "ip6 daddr @dns_main_user6").find("mangle_output"), std::string::npos);
  EXPECT_EQ(text.find("flush ruleset"), std::string::npos);
  ASSERT_TRUE(net_test::enter_private_netns());
  nft_batch_ptr b = nft_batch_begin();
  nft_batch_add(b.get(), "%s", text.c_str());
  ASSERT_EQ(nft_batch_apply(std::move(b)), 0);
  EXPECT_NE(sh_out("nft list chain inet kestrelix mangle").find("update @dns_main_user { ip daddr timeout 1h }"), std::string::npos);

  // Without conntrack rules and without router traffic: two LAN rules, no
  // output rules, the engine's mark without an own port.
  c->disable_output_conntrack_rules = true;
  c->proxy_router_traffic = false;
  build.sections[0].tproxy_port = 0;
  s->list_source_ips.clear();
  s->ipv6_enabled = false;
  text = render();
  EXPECT_EQ(lines_with(text, "daddr @dns_main_user "),
            "add rule inet kestrelix mangle iifname @interfaces meta l4proto tcp ip daddr @dns_main_user update @dns_main_user { ip "
            "daddr timeout 60m } meta mark set 0x10000 counter\n"
            "add rule inet kestrelix mangle iifname @interfaces meta l4proto udp ip daddr @dns_main_user update @dns_main_user { ip "
            "daddr timeout 60m } meta mark set 0x10000 counter\n");
}

// The rs_ sets of community lists, each family's ranges in one load: in
// mode v2 the address files with IPv4 addresses reduced to their /24
// networks (for "messengers" only the messenger's group), in mode v1 the
// binary rule set's ranges as its item reader gives them.
TEST_F(fakeip_off_fixture, CommunityAddressSetsAreReducedAndLoaded) {
  logger_set_level(LOG_LEVEL_DEBUG);
  s->ipv6_enabled = true;
  s->user_domains.clear();
  s->community_lists = arr(R"(["video", "messengers"])");
  const std::string rulesets = "tmp/kestrelix/rulesets/";
  for (const char *list : {"video", "messengers"}) file(rulesets + list + "_domains.json", R"({"d":["example.org"]})");
  file(rulesets + "video_ipv4.json",
       R"({"a":["192.0.2.1","192.0.2.77","198.51.100.0/24"],"b":["192.0.2.1/32","10.0.0.0/8","2001:db8::/32"]})");
  file(rulesets + "video_ipv6.json", R"({"a":["2001:db8:1::/48","2001:db8:2::/48"]})");
  file(rulesets + "messengers_ipv4.json", R"({"telegram.org":["91.108.4.9","91.108.4.10"],"other.example":["203.0.113.0/24"]})");
  std::string text = render();
  EXPECT_NE(text.find("add element inet kestrelix rs_main_video { 10.0.0.0/8, 192.0.2.0/24, 198.51.100.0/24 }"), std::string::npos)
      << lines_with(text, "rs_main_video");
  EXPECT_NE(text.find("add element inet kestrelix rs_main_video6 { 2001:db8:1::-2001:db8:2:ffff:ffff:ffff:ffff:ffff }"), std::string::npos);
  EXPECT_NE(text.find("add element inet kestrelix rs_main_messengers { 91.108.4.0/24 }"), std::string::npos)
      << lines_with(text, "rs_main_messengers");
  EXPECT_TRUE(logged("v2: IPv4 /24 aggregation: 6 IPs -> 4 subnets"));
  EXPECT_TRUE(logged("Added 3 IPv4 CIDR elements to set rs_main_video"));
  EXPECT_TRUE(logged("Added 2 IPv6 CIDR elements to set rs_main_video6"));
  EXPECT_TRUE(logged("Added 1 IPv4 CIDR elements to set rs_main_messengers"));
  // The messengers' IPv6 file is missing: its set is there, empty.
  EXPECT_NE(text.find("add set inet kestrelix rs_main_messengers6 "), std::string::npos);

  // Mode v1: the binary rule set, through the item reader's own cache of it.
  file("etc/config/kestrelix", "config settings 'settings'\n\toption api 'v1'\n");
  kx_uci_free_context();
  s->community_lists = arr(R"(["legacy"])");
  std::string srs = file(rulesets + "legacy.srs", "binary rule set");
  std::string md5;
  ASSERT_EQ(ruleset_file_md5_hex(srs.c_str(), md5), 0);
  file("tmp/kestrelix/cache/legacy.srs.cache",
       "md5:" + md5 + "\n[domains]\nexample.org\n[ip_cidr]\n203.0.113.0/24\n2001:db8:5::/48\njunk\n203.0.113.7\n");
  text = render();
  EXPECT_NE(text.find("add element inet kestrelix rs_main_legacy { 203.0.113.0/24 }"), std::string::npos) << lines_with(text, "rs_main_legacy");
  EXPECT_NE(text.find("add element inet kestrelix rs_main_legacy6 { 2001:db8:5::/48 }"), std::string::npos);
  EXPECT_TRUE(logged("Added 2 IPv4 CIDR elements to set rs_main_legacy"));
}

// The kernel refuses the elements of one family's rs_ set: the list they
// came from is named with its section and its own file (in mode v2 the
// community list's file of that family) and noted missing, and that load
// alone counts as refused. (Subnet and mixed lists have no rs_ set of their
// own: their rules match the section's set of the list, whose refusal the
// table's own tests cover.)
TEST_F(fakeip_off_fixture, ARefusedAddressSetNamesItsListAndFile) {
  s->ipv6_enabled = true;
  s->user_domains.clear();
  const std::string rulesets = "tmp/kestrelix/rulesets/";
  file(rulesets + "video_domains.json", R"({"video.example":["video.example"]})");
  const std::string video4 = file(rulesets + "video_ipv4.json", R"({"video.example":["192.0.2.1","198.51.100.0/24"]})");
  const std::string video6 = file(rulesets + "video_ipv6.json", R"({"video.example":["2001:db8:1::/48"]})");
  const std::string srs = file(rulesets + "legacy.srs", "binary rule set");
  std::string md5;
  ASSERT_EQ(ruleset_file_md5_hex(srs.c_str(), md5), 0);
  file("tmp/kestrelix/cache/legacy.srs.cache", "md5:" + md5 + "\n[domains]\nexample.org\n[ip_cidr]\n203.0.113.0/24\n2001:db8:5::/48\n");
  struct row {
    const char *what;
    const char *api;
    std::string list, path;
    bool six;  // the family whose load the kernel refuses
  } rows[] = {
      {"community list v2, IPv4", "v2", "video", video4, false},
      {"community list v2, IPv6", "v2", "video", video6, true},
      {"community list v1", "v1", "legacy", srs, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    file("etc/config/kestrelix", std::string("config settings 'settings'\n\toption api '") + r.api + "'\n");
    kx_uci_free_context();
    s->community_lists.assign(1, r.list);
    lists_loader_reset_section_stats();
    lists_report_forget();
    log_capture_clear();
    nft_recording_backend rec;
    rec.respond([six = r.six](const std::string &text, std::string &, std::string &err) {
      if (text.rfind("add element inet kestrelix rs_", 0) == 0 && (text.find(':') != std::string::npos) == six) {
        err = "Error: Could not process rule: Cannot allocate memory";
        return -1;
      }
      return 0;
    });
    nft_batch_ptr b = nft_batch_begin();
    ASSERT_TRUE(b);
    EXPECT_EQ(disable_fakeip_setup_nft_sets(c.get(), build, b.get(), false), 1);
    size_t refused = 0;
    EXPECT_EQ(nft_batch_apply(std::move(b), &refused), 0);
    EXPECT_EQ(refused, 1u) << ::testing::PrintToString(rec.texts());
    EXPECT_EQ(logged_count("Section main: list " + r.list + " not applied: " + r.path + " cannot be loaded into its nft set"), 1)
        << ::testing::PrintToString(logged_lines());
    json_object *missing = lists_loader_missing_lists("main");
    ASSERT_NE(missing, nullptr);
    ASSERT_EQ(json_object_array_length(missing), 1u);
    EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(missing, 0)), r.list.c_str());
  }
}

}  // namespace
