// The selective IPv6 and sing-box 1.14 list DNS groups: a configuration in
// which only some sections ask for IPv6, and a section's domain and mixed
// lists, built into a sing-box document by the real DNS generator and read
// back from its DNS block.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/apply_build.h"
#include "config/section_utils.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "engine/runtime_probes.h"
#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "selftest/case_report.h"
#include "selftest/json_assertions.h"
#include "selftest/section_fixtures.h"
#include "selftest/selftest_groups.h"
#include "singbox/section_list_loaders.h"
#include "singbox/singbox_dns.h"
#include "singbox/singbox_dns_rules.h"

namespace {

constexpr const char *kFixtureDns = "77.88.8.8";
constexpr uint32_t kIpv4SectionTproxyPort = 2201;
constexpr uint32_t kCatchAllTproxyPort = 2202;

struct ipv6_fixture {
  config_record_ptr config = selftest_config_new();
  apply_build results;
  section_record *ipv4 = nullptr;
  section_record *catch_all = nullptr;
  std::string catch_all_dns_tag;
};

// The two sections of both selective IPv6 groups: one IPv4-only section and
// an IPv6 catch-all, both without FakeIP.
void ipv6_fixture_build(ipv6_fixture &f, const char *strategy, bool v114, bool tproxy_ports) {
  config_record &c = *f.config;
  c.singbox_at_least_1_14 = v114;
  c.dns.dns_type = "udp";
  c.dns.dns_server = kFixtureDns;
  c.dns_strategy = strategy;
  c.dns.bootstrap_dns_type = "udp";
  c.dns.bootstrap_dns_server = kFixtureDns;
  c.ipv6_enabled = false;
  section_record_ptr ipv4 = selftest_section_new("ipv4-section", "IPv4 section");
  ipv4->disable_fakeip = true;
  section_record_ptr all = selftest_section_new("ipv6-catch-all", "IPv6 catch-all");
  all->disable_fakeip = true;
  all->ipv6_enabled = true;
  all->catch_all = true;
  f.ipv4 = ipv4.get();
  f.catch_all = all.get();
  c.sections.push_back(std::move(ipv4));
  c.sections.push_back(std::move(all));
  f.results = apply_build(c);
  if (tproxy_ports) {
    f.results.sections[0].tproxy_port = kIpv4SectionTproxyPort;
    f.results.sections[1].tproxy_port = kCatchAllTproxyPort;
  }
  f.catch_all_dns_tag = selftest_section_dns_tag(f.catch_all->uci_name.c_str());
}

// The document with the catch-all's DNS servers (no FakeIP for it) and the
// closing rules, or none when the servers cannot be built.
json_ptr ipv6_fixture_document(ipv6_fixture &f) {
  json_ptr doc = sing_box_config_init();
  if (!doc || singbox_dns_add_servers(doc.get(), f.config.get(), f.results, f.catch_all, true) != 1) return nullptr;
  singbox_dns_add_terminal_rules(doc.get(), f.config.get(), f.results, false);
  return doc;
}

bool query_type_has_a_and_aaaa(json_object *rule) {
  json_object *types = selftest_json_member(rule, "query_type");
  return selftest_json_has_string(types, "A") && selftest_json_has_string(types, "AAAA");
}

bool is_catch_all_route(json_object *rule, const std::string &tag) {
  return selftest_json_member_equals(rule, "action", "route") &&
         selftest_json_member_equals(rule, "server", tag.c_str()) && query_type_has_a_and_aaaa(rule);
}

}  // namespace

int selftests_section_ipv6_integration() {
  selftest_cases cases;
  ipv6_fixture f;
  ipv6_fixture_build(f, "ipv6_only", false, true);
  json_ptr doc = ipv6_fixture_document(f);
  if (!doc) {
    cases.fail("selective IPv6 integration builds DNS config");
    return cases.summary("section_ipv6_integration");
  }
  json_object *rules = selftest_doc_dns(doc.get(), "rules");
  int count = rules && json_object_is_type(rules, json_type_array) ? static_cast<int>(json_object_array_length(rules))
                                                                    : 0;
  if (!selftest_json_member_equals(selftest_json_member(doc.get(), "dns"), "strategy", "ipv4_only") || count == 0) {
    cases.fail("selective IPv6 keeps the global DNS path IPv4-only");
  } else {
    json_object *last = json_object_array_get_idx(rules, count - 1);
    cases.check(is_catch_all_route(last, f.catch_all_dns_tag) &&
                    selftest_json_member_equals(last, "strategy", "ipv6_only"),
                "selective IPv6 catch-all applies its DNS strategy to A and AAAA");
  }
  cases.check(!section_tproxy_needs_ipv6(f.config.get(), f.ipv4, f.results.sections[0]) && section_tproxy_needs_ipv6(f.config.get(), f.catch_all, f.results.sections[1]),
              "selective IPv6 policy routing is limited to selected sections");
  f.config->ipv6_enabled = true;
  f.results.global.ipv6_effective = true;
  cases.check(section_tproxy_needs_ipv6(f.config.get(), f.ipv4, f.results.sections[0]), "global IPv6 still enables policy routing for every section");
  return cases.summary("section_ipv6_integration");
}

