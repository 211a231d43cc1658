// Section predicates, tags and runtime state writers (see section_utils.h).
#include "config/section_utils.h"

#include <cstring>

#include "core/logger.h"
#include "core/string_utils.h"

namespace {

constexpr const char *kModule = "section_utils";

bool is_dscp(const section_record *s) { return s->dscp_enabled; }

// What section_own_link and section_own_outbound_json give once refused.
const config_text kNotGiven;

}  // namespace

void text_append_reason(config_text &field, const char *reason, const char *separator) {
  if (!reason || !*reason) return;
  if (!field || field->empty()) {
    field = std::string(reason);
    return;
  }
  *field += separator;
  *field += reason;
}

void text_copy_nonempty(char *out, const char *source, size_t size) {
  if (!source || !*source) return;
  safe_strcpy(out, source, size);
}

bool text_is(const config_text &text, const char *literal) { return text && literal && *text == literal; }

bool text_set(const config_text &text) { return text && !text->empty(); }

const char *text_value(const config_text &text) { return text_set(text) ? text->c_str() : nullptr; }

void section_format_main_tag(const char *name, char *out, size_t size) {
  if (!out || size == 0) return;
  if (!name) name = "";
  safe_snprintf(out, size, "%s%s", name, *name ? "__main" : "");
}

void section_format_failover_tag(const char *name, char *out, size_t size) {
  if (!out || size == 0) return;
  if (!name) name = "";
  safe_snprintf(out, size, "%s%s", name, *name ? "__failover" : "");
}

void section_format_member_tag(const char *prefix, const char *name, char *out, size_t size) {
  if (!out || size == 0) return;
  if (size > SECTION_TAG_MAX) size = SECTION_TAG_MAX;
  out[0] = '\0';
  if (!prefix || !*prefix || !name || !*name) return;
  safe_snprintf(out, size, "%s-%s__section", prefix, name);
}

void section_format_dns_tag(const char *name, char *out, size_t size) {
  section_format_member_tag("dns", name, out, size);
}

int section_ipv6_enabled(const config_record *config, const section_record *section) {
  if (!config || !section) return 0;
  return config->ipv6_enabled || section->ipv6_enabled ? 1 : 0;
}

int config_ipv6_selective_only(const config_record *config, const apply_build &build) {
  return config && build.global.ipv6_effective && !config->ipv6_enabled ? 1 : 0;
}

int section_tproxy_needs_ipv6(const config_record *config, const section_record *section, const section_build &b) {
  if (!config || !section) return 0;
  return b.enabled && b.tproxy_port > 0 && !is_dscp(section) && section_ipv6_enabled(config, section)
             ? 1
             : 0;
}

int section_tls_spoof_applies(const config_record *config, const section_record *section, const section_build &b) {
  if (!config || !section) return 0;
  if (!config->singbox_tls_spoof || !text_set(section->tls_spoof)) return 0;
  return !text_is(section->proxy_config_type, "fptn") || section_failover_active(section, b) ? 1 : 0;
}

void section_add_tls_spoof_options(json_object *rule, const config_record *config, const section_record *section, const section_build &b) {
  if (!json_object_is_type(rule, json_type_object) || !section_tls_spoof_applies(config, section, b)) return;
  json_object_object_add(rule, "tls_spoof", json_object_new_string(section->tls_spoof->c_str()));
  const char *method = text_set(section->tls_spoof_method) ? section->tls_spoof_method->c_str() : "wrong-sequence";
  json_object_object_add(rule, "tls_spoof_method", json_object_new_string(method));
}

void section_add_ipv4_rule_version(json_object *rule, const config_record *config, const apply_build &build,
                                   const section_record *section) {
  if (!json_object_is_type(rule, json_type_object) || !config_ipv6_selective_only(config, build)) return;
  if (section_ipv6_enabled(config, section)) return;
  json_object *type = nullptr;
  json_object *rules = nullptr;
  if (json_object_object_get_ex(rule, "type", &type) && json_object_is_type(type, json_type_string) &&
      strcmp(json_object_get_string(type), "logical") == 0 && json_object_object_get_ex(rule, "rules", &rules) &&
      json_object_is_type(rules, json_type_array)) {
    json_object *v4 = json_object_new_object();
    json_object_object_add(v4, "ip_version", json_object_new_int(4));
    json_object_array_add(rules, v4);
    return;
  }
  json_object_object_add(rule, "ip_version", json_object_new_int(4));
}

