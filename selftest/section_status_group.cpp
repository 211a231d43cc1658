// The section_status group: the applied settings the status document
// publishes per section and globally, and the URLTest proxy names. It works
// on the process-wide in-memory document, reset before and after; nothing
// is written to disk.
#include <string>
#include <vector>

#include "config/apply_build.h"
#include "config/status_cache.h"
#include "selftest/case_report.h"
#include "selftest/json_assertions.h"
#include "selftest/section_fixtures.h"
#include "selftest/section_status_group.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr const char *kTestingUrl = "http://probe.example.com/generate_204";
constexpr const char *kCustomSni = "sni.example.net";
constexpr const char *kConfiguredDomain = "excluded.example.com";
constexpr const char *kListUrl = "https://lists.example.com/excluded.lst";

struct status_fixture {
  std::vector<section_record_ptr> sections;
  config_record_ptr config = selftest_config_new();

  section_record *add(const char *name) {
    sections.push_back(selftest_section_new(name));
    return sections.back().get();
  }
};

void build_status_sections(status_fixture &f) {
  section_record *vpn = f.add("status-vpn");
  vpn->connection_type = SECTION_TYPE_VPN;
  vpn->interface = "wg-main";
  vpn->extra_vpn_interfaces_enabled = true;
  vpn->extra_vpn_interfaces = config_list{"wg-extra"};
  section_record *urltest = f.add("status-urltest");
  urltest->proxy_config_type = "urltest";
  urltest->urltest_extra_vpn_interfaces_enabled = true;
  urltest->urltest_extra_vpn_interfaces = config_list{"awg-urltest"};
  section_record *subscription = f.add("status-subscription");
  subscription->proxy_config_type = "subscription";
  subscription->subscription_extra_vpn_interfaces_enabled = true;
  subscription->subscription_extra_vpn_interfaces = config_list{"warp-subscription"};
  subscription->ipv6_enabled = true;
  section_record *xray = f.add("status-xray");
  xray->proxy_config_type = "xray";
  xray->urltest_testing_url = kTestingUrl;
  section_record *tt = f.add("status-trusttunnel");
  tt->proxy_config_type = "trusttunnel";
  tt->tt.tt_hostname = "tt.example.com";
  tt->tt.tt_custom_sni = kCustomSni;
  tt->tt.tt_has_ipv6 = true;
  tt->tt.tt_skip_verification = true;
  tt->tt.tt_anti_dpi = true;
  tt->tt.tt_tls_profile = "firefox";
  tt->tt.tt_client_random = "random-value";
  section_record *parental = f.add("status-parental");
  parental->connection_type = SECTION_TYPE_BLOCK;
  parental->parental_control = true;
  parental->weekdays = "mon wed fri";
  parental->source_ips = config_list{"192.0.2.10"};
  parental->source_macs = config_list{"00:11:22:33:44:55"};
  parental->log_blocked = true;
}

void build_status_config(status_fixture &f) {
  config_record &c = *f.config;
  c.sections.push_back(selftest_section_new("status-vpn"));
  c.sections.push_back(selftest_section_new("status-disabled-ipv6"));
  c.configured_excluded_domains = config_list{kConfiguredDomain};
  c.configured_excluded_ips = config_list{"198.51.100.0/24"};
  c.excluded_lists = config_list{kListUrl};
  c.global_exclude_mode = "nftset";
  // The record's marks start at zero like every other fixture field.
  c.tproxy_mark = 0;
}

bool string_is(json_object *doc, const char *section, const char *key, const char *expected) {
  const char *value = status_doc_get_string(doc, section, key);
  return value && std::string(value) == expected;
}