int selftests_section_ipv6_1_14() {
  constexpr const char *kLabel = "section_ipv6_1_14_integration";
  selftest_cases cases;
  ipv6_fixture f;
  ipv6_fixture_build(f, "ipv4_only", true, false);
  json_ptr doc = ipv6_fixture_document(f);
  if (!doc) {
    cases.fail("sing-box 1.14 selective IPv6 uses the main DNS generator");
    return cases.summary(kLabel);
  }
  json_object *dns = selftest_json_member(doc.get(), "dns");
  json_object *rules = selftest_json_member(dns, "rules");
  if (!selftest_json_member_equals(dns, "strategy", "prefer_ipv4") || !selftest_json_member_absent(dns, "independent_cache") ||
      !rules) {
    cases.fail("sing-box 1.14 selective IPv6 emits a compatible DNS root");
    return cases.summary(kLabel);
  }
  // sing-box 1.14 rejects a per-rule strategy: such a rule fails the group
  // even when every expected rule is there.
  bool per_rule_strategy = false, routed = false, terminated = false;
  size_t n = json_object_is_type(rules, json_type_array) ? json_object_array_length(rules) : 0;
  for (size_t i = 0; i < n; ++i) {
    json_object *rule = json_object_array_get_idx(rules, i);
    if (selftest_json_member(rule, "strategy")) {
      per_rule_strategy = true;
      break;
    }
    routed = routed || is_catch_all_route(rule, f.catch_all_dns_tag);
    terminated = terminated || (selftest_json_member_equals(rule, "action", "predefined") &&
                                selftest_json_member_equals(rule, "query_type", "AAAA") &&
                                selftest_json_member_absent(rule, "server"));
  }
  cases.tally(!per_rule_strategy);
  if (!routed || !terminated)
    cases.fail("sing-box 1.14 selective IPv6 routes A/AAAA and terminates unmatched AAAA");
  else if (!per_rule_strategy)
    cases.check(true, "sing-box 1.14 selective IPv6 uses production DNS generation");
  return cases.summary(kLabel);
}

namespace {

constexpr const char *kDomainFixture =
    "{\"version\":1,\"rules\":[{\"domain_suffix\":[\"lists-domain.example.test\"]}]}\n";
constexpr const char *kMixedFixture =
    "{\"version\":1,\"rules\":[{\"domain_suffix\":[\"lists-mixed.example.test\"]},"
    "{\"ip_cidr\":[\"203.0.113.0/24\"]}]}\n";
constexpr uint32_t kListsRewriteTtl = 60;

struct list_dns_case {
  const char *section;
  bool disable_fakeip;
  const char *expected_server;  // none: the section's own DNS tag
  const char *label_word;
};

constexpr list_dns_case kListDnsCases[] = {
    {"dns-1-14-fakeip", false, "dns-fakeip", "FakeIP"},
    {"dns-1-14-real", true, nullptr, "disable_fakeip"},
};

// What the scan of dns.rules found for one case.
struct list_dns_scan {
  bool per_rule_strategy = false;
  bool domain_route = false, mixed_route = false, mixed_response = false, evaluate = false;
  int response_index = -1, evaluate_index = -1;

