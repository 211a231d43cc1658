// Section predicates, tags and runtime reasons on hand-built records.
#include "config/apply_build.h"
#include "config/section_utils.h"

#include <gtest/gtest.h>

#include "config_test_env.h"
#include "core/json_helpers.h"

namespace {

using config_test::ConfigTest;
using config_test::config_of;
using config_test::section_named;
using config_test::text;

config_list array_of(std::initializer_list<const char *> items) { return config_list(items.begin(), items.end()); }

class SectionUtilsTest : public ConfigTest {};

TEST_F(SectionUtilsTest, TagFormats) {
  char buf[256];
  section_format_main_tag("video", buf, sizeof buf);
  EXPECT_STREQ(buf, "video__main");
  section_format_failover_tag("video", buf, sizeof buf);
  EXPECT_STREQ(buf, "video__failover");
  section_format_main_tag(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  section_format_dns_tag("video", buf, sizeof buf);
  EXPECT_STREQ(buf, "dns-video__section");
  section_format_member_tag("", "video", buf, sizeof buf);
  EXPECT_STREQ(buf, "");
  section_format_member_tag("px", std::string(200, 'n').c_str(), buf, sizeof buf);
  EXPECT_EQ(strlen(buf), 127u);  // at most 128 bytes with the terminator
}

TEST_F(SectionUtilsTest, ReasonsAndOverridesAreJoined) {
  section_record_ptr s = section_named("a");
  s->enabled = true;
  section_build s_build;
  section_build_start(s_build, *s);
  section_disable_for_apply(s_build, "first");
  section_disable_for_apply(s_build, "second");
  EXPECT_FALSE(s_build.enabled);
  EXPECT_TRUE(s_build.runtime_disabled);
  EXPECT_EQ(text(s_build.runtime_disabled_reason), "first; second");

  section_record_ptr t = section_named("b");
  section_build t_build;
  section_disable_for_apply(t_build, "");
  EXPECT_FALSE(t_build.enabled);
  EXPECT_FALSE(t_build.runtime_disabled);

  section_add_runtime_override(t.get(), t_build, nullptr, "");
  EXPECT_FALSE(t_build.runtime_overridden);
  section_add_runtime_override(t.get(), t_build, "c1", "m1");
  section_add_runtime_override(t.get(), t_build, "c2", "m2");
  EXPECT_TRUE(t_build.runtime_overridden);
  EXPECT_EQ(text(t_build.runtime_override_code), "c1;c2");
  EXPECT_EQ(text(t_build.runtime_override_reason), "m1; m2");
}

TEST_F(SectionUtilsTest, TagOutsideFailover) {
  section_record_ptr s = section_named("video");
  section_build s_build;
  s_build.enabled = true;
  s->failover_enabled = true;
  s_build.failover_enabled = true;
  s->failover_use_chain = false;
  EXPECT_EQ(section_tag_outside_failover(s.get(), s_build, "video__failover"), 0);
  EXPECT_EQ(section_tag_outside_failover(s.get(), s_build, "video__failover-1"), 0);
  EXPECT_EQ(section_tag_outside_failover(s.get(), s_build, "video__failoverX"), 1);
  EXPECT_EQ(section_tag_outside_failover(s.get(), s_build, "video__main"), 1);
  EXPECT_EQ(section_tag_outside_failover(s.get(), s_build, ""), 1);
  s->failover_use_chain = true;
  EXPECT_EQ(section_tag_outside_failover(s.get(), s_build, "video__failover"), 1);
}

TEST_F(SectionUtilsTest, FailoverPredicates) {
  section_record_ptr s = section_named("f");
  section_build s_build;
  s_build.enabled = true;
  s->failover_enabled = true;
  s_build.failover_enabled = true;
  EXPECT_EQ(section_failover_uses_chain(s.get(), s_build), 1);  // failover_use_chain defaults on
  EXPECT_EQ(section_failover_target_configured(s.get()), 0);
  s->failover_proxy = std::string("trojan://p@b.example:443");
  EXPECT_EQ(section_failover_target_configured(s.get()), 1);
  s->failover_proxy_type = std::string("subscription");
  EXPECT_EQ(section_failover_is_subscription(s.get(), s_build), 1);
  s->failover_precheck_backup = true;
  EXPECT_EQ(section_failover_precheck_enabled(s.get(), s_build), 0);
  s->failover_proxy_type = std::string("fptn");
  EXPECT_EQ(section_failover_target_kind_valid(s.get()), 0);
  s->failover_fptn_access_token = array_of({"t"});
  EXPECT_EQ(section_failover_target_kind_valid(s.get()), 1);
  EXPECT_STREQ(section_fptn_token_at(s.get(), 1, 0), "t");
  EXPECT_EQ(section_fptn_token_at(s.get(), 1, 1), nullptr);
  s->failover_proxy_type = std::string("naive");
  EXPECT_EQ(section_failover_target_kind_valid(s.get()), 0);
  s->failover_type = std::string("vpn");
  EXPECT_EQ(section_failover_uses_chain(s.get(), s_build), 0);
  EXPECT_EQ(section_failover_target_kind_valid(s.get()), 0);
  s->failover_interface = std::string("wg1");
  EXPECT_EQ(section_failover_target_kind_valid(s.get()), 1);
  s_build.failover_runtime_disabled = true;
  EXPECT_EQ(section_failover_active(s.get(), s_build), 0);
}

TEST_F(SectionUtilsTest, ListTargets) {
  section_record_ptr s = section_named("l");
  s->community_lists = array_of({"youtube"});
  s->community_lists_invert = true;
  EXPECT_EQ(section_has_list_targets(s.get()), 0);
  s->user_subnets = array_of({"10.0.0.0/8"});
  EXPECT_EQ(section_has_list_targets(s.get()), 1);
  section_record_ptr r = section_named("r");
  r->has_domain_list_refs = true;
  EXPECT_EQ(section_has_list_targets(r.get()), 1);
}

TEST_F(SectionUtilsTest, PoolsAndOutboundTag) {
  section_record_ptr s = section_named("p");
  section_build s_build;
  s->proxy_config_type = std::string("xray");
  EXPECT_EQ(section_is_proxy_pool(s.get(), s_build), 0);
  s_build.parsed_proxies.push_back(proxy_config_new());
  s_build.parsed_proxies.push_back(proxy_config_new());
  EXPECT_EQ(section_is_proxy_pool(s.get(), s_build), 1);
  s_build.parsed_proxies[0]->type = PROXY_TYPE_NAIVE;
  EXPECT_EQ(section_is_naive(s.get(), s_build), 1);
  s->connection_type = SECTION_TYPE_VPN;
  EXPECT_EQ(section_is_proxy_pool(s.get(), s_build), 0);
  EXPECT_EQ(section_is_subscription_pool(s.get(), s_build), 1);

  section_record_ptr d = section_named("d");
  section_build d_build;
  EXPECT_EQ(section_get_outbound_tag(d.get(), d_build), nullptr);
  d_build.outbound_tag = std::string("d__section");
  EXPECT_STREQ(section_get_outbound_tag(d.get(), d_build), "d__section");
}

TEST_F(SectionUtilsTest, GeoipCidrsForceRealDestinations) {
  std::vector<section_record_ptr> v;
  v.push_back(section_named("a"));
  v.push_back(section_named("d"));
  auto c = config_of(std::move(v));
  c->sections[1]->dscp_enabled = true;
  apply_build build(*c);
  sections_force_disable_fakeip_for_geoip(c.get(), build);
  EXPECT_FALSE(build.sections[0].disable_fakeip);  // no CIDRs: nothing changes
  build.global.excluded_geoip_cidrs = array_of({"5.0.0.0/8"});
  sections_force_disable_fakeip_for_geoip(c.get(), build);
  EXPECT_TRUE(build.sections[0].disable_fakeip);
  EXPECT_EQ(text(build.sections[0].runtime_override_code), "geoip_force_disable_fakeip");
  EXPECT_FALSE(build.sections[1].disable_fakeip);
}

TEST_F(SectionUtilsTest, SelectiveIpv6Rules) {
  auto c = config_of({});
  section_record_ptr v6 = section_named("v6");
  section_build v6_build;
  v6->ipv6_enabled = true;
  section_record_ptr v4 = section_named("v4");
  apply_build build(*c);
  build.global.ipv6_effective = true;
  EXPECT_EQ(config_ipv6_selective_only(c.get(), build), 1);

  json_ptr rule = json_parse_strict(R"({"type":"logical","rules":[{"domain":["a"]}]})");
  section_add_ipv4_rule_version(rule.get(), c.get(), build, v4.get());
  EXPECT_EQ(json_to_text(rule.get()), R"({"type":"logical","rules":[{"domain":["a"]},{"ip_version":4}]})");
  json_ptr plain = json_parse_strict(R"({"domain":["a"]})");
  section_add_ipv4_rule_version(plain.get(), c.get(), build, v6.get());
  EXPECT_EQ(json_to_text(plain.get()), R"({"domain":["a"]})");
  section_add_ipv4_rule_version(plain.get(), c.get(), build, v4.get());
  EXPECT_EQ(json_to_text(plain.get()), R"({"domain":["a"],"ip_version":4})");

  c->dns_strategy = std::string("ipv4_only");
  json_ptr dns = json_parse_strict("{}");
  section_set_dns_strategy(dns.get(), c.get(), build, v6.get());
  EXPECT_EQ(json_to_text(dns.get()), R"({"strategy":"prefer_ipv4"})");
  json_ptr dns4 = json_parse_strict("{}");
  section_set_dns_strategy(dns4.get(), c.get(), build, v4.get());
  EXPECT_EQ(json_to_text(dns4.get()), "{}");
  // sing-box 1.14 and newer: query types instead of a strategy, for both kinds.
  c->singbox_at_least_1_14 = true;
  json_ptr dns6_new = json_parse_strict("{}");
  section_set_dns_strategy(dns6_new.get(), c.get(), build, v6.get());
  EXPECT_EQ(json_to_text(dns6_new.get()), R"({"query_type":["A","AAAA"]})");
  json_ptr dns4_new = json_parse_strict("{}");
  section_set_dns_strategy(dns4_new.get(), c.get(), build, v4.get());
  EXPECT_EQ(json_to_text(dns4_new.get()), R"({"query_type":["A"]})");
  c->singbox_at_least_1_14 = false;

  v6_build.enabled = true;
  v6_build.tproxy_port = 2155;
  EXPECT_EQ(section_tproxy_needs_ipv6(c.get(), v6.get(), v6_build), 1);
  v6->dscp_enabled = true;
  EXPECT_EQ(section_tproxy_needs_ipv6(c.get(), v6.get(), v6_build), 0);

  c->ipv6_enabled = true;
  EXPECT_EQ(config_ipv6_selective_only(c.get(), build), 0);
  EXPECT_EQ(section_ipv6_enabled(c.get(), v4.get()), 1);
}

TEST_F(SectionUtilsTest, TlsSpoofRouteOptions) {
  auto c = config_of({});
  section_record_ptr s = section_named("s");
  section_build s_build;
  s_build.enabled = true;
  s->tls_spoof = std::string("allowed.example");
  s->tls_spoof_method = std::string("wrong-checksum");
  json_ptr rule = json_parse_strict("{}");
  section_add_tls_spoof_options(rule.get(), c.get(), s.get(), s_build);
  EXPECT_EQ(json_to_text(rule.get()), "{}");  // older sing-box
  c->singbox_at_least_1_14 = true;
  section_add_tls_spoof_options(rule.get(), c.get(), s.get(), s_build);
  EXPECT_EQ(json_to_text(rule.get()), "{}");  // a 1.14 binary that does not decode it
  c->singbox_tls_spoof = true;
  section_add_tls_spoof_options(rule.get(), c.get(), s.get(), s_build);
  EXPECT_EQ(json_to_text(rule.get()), R"({"tls_spoof":"allowed.example","tls_spoof_method":"wrong-checksum"})");
  s->proxy_config_type = std::string("fptn");
  EXPECT_EQ(section_tls_spoof_applies(c.get(), s.get(), s_build), 0);
  s->failover_enabled = true;
  s_build.failover_enabled = true;
  EXPECT_EQ(section_tls_spoof_applies(c.get(), s.get(), s_build), 1);
  s_build.failover_runtime_disabled = true;
  EXPECT_EQ(section_tls_spoof_applies(c.get(), s.get(), s_build), 0);
}

}  // namespace
