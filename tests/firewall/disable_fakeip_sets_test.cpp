// Marking rules of sections without FakeIP: texts of the DNS-fed rules in
// both modes and both conntrack settings, the source restriction, and the
// whole table applied in the test's own network namespace.
#include "config/apply_build.h"
#include "firewall/disable_fakeip_sets.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/environment.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_config.h"
#include "firewall/nft_setup.h"
#include "firewall/route_localnet.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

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
    route_localnet_state_reset();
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

}  // namespace