void singbox_dns_rule_set_query_type(json_object *rule, bool with_aaaa) {
  if (!json_object_is_type(rule, json_type_object)) return;
  json_object *types = json_object_new_array();
  json_object_array_add(types, json_object_new_string("A"));
  if (with_aaaa) json_object_array_add(types, json_object_new_string("AAAA"));
  json_object_object_add(rule, "query_type", types);
}

void section_set_dns_strategy(json_object *dns, const config_record *config, const apply_build &build,
                              const section_record *section) {
  if (!json_object_is_type(dns, json_type_object) || !config_ipv6_selective_only(config, build)) return;
  bool with_ipv6 = section_ipv6_enabled(config, section) != 0;
  if (config->singbox_at_least_1_14) {
    singbox_dns_rule_set_query_type(dns, with_ipv6);
    return;
  }
  if (!with_ipv6) return;
  const char *strategy = config->dns_strategy ? config->dns_strategy->c_str() : "";
  if (!*strategy || strcmp(strategy, "ipv4_only") == 0) strategy = "prefer_ipv4";
  json_object_object_add(dns, "strategy", json_object_new_string(strategy));
}

int section_fptn_token_count(const section_record *section, int side) {
  if (!section) return 0;
  return static_cast<int>((side ? section->failover_fptn_access_token : section->fptn.fptn_access_token).size());
}

const char *section_fptn_token_at(const section_record *section, int side, int index) {
  if (!section || index < 0 || index >= section_fptn_token_count(section, side)) return nullptr;
  const config_list &tokens = side ? section->failover_fptn_access_token : section->fptn.fptn_access_token;
  return tokens[static_cast<size_t>(index)].c_str();
}

void section_mark_disabled(section_runtime_marks &marks, const char *reason) {
  if (!reason || !*reason) return;
  marks.runtime_disabled = true;
  text_append_reason(marks.runtime_disabled_reason, reason);
}

void section_disable_for_apply(section_build &build, const char *reason) {
  build.enabled = false;
  section_mark_disabled(build, reason);
}

void section_add_runtime_override(const section_record *section, section_runtime_marks &marks, const char *code,
                                  const char *message) {
  if (!section) return;
  bool has_code = code && *code;
  bool has_message = message && *message;
  if (!has_code && !has_message) return;
  marks.runtime_overridden = true;
  if (has_code) text_append_reason(marks.runtime_override_code, code, ";");
  if (has_message) text_append_reason(marks.runtime_override_reason, message);
}

const config_text &section_own_link(const section_record *section, const section_build &b) {
  return b.own_link_refused ? kNotGiven : section->proxy_string;
}

const config_text &section_own_outbound_json(const section_record *section, const section_build &b) {
  return b.own_outbound_json_refused ? kNotGiven : section->outbound_json;
}

int section_is_naive(const section_record *section, const section_build &b) {
  if (!section || b.parsed_proxies.empty() || !b.parsed_proxies[0]) return 0;
  return b.parsed_proxies[0]->type == PROXY_TYPE_NAIVE ? 1 : 0;
}

const char *section_get_outbound_tag(const section_record *section, const section_build &b) {
  if (!section || !text_set(b.outbound_tag)) return nullptr;
  return b.outbound_tag->c_str();
}

void sections_force_disable_fakeip_for_geoip(const config_record *config, apply_build &build) {
  if (!config || build.global.excluded_geoip_cidrs.empty()) return;
  logger_log(LOG_LEVEL_WARN, kModule,
             "engine.excluded_geoip CIDRs are loaded: forcing disable_fakeip=1 for all enabled sections for this "
             "apply");
  for (auto [s, b] : sections_with_builds(*config, build)) {
    if (!s || !b.enabled) continue;
    if (is_dscp(s)) {
      logger_log(LOG_LEVEL_INFO, kModule,
                 "Section %s: keeping DSCP mode for this apply (engine.excluded_geoip does not override DSCP "
                 "sections)",
                 s->uci_name.c_str());
      continue;
    }
    if (b.disable_fakeip) continue;
    b.disable_fakeip = true;
    section_add_runtime_override(s, b, "geoip_force_disable_fakeip", "disable_fakeip forced by engine.excluded_geoip");
    logger_log(LOG_LEVEL_WARN, kModule,
               "Section %s: disable_fakeip forced to 1 for this apply (engine.excluded_geoip requires real "
               "destination IPs)",
               s->uci_name.c_str());
  }
}

