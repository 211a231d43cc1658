// DNS rules for list rule sets (see list_dns_rules.h).
#include "singbox/list_dns_rules.h"

#include <cctype>
#include <cstring>
#include <string>

#include "config/config_record.h"
#include "config/section_utils.h"
#include "core/logger.h"
#include "core/validators.h"
#include "engine/runtime_probes.h"
#include "platform/json_ptr.h"
#include "singbox/singbox_dns.h"

namespace {

constexpr const char *kModule = "lists_singbox";
constexpr const char *kFakeipDnsTag = "dns-fakeip";

bool nonempty_array(json_object *a) {
  return a && json_object_is_type(a, json_type_array) && json_object_array_length(a) > 0;
}

json_object *copy_array(json_object *a) {
  json_object *out = nullptr;
  json_object_deep_copy(a, &out, nullptr);
  return out;
}

json_ptr deep_copy(json_object *o) {
  json_object *out = nullptr;
  if (json_object_deep_copy(o, &out, nullptr) != 0) return nullptr;
  return json_ptr(out);
}

// Takes the rule; adds nothing without a server tag or tags. One rule over
// every set on older engines; split by list content on 1.14 engines.
void add_rule_set_rules(singbox_config *doc, const config_record *config, json_ptr rule, json_object *all_tags,
                        json_object *domain_tags, json_object *response_tags, const char *evaluate_server,
                        const char *server) {
  if (!doc || !rule || !server || !*server || !nonempty_array(all_tags)) return;
  // Response matching needs the "evaluate" action, which only some builds
  // decode; elsewhere the older single rule over every set stands.
  if (!config || !config->singbox_at_least_1_14 || singbox_runtime_accepts(SINGBOX_MEMBER_DNS_EVALUATE) != 1) {
    json_object_object_add(rule.get(), "rule_set", copy_array(all_tags));
    sing_box_cm_add_dns_route_rule(doc, std::move(rule), server);
    return;
  }
  if (nonempty_array(domain_tags)) {
    json_ptr copy = deep_copy(rule.get());
    if (copy) {
      json_object_object_add(copy.get(), "rule_set", copy_array(domain_tags));
      sing_box_cm_add_dns_route_rule(doc, std::move(copy), server);
    }
  }
  if (nonempty_array(response_tags)) {
    json_ptr evaluate = deep_copy(rule.get());
    json_ptr match = deep_copy(rule.get());
    if (evaluate && match) {
      json_object_object_del(evaluate.get(), "rewrite_ttl");
      const char *eval_server = evaluate_server && *evaluate_server ? evaluate_server : server;
      if (sing_box_cm_add_dns_rule_with_action(doc, std::move(evaluate), "evaluate", eval_server) == 0)
        logger_log(LOG_LEVEL_DEBUG, "sing_box_dns", "Added DNS evaluate rule -> server=%s", eval_server);
      json_object_object_add(match.get(), "match_response", json_object_new_boolean(1));
      json_object_object_add(match.get(), "rule_set", copy_array(response_tags));
      sing_box_cm_add_dns_rule_with_action(doc, std::move(match), "route", server);
    }
  }
}

bool fakeip_aaaa_allowed(const config_record *config, const apply_build &build, const section_record *section) {
  if (!config || !build.global.ipv6_effective) return true;
  return section_ipv6_enabled(config, section) != 0;
}

// The section's list_source_ips, unless FakeIP is off for it in this build.
void add_source_ips(json_object *rule, const section_record *section, const section_build &b) {
  if (!rule || !section || b.disable_fakeip) return;
  json_object *existing = nullptr;
  if (json_object_object_get_ex(rule, "source_ip_cidr", &existing) && nonempty_array(existing)) return;
  if (section->list_source_ips.empty()) return;
  json_object *out = json_object_new_array();
  for (const auto &ip : section->list_source_ips) {
    std::string cidr = list_dns_rules_checked_cidr(ip.c_str());
    if (!cidr.empty()) json_object_array_add(out, json_object_new_string(cidr.c_str()));
  }
  if (json_object_array_length(out) > 0)
    json_object_object_add(rule, "source_ip_cidr", out);
  else
    json_object_put(out);
}

}  // namespace

