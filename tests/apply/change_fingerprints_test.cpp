// The list fingerprints the apply uses to skip a lists download and a lists
// update: every list-affecting input changes the input fingerprint, nothing
// else does; the artifacts fingerprint follows file contents, not listing
// order or time stamps.
#include "apply/change_fingerprints.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include "config/apply_build.h"
#include "core/environment.h"
#include "proxy/proxy_config.h"
#include "tests/core/net_test_env.h"

namespace {

config_list names(const char *name) { return config_list{name}; }

config_record_ptr two_sections() {
  config_record_ptr config(new config_record());
  config->lists_failure_mode = "continue";
  for (const char *name : {"media", "work"}) {
    section_record_ptr s(new section_record());
    s->uci_name = name;
    s->enabled = true;
    s->community_lists = names("youtube");
    config->sections.push_back(std::move(s));
  }
  config->sections[1]->enabled = false;
  return config;
}

// The fingerprint of a configuration as an apply of it starts.
uint64_t inputs_of(const config_record_ptr &config) { return lists_input_fingerprint(config.get(), apply_build(*config)); }

TEST(ListsInputFingerprint, ChangesExactlyWithListAffectingInputs) {
  const uint64_t base = inputs_of(two_sections());
  EXPECT_NE(base, 0u);
  EXPECT_EQ(inputs_of(two_sections()), base);
  EXPECT_EQ(lists_input_fingerprint(nullptr, apply_build()), 0u);

  struct change_case {
    const char *what;
    std::function<void(config_record &)> change;
    bool changes;
  };
  const change_case cases[] = {
      {"failure mode", [](config_record &c) { c.lists_failure_mode = "stop"; }, true},
      {"IPv4 download CIDR", [](config_record &c) { c.download_cidr_ipv4 = true; }, true},
      {"IPv6 download CIDR without IPv6", [](config_record &c) { c.download_cidr_ipv6 = true; }, false},
      {"IPv6 download CIDR with IPv6",
       [](config_record &c) {
         c.download_cidr_ipv6 = true;
         c.ipv6_enabled = true;
       },
       true},
      {"global excluded GeoIP", [](config_record &c) { c.excluded_geoip = names("ru"); }, true},
      {"section community lists", [](config_record &c) { c.sections[0]->community_lists = names("discord"); }, true},
      {"section user subnet lists", [](config_record &c) { c.sections[0]->user_subnet_lists = names("x"); }, true},
      {"section enabled", [](config_record &c) { c.sections[1]->enabled = true; }, true},
      {"lists of a disabled section", [](config_record &c) { c.sections[1]->community_lists = names("discord"); },
       false},
      {"section renamed", [](config_record &c) { c.sections[0]->uci_name = "video"; }, true},
      {"a setting lists do not use", [](config_record &c) { c.tproxy_port = 4242; }, false},
  };
  for (const change_case &c : cases) {
    config_record_ptr config = two_sections();
    c.change(*config);
    EXPECT_EQ(inputs_of(config) != base, c.changes) << c.what;
  }
}

// A section a stage of the apply switched off weighs in the list inputs and
// the count exactly as one the configuration has off.
TEST(ListsInputFingerprint, SectionSwitchedOffByTheApplyCountsAsDisabled) {
  config_record_ptr config = two_sections();
  config->sections[1]->enabled = true;
  apply_build build(*config);
  EXPECT_EQ(config_count_enabled_sections(config.get(), build), 2);
  build.sections[1].enabled = false;
  EXPECT_EQ(lists_input_fingerprint(config.get(), build), inputs_of(two_sections()));
  EXPECT_EQ(config_count_enabled_sections(config.get(), build), 1);
}

TEST(ListsRuntimeStateLabel, NamesModeCidrAndSectionCounts) {
  config_record_ptr config = two_sections();
  config->lists_failure_mode.reset();
  config->download_cidr_ipv4 = true;
  config->download_cidr_ipv6 = true;  // IPv6 is not in force
  const apply_build build(*config);
  EXPECT_EQ(lists_runtime_state_label(config.get(), build), "failure_mode=continue, cidr4=on, cidr6=off, enabled_sections=1/2");
  config_record_applied_lists_state(nullptr, apply_build());
  EXPECT_EQ(config_applied_lists_label(), "baseline");
  EXPECT_EQ(config_applied_lists_fingerprint(), 0u);
  config_record_applied_lists_state(config.get(), build);
  EXPECT_EQ(config_applied_lists_fingerprint(), lists_input_fingerprint(config.get(), build));
  config_forget_applied_fingerprints();
  EXPECT_EQ(config_applied_lists_fingerprint(), 0u);
}

TEST(ListsArtifactsFingerprint, FollowsContentsOfTheListDirectories) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "kx-lists-fp-XXXXXX";
  std::string tmpl = root.string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  env_fake_scope fake(tmpl, env_time::frozen);
  const std::string rulesets = tmpl + "/tmp/kestrelix/rulesets";
  std::filesystem::create_directories(rulesets);
  auto write = [](const std::string &path, const std::string &text) { std::ofstream(path) << text; };
  write(rulesets + "/a.json", "one");
  write(rulesets + "/b.json", "two");
  const uint64_t before = lists_artifacts_fingerprint();
  EXPECT_EQ(lists_artifacts_fingerprint(), before);
  write(rulesets + "/b.json", "two");  // rewritten with the same content
  EXPECT_EQ(lists_artifacts_fingerprint(), before);
  write(rulesets + "/b.json", "three");
  EXPECT_NE(lists_artifacts_fingerprint(), before);
  std::filesystem::remove_all(tmpl);
}

}  // namespace