bool sections_ok(json_object *doc) {
  json_object *vpn = status_doc_section(doc, "status-vpn");
  json_object *hash = selftest_json_member(vpn, "applied_uci_hash");
  return hash && json_object_is_type(hash, json_type_int) &&
         status_cache_array_is_single(doc, "status-vpn", "applied_extra_vpn_interfaces", "wg-extra") &&
         status_cache_array_is_single(doc, "status-urltest", "applied_extra_vpn_interfaces", "awg-urltest") &&
         status_cache_array_is_single(doc, "status-subscription", "applied_extra_vpn_interfaces", "warp-subscription") &&
         status_cache_bool_equals(doc, "status-vpn", "applied_ipv6_enabled", false) &&
         status_cache_bool_equals(doc, "status-subscription", "applied_ipv6_enabled", true) &&
         string_is(doc, "status-trusttunnel", "applied_tt_custom_sni", kCustomSni) &&
         status_cache_bool_equals(doc, "status-trusttunnel", "applied_tt_has_ipv6", true) &&
         status_cache_bool_equals(doc, "status-trusttunnel", "applied_tt_skip_verification", true) &&
         status_cache_bool_equals(doc, "status-trusttunnel", "applied_tt_anti_dpi", true) &&
         string_is(doc, "status-trusttunnel", "applied_tt_client_random", "random-value") &&
         string_is(doc, "status-trusttunnel", "applied_tt_tls_profile", "firefox") &&
         string_is(doc, "status-xray", "applied_testing_url", kTestingUrl) &&
         string_is(doc, "status-parental", "applied_weekdays", "mon wed fri") &&
         status_cache_array_is_single(doc, "status-parental", "applied_source_ips", "192.0.2.10") &&
         status_cache_array_is_single(doc, "status-parental", "applied_source_macs", "00:11:22:33:44:55") &&
         status_cache_bool_equals(doc, "status-parental", "applied_log_blocked", true) &&
         status_cache_bool_equals(doc, "bootstrap-whitelist", "system_runtime", true);
}

bool globals_ok(json_object *doc) {
  json_object *g = status_doc_section(doc, "_globals");
  return selftest_json_member_absent(g, "domains") && selftest_json_member_absent(g, "ips") &&
         selftest_json_member_int_equals(g, "domains_count", 1) && selftest_json_member_int_equals(g, "ips_count", 1) &&
         status_cache_array_is_single(doc, "_globals", "configured_domains", kConfiguredDomain) &&
         status_cache_array_is_single(doc, "_globals", "configured_ips", "198.51.100.0/24") &&
         status_cache_array_is_single(doc, "_globals", "lists", kListUrl) &&
         string_is(doc, "_globals", "global_exclude_mode", "nftset") &&
         status_cache_bool_equals(doc, "_globals", "applied_proxy_router_traffic", false) &&
         selftest_json_member_int_equals(g, "applied_tproxy_mark", 0) &&
         string_is(doc, "_globals", "applied_desync_mark", "0x40000000");
}

bool applied_enabled_toggles(json_object *doc) {
  if (!status_cache_bool_equals(doc, "status-parental", "applied_enabled", false)) return false;
  status_cache_set_applied_enabled("status-parental", true);
  if (!status_cache_bool_equals(doc, "status-parental", "applied_enabled", true)) return false;
  status_cache_set_applied_enabled("status-parental", false);
  return status_cache_bool_equals(doc, "status-parental", "applied_enabled", false);
}

}  // namespace

// The applied-settings case: 0 when every check holds, -1 otherwise.
int selftest_section_status_body() {
  status_fixture f;
  build_status_sections(f);
  build_status_config(f);
  status_cache_reset();
  // The fixture's sections are not the configuration's: each is recorded with
  // a build of its own, as nothing was built for them.
  for (const section_record_ptr &s : f.sections) status_cache_record_applied_section(s.get(), section_build(), f.config.get(), 0);
  // The apply grew the global excludes beyond the user's own.
  apply_build build(*f.config);
  build.global.excluded_domains = config_list{"expanded.example.com"};
  build.global.excluded_ips = config_list{"192.0.2.0/24"};
  json_object *doc = status_cache_document();
  bool ok = doc && applied_enabled_toggles(doc);
  json_ptr tags = selftest_string_array({"bootstrap-whitelist__section"});
  status_cache_set_outbound_tags("bootstrap-whitelist", tags.get(), "bootstrap-whitelist__section",
                                 "bootstrap-whitelist__section");
  status_cache_record_globals(f.config.get(), build, nullptr);
  ok = ok && sections_ok(doc) && globals_ok(doc);
  status_cache_reset();
  return ok ? 0 : -1;
}

int selftests_section_status() {
  selftest_cases cases;
  status_cache_reset();
  cases.check(selftest_section_status_body() == 0, "Section status publishes applied diagnostic settings");
  status_cache_reset();
  json_object *doc = status_cache_document();
  if (!doc) {
    cases.fail("URLTest status names only surviving proxies");
    return cases.summary("section_status");
  }
  json_object *section = status_cache_section("kxs");
  json_object_object_add(section, "applied_display_name", json_object_new_string("VdsKa"));
  json_ptr names = selftest_string_array({"Marz (NotBad)", "Marz (dedikar)"});
  status_cache_set_urltest_names("kxs", names.get());
  if (!selftest_json_member_equals(section, "applied_display_name", "Marz (NotBad)") ||
      selftest_json_array_length(section, "applied_urltest_proxy_names") != 2)
    cases.fail("URLTest status names only surviving proxies");
  status_cache_reset();
  return cases.summary("section_status");
}