std::string list_dns_rules_checked_cidr(const char *entry) {
  if (!entry || !*entry || !lists_is_valid_ip_or_cidr(entry)) return {};
  std::string out = entry;
  if (!std::strchr(entry, '/')) out += std::strchr(entry, ':') ? "/128" : "/32";
  return out.size() > 63 ? std::string() : out;
}

bool list_dns_rules_has_fully_routed_ips(const config_record *config, const apply_build &build) {
  if (!config) return false;
  for (auto [s, sb] : sections_with_builds(*config, build))
    if (s && sb.enabled && !sb.fully_routed_ips.empty()) return true;
  return false;
}

json_object *list_dns_rules_collect_fully_routed_cidrs(
    const config_record *config, const apply_build &build,
    function_ref<bool(const section_record &, const section_build &)> take) {
  json_object *out = json_object_new_array();
  if (!config) return out;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!s || !sb.enabled || (take && !take(*s, sb))) continue;
    for (const auto &listed : sb.fully_routed_ips) {
      const char *entry = listed.c_str();
      if (!*entry) continue;
      // Only checked addresses and ranges reach the engine.
      std::string cidr = list_dns_rules_checked_cidr(entry);
      if (cidr.empty()) {
        logger_log(LOG_LEVEL_WARN, "lists_loader", "Skipping non-IP in fully_routed_ips: %.64s", entry);
        continue;
      }
      json_object_array_add(out, json_object_new_string(cidr.c_str()));
    }
  }
  return out;
}

void list_dns_rules_add_nofakeip(singbox_config *doc, const section_record *section, const section_build &b,
                                 const config_record *config, const apply_build &build, const char *resolver,
                                 json_object *all_tags, json_object *domain_tags, json_object *response_tags,
                                 bool with_ttl, const char *label) {
  if (!doc || !section || !resolver || !*resolver || !nonempty_array(all_tags)) return;
  json_ptr rule(json_object_new_object());
  if (with_ttl) json_object_object_add(rule.get(), "rewrite_ttl", json_object_new_int(section->dns.dns_rewrite_ttl));
  add_source_ips(rule.get(), section, b);
  section_set_dns_strategy(rule.get(), config, build, section);
  add_rule_set_rules(doc, config, std::move(rule), all_tags, domain_tags, response_tags, resolver, resolver);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: %s DNS rule -> %s (FakeIP disabled)", section->uci_name.c_str(),
             label ? label : "list", resolver);
}

void list_dns_rules_add_fakeip(singbox_config *doc, const config_record *config, const apply_build &build,
                               const section_record *section, const section_build &b, json_object *all_tags,
                               json_object *domain_tags, json_object *response_tags, const char *evaluate_server) {
  if (!doc || !section) return;
  const char *main_tag = singbox_dns_main_server_tag(config);
  if (list_dns_rules_has_fully_routed_ips(config, build)) {
    json_ptr fr(json_object_new_object());
    json_object_object_add(fr.get(), "source_ip_cidr", list_dns_rules_collect_fully_routed_cidrs(config, build));
    section_set_dns_strategy(fr.get(), config, build, section);
    add_rule_set_rules(doc, config, std::move(fr), all_tags, domain_tags, response_tags, main_tag, main_tag);
    logger_log(LOG_LEVEL_INFO, kModule, "Section %s: FR DNS rule (source_ip_cidr + rule_set) -> dns-main",
               section->uci_name.c_str());
  }
  json_ptr rule(json_object_new_object());
  json_object_object_add(rule.get(), "rewrite_ttl", json_object_new_int(section->dns.dns_rewrite_ttl));
  add_source_ips(rule.get(), section, b);
  bool aaaa = fakeip_aaaa_allowed(config, build, section);
  if ((config && config->fakeip_query_type_filter) || !config || !build.global.ipv6_effective || !aaaa)
    singbox_dns_rule_set_query_type(rule.get(), aaaa);
  section_set_dns_strategy(rule.get(), config, build, section);
  add_rule_set_rules(doc, config, std::move(rule), all_tags, domain_tags, response_tags,
                     evaluate_server && *evaluate_server ? evaluate_server : main_tag, kFakeipDnsTag);
}