  // With response matching the mixed list is answered by name and, after an
  // evaluate rule, by answer; an engine without the evaluate action gets
  // the older single rule per list and nothing else.
  bool passed(bool response_matching) const {
    if (per_rule_strategy || !domain_route || !mixed_route) return false;
    if (!response_matching) return !mixed_response && !evaluate;
    return mixed_response && evaluate && evaluate_index >= 0 && evaluate_index < response_index;
  }
};

list_dns_scan scan_list_dns_rules(json_object *rules, const std::string &server, const std::string &dns_tag,
                                  const std::string &domain_tag, const std::string &mixed_tag) {
  list_dns_scan scan;
  size_t n = json_object_is_type(rules, json_type_array) ? json_object_array_length(rules) : 0;
  for (size_t j = 0; j < n; ++j) {
    json_object *rule = json_object_array_get_idx(rules, j);
    if (selftest_json_member(rule, "strategy")) {
      scan.per_rule_strategy = true;
      break;
    }
    json_object *sets = selftest_json_member(rule, "rule_set");
    bool by_response = selftest_json_member_bool_equals(rule, "match_response", true);
    if (selftest_json_member_equals(rule, "action", "route") &&
        selftest_json_member_equals(rule, "server", server.c_str())) {
      if (!by_response && selftest_json_has_string(sets, domain_tag.c_str())) scan.domain_route = true;
      if (!by_response && selftest_json_has_string(sets, mixed_tag.c_str())) scan.mixed_route = true;
      if (by_response && selftest_json_has_string(sets, mixed_tag.c_str())) {
        scan.mixed_response = true;
        scan.response_index = static_cast<int>(j);
      }
    } else if (selftest_json_member_equals(rule, "action", "evaluate") &&
               selftest_json_member_equals(rule, "server", dns_tag.c_str())) {
      scan.evaluate = true;
      scan.evaluate_index = static_cast<int>(j);
    }
  }
  return scan;
}

bool run_list_dns_case(const list_dns_case &row, const std::string &domain_path, const std::string &mixed_path,
                       std::string &seen) {
  section_record_ptr section = selftest_section_new(row.section);
  section->dns.dns_rewrite_ttl = kListsRewriteTtl;
  section->disable_fakeip = row.disable_fakeip;
  section->user_domain_lists = config_list{domain_path};
  section->user_lists = config_list{mixed_path};
  config_record_ptr config = selftest_config_new();
  config->singbox_at_least_1_14 = true;
  config->dns.dns_rewrite_ttl = kListsRewriteTtl;
  const apply_build build(*config);
  section_build section_b;
  section_build_start(section_b, *section);
  json_ptr doc = sing_box_config_init();
  if (!doc) return false;

  const std::string dns_tag = selftest_section_dns_tag(row.section);
  const std::string domain_tag = build_list_tag("local", row.section, domain_path.c_str());
  const std::string mixed_tag = build_list_tag("local-mixed", row.section, mixed_path.c_str());
  const std::string server = row.expected_server ? row.expected_server : dns_tag;

  sing_box_cm_configure_dns_full(doc.get(), "dns-main", "prefer_ipv4", false, true, true, false);
  int index = sing_box_cm_add_route_rule(doc.get(), json_ptr(json_object_new_object()), "test__section");
  bool built = index >= 0 &&
               section_load_domain_lists(doc.get(), section.get(), section_b, index, dns_tag.c_str(), nullptr, config.get(), build) == 0 &&
               section_load_user_lists(doc.get(), section.get(), section_b, index, dns_tag.c_str(), config.get(), build) == 0;
  json_object *rules = selftest_doc_dns(doc.get(), "rules");
  seen = rules ? json_object_to_json_string_ext(rules, JSON_C_TO_STRING_PLAIN) : "(none)";
  bool passed = built && rules &&
                scan_list_dns_rules(rules, server, dns_tag, domain_tag, mixed_tag)
                    .passed(singbox_runtime_accepts(SINGBOX_MEMBER_DNS_EVALUATE) == 1);
  // The checked copies of the two lists, written under their tags.
  unlink(lists_ruleset_file(domain_tag, ".json").c_str());
  unlink(lists_ruleset_file(mixed_tag, ".json").c_str());
  return passed;
}

}  // namespace

int selftests_singbox_dns_1_14_lists() {
  selftest_cases cases;
  std::string scratch = env_path("/tmp") + "/kestrelix-dns-1-14-selftest.XXXXXX";
  if (!mkdtemp(scratch.data())) {
    cases.fail("sing-box 1.14 DNS list fixtures are writable");
    return cases.summary("singbox_dns_1_14_lists");
  }
  const std::string domain_path = scratch + "/kestrelix-dns-1-14-domain-selftest.json";
  const std::string mixed_path = scratch + "/kestrelix-dns-1-14-mixed-selftest.json";
  if (file_write_all(domain_path.c_str(), kDomainFixture) != 0 || file_write_all(mixed_path.c_str(), kMixedFixture) != 0) {
    cases.fail("sing-box 1.14 DNS list fixtures are writable");
  } else {
    for (const list_dns_case &row : kListDnsCases) {
      std::string seen;
      if (!cases.check(run_list_dns_case(row, domain_path, mixed_path, seen),
                       "sing-box 1.14 production list DNS split (%s)", row.label_word))
        cases.detail("dns.rules=%s", seen.c_str());
    }
  }
  fs_remove_tree(scratch.c_str());
  return cases.summary("singbox_dns_1_14_lists");
}