int section_is_subscription_pool(const section_record *section, const section_build &b) {
  if (!section) return 0;
  if (text_is(section->proxy_config_type, "subscription")) return 1;
  return text_is(section->proxy_config_type, "xray") && b.parsed_proxies.size() > 1 ? 1 : 0;
}

int section_is_proxy_pool(const section_record *section, const section_build &b) {
  return section && section->connection_type == SECTION_TYPE_PROXY && section_is_subscription_pool(section, b) ? 1 : 0;
}

int section_failover_active(const section_record *section, const section_build &b) {
  return section && b.enabled && b.failover_enabled && !b.failover_runtime_disabled ? 1 : 0;
}

namespace {
bool failover_type_is_vpn(const section_record *s) { return text_is(s->failover_type, "vpn"); }
bool failover_type_is_proxy(const section_record *s) {
  return !text_set(s->failover_type) || text_is(s->failover_type, "proxy");
}
const char *failover_proxy_type(const section_record *s) {
  return text_set(s->failover_proxy_type) ? s->failover_proxy_type->c_str() : "url";
}
}  // namespace

int section_failover_uses_chain(const section_record *section, const section_build &b) {
  return section_failover_active(section, b) && section->failover_use_chain && !failover_type_is_vpn(section) ? 1 : 0;
}

int section_failover_is_subscription(const section_record *section, const section_build &b) {
  if (!section || !b.failover_enabled || !failover_type_is_proxy(section)) return 0;
  return strcmp(failover_proxy_type(section), "subscription") == 0 ? 1 : 0;
}

int section_failover_precheck_enabled(const section_record *section, const section_build &b) {
  return section && section->failover_precheck_backup && !section_failover_is_subscription(section, b) ? 1 : 0;
}

int section_failover_target_kind_valid(const section_record *section) {
  if (!section) return 0;
  if (failover_type_is_vpn(section)) return text_set(section->failover_interface) ? 1 : 0;
  const char *type = failover_proxy_type(section);
  if (strcmp(type, "url") == 0 || strcmp(type, "subscription") == 0) return text_set(section->failover_proxy) ? 1 : 0;
  if (strcmp(type, "outbound") == 0 || strcmp(type, "xray") == 0)
    return text_set(section->failover_outbound_json) ? 1 : 0;
  if (strcmp(type, "fptn") == 0) return section_fptn_token_count(section, 1) >= 1 ? 1 : 0;
  return 0;
}

int section_failover_target_configured(const section_record *section) {
  return section && section->failover_enabled && section_failover_target_kind_valid(section) ? 1 : 0;
}

int section_tag_outside_failover(const section_record *section, const section_build &b, const char *tag) {
  if (!section || section->uci_name.empty() || !tag || !*tag) return 1;
  if (!section_failover_active(section, b) || section_failover_uses_chain(section, b)) return 1;
  char failover[SECTION_TAG_MAX + 16];
  section_format_failover_tag(section->uci_name.c_str(), failover, sizeof failover);
  size_t n = strlen(failover);
  if (strcmp(tag, failover) == 0) return 0;
  if (strncmp(tag, failover, n) == 0 && tag[n] == '-') return 0;
  return 1;
}

int section_has_list_targets(const section_record *section) {
  if (!section) return 0;
  if (!section->community_lists.empty() && !section->community_lists_invert) return 1;
  if (!section->user_domains.empty() || text_set(section->user_domains_text) ||
      !section->user_subnets.empty() || text_set(section->user_subnets_text) ||
      !section->user_domain_lists.empty() || !section->user_subnet_lists.empty() ||
      !section->user_lists.empty() || section->has_domain_list_refs)
    return 1;
  return 0;
}