namespace {

ProxyConfigPtr trojan(const char *name, const char *server) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_TROJAN;
  p->name = name;
  p->server = server;
  p->port = 443;
  p->password = "pw";
  return p;
}

// A configuration with what its apply built.
struct subscribed_record {
  config_record_ptr config;
  apply_build build;
  uint64_t fingerprint() const { return subscription_proxies_fingerprint(config.get(), build); }
};

// One enabled section with two pool proxies and a failover pool member, and
// a disabled one.
subscribed_record subscribed() {
  subscribed_record r{config_record_ptr(new config_record()), apply_build()};
  for (const char *name : {"subs", "off"}) {
    section_record_ptr s(new section_record());
    s->uci_name = name;
    r.config->sections.push_back(std::move(s));
    section_build &b = r.build.sections.emplace_back();
    b.parsed_proxies.push_back(trojan("a", "a.example.net"));
    b.parsed_proxies.push_back(trojan("b", "b.example.net"));
    b.failover_proxy_records.push_back(trojan("f", "f.example.net"));
  }
  r.build.sections[1].enabled = false;
  return r;
}

// Any field of any proxy the enabled sections run with, in any group of the
// record, changes the fingerprint; what does not run does not.
TEST(SubscriptionProxiesFingerprint, EveryProxyFieldAndNothingElse) {
  const uint64_t base = subscribed().fingerprint();
  EXPECT_NE(base, 0u);
  EXPECT_EQ(subscribed().fingerprint(), base);
  EXPECT_EQ(subscription_proxies_fingerprint(nullptr, apply_build()), 0u);

  struct change_case {
    const char *what;
    std::function<void(config_record &, apply_build &)> change;
    bool changes;
  };
  auto first = [](apply_build &b) -> ProxyConfig & { return *b.sections[0].parsed_proxies[0]; };
  const change_case cases[] = {
      {"password", [&](config_record &c, apply_build &b) { first(b).password = "other"; }, true},
      {"port", [&](config_record &c, apply_build &b) { first(b).port = 8443; }, true},
      {"force xray", [&](config_record &c, apply_build &b) { first(b).force_xray = true; }, true},
      {"ws path", [&](config_record &c, apply_build &b) { first(b).ws->path.value = "/ws"; }, true},
      {"http method", [&](config_record &c, apply_build &b) { first(b).http->method.value = "PUT"; }, true},
      {"h2 host", [&](config_record &c, apply_build &b) { first(b).h2->host.value = "h.example"; }, true},
      {"httpupgrade headers", [&](config_record &c, apply_build &b) { first(b).httpupgrade->headers.value = "X: 1"; }, true},
      {"grpc service", [&](config_record &c, apply_build &b) { first(b).grpc->service_name.value = "svc"; }, true},
      {"xhttp mode", [&](config_record &c, apply_build &b) { first(b).xhttp->mode.value = "packet-up"; }, true},
      {"kcp mtu", [&](config_record &c, apply_build &b) { first(b).kcp->mtu.value = 1350; }, true},
      {"tls alpn", [&](config_record &c, apply_build &b) { first(b).tls->alpn = "h2"; }, true},
      {"reality key", [&](config_record &c, apply_build &b) { first(b).reality->public_key.value = "k"; }, true},
      {"hysteria bandwidth", [&](config_record &c, apply_build &b) { first(b).hysteria->up_mbps.value = 50; }, true},
      {"snell psk", [&](config_record &c, apply_build &b) { first(b).protocol->snell_psk = "psk"; }, true},
      {"vless flow", [&](config_record &c, apply_build &b) { first(b).extra->flow.value = "xtls-rprx-vision"; }, true},
      {"subscription origin", [&](config_record &c, apply_build &b) { first(b).subscription->url_index = 1; }, true},
      {"group read but left default", [&](config_record &c, apply_build &b) { (void)first(b).reality->public_key.value; }, false},
      {"pool order", [](config_record &c, apply_build &b) { std::swap(b.sections[0].parsed_proxies[0], b.sections[0].parsed_proxies[1]); },
       true},
      {"failover pool member server",
       [](config_record &c, apply_build &b) { b.sections[0].failover_proxy_records[0]->server = "g.example.net"; }, true},
      {"failover proxy added", [](config_record &c, apply_build &b) { b.sections[0].failover_proxy_record = trojan("x", "x.example"); },
       true},
      {"extra VPN interfaces",
       [](config_record &c, apply_build &b) {
         c.sections[0]->subscription_extra_vpn_interfaces_enabled = true;
         c.sections[0]->subscription_extra_vpn_interfaces = names("wg0");
       },
       true},
      {"section renamed", [](config_record &c, apply_build &b) { c.sections[0]->uci_name = "renamed"; }, true},
      {"disabled section's proxy", [](config_record &c, apply_build &b) { b.sections[1].parsed_proxies[0]->server = "z"; }, false},
  };
  for (const change_case &c : cases) {
    subscribed_record r = subscribed();
    c.change(*r.config, r.build);
    EXPECT_EQ(r.fingerprint() != base, c.changes) << c.what;
  }
}

}  // namespace

namespace {

// An unchanged batch counts only while the live table is the one it went
// into: a table someone removed, made again, or robbed of a chain needs the
// rebuild even though the generator would write the same text.
TEST(AppliedNftFingerprint, UnchangedOnlyWhileTheLiveTableIsTheAppliedOne) {
  ASSERT_TRUE(net_test::enter_private_netns());
  auto reset = [] {
    return net_test::sh("nft 'add table inet kestrelix; delete table inet kestrelix; add table inet kestrelix; "
                        "add chain inet kestrelix mangle; add chain inet kestrelix proxy'");
  };
  const struct {
    const char *change;  // run after the apply was recorded
    bool unchanged;
  } rows[] = {
      {"true", true},
      {"nft add element inet kestrelix s '{ 192.0.2.1 }'", true},  // dnsmasq's additions to a set
      {"nft delete chain inet kestrelix proxy", false},
      {"nft 'delete table inet kestrelix; add table inet kestrelix; add chain inet kestrelix mangle; "
       "add chain inet kestrelix proxy; add set inet kestrelix s { type ipv4_addr; }'", false},
      {"nft delete table inet kestrelix", false},
  };
  for (const auto &r : rows) {
    ASSERT_EQ(reset(), 0);
    ASSERT_EQ(net_test::sh("nft add set inet kestrelix s '{ type ipv4_addr; }'"), 0);
    config_set_applied_nft_fingerprint(0x1234);
    ASSERT_EQ(net_test::sh(r.change), 0) << r.change;
    EXPECT_EQ(config_applied_nft_unchanged(0x1234), r.unchanged) << r.change;
    EXPECT_FALSE(config_applied_nft_unchanged(0x1235)) << r.change;
  }
  config_set_applied_nft_fingerprint(0);
  EXPECT_FALSE(config_applied_nft_unchanged(0));
}

}  // namespace
