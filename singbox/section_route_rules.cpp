// Route-rule helpers shared by the per-section build.
#include "singbox/section_route_rules.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/logger.h"
#include "core/validators.h"

namespace {

constexpr const char *kSections = "singbox_sections";
constexpr const char *kPositiveMatchers[] = {"rule_set", "domain_suffix", "domain",        "domain_regex",
                                             "domain_keyword", "ip_cidr", "source_ip_cidr"};

bool has_positive_matcher(json_object *rule) {
  if (!rule || !json_object_is_type(rule, json_type_object)) return false;
  for (const char *key : kPositiveMatchers)
    if (json_object_object_get_ex(rule, key, nullptr)) return true;
  return false;
}

bool rule_inverted(json_object *rule) {
  json_object *invert = nullptr;
  return json_object_object_get_ex(rule, "invert", &invert) && json_object_get_boolean(invert);
}

bool rule_matches_something(json_object *rule) {
  json_object *type = nullptr;
  json_object *subs = nullptr;
  if (json_object_object_get_ex(rule, "type", &type) && json_object_is_type(type, json_type_string) &&
      strcmp(json_object_get_string(type), "logical") == 0 && json_object_object_get_ex(rule, "rules", &subs) &&
      json_object_is_type(subs, json_type_array)) {
    size_t n = json_object_array_length(subs);
    for (size_t i = 0; i < n; i++) {
      json_object *sub = json_object_array_get_idx(subs, i);
      if (!rule_inverted(sub) && has_positive_matcher(sub)) return true;
    }
    return false;
  }
  return has_positive_matcher(rule);
}

// Deletes the rule at the index of route.rules; false when there is none.
bool delete_route_rule(singbox_config *config, int index) {
  if (!sing_box_cm_get_route_rule(config, index)) return false;
  json_object *route = nullptr;
  json_object *rules = nullptr;
  json_object_object_get_ex(config, "route", &route);
  json_object_object_get_ex(route, "rules", &rules);
  return json_object_array_del_idx(rules, static_cast<size_t>(index), 1) == 0;
}

}  // namespace

void singbox_sections_drop_rule_without_matchers(singbox_config *config, int index, const char *section_name) {
  json_object *rule = sing_box_cm_get_route_rule(config, index);
  if (!rule || rule_matches_something(rule)) return;
  if (delete_route_rule(config, index))
    logger_log(LOG_LEVEL_WARN, kSections, "Section %s: route rule removed (no positive matchers loaded)",
               section_name ? section_name : "(unknown)");
}

void singbox_sections_remove_route_rule(singbox_config *config, int index, const char *section_name,
                                        const char *reason) {
  if (!delete_route_rule(config, index)) return;
  logger_log(LOG_LEVEL_WARN, kSections, "Section %s: route rule removed (%s)",
             section_name ? section_name : "(unknown)", reason ? reason : "");
}

void singbox_sections_apply_desync_mark(json_object *outbound, const section_record *section,
                                        const char *desync_mark) {
  if (!outbound || !section || sing_box_str_empty(desync_mark) || !section->desync_bypass) return;
  long long mark = strtoll(desync_mark, nullptr, 0);
  json_object_object_del(outbound, "routing_mark");
  json_object_object_add(outbound, "routing_mark", json_object_new_int64(mark));
}

int singbox_sections_add_outbound_with_mark(singbox_config *config, json_ptr outbound, const section_record *section,
                                            const char *desync_mark) {
  singbox_sections_apply_desync_mark(outbound.get(), section, desync_mark);
  return sing_box_cm_add_raw_outbound(config, std::move(outbound));
}

void singbox_sections_add_global_exclude_subrule(json_object *rules, const config_record *config,
                                                 const apply_build &build) {
  if (!rules || !config || !json_object_is_type(rules, json_type_array)) return;
  bool domains = !build.global.excluded_domains.empty();
  bool ips = !build.global.excluded_ips.empty();
  if (!domains && !ips) return;
  json_object *sets = json_object_new_array();
  if (domains) json_object_array_add(sets, json_object_new_string("global-exclude-domains"));
  if (ips) json_object_array_add(sets, json_object_new_string("global-exclude-ips"));
  json_object *sub = json_object_new_object();
  json_object_object_add(sub, "rule_set", sets);
  json_object_object_add(sub, "invert", json_object_new_boolean(1));
  json_object_array_add(rules, sub);
}

void singbox_tls_apply_fragment_options(json_object *tls, const config_record *config) {
  if (!tls || !config || !json_object_is_type(tls, json_type_object)) return;
  if (config->tls_fragment) {
    json_object_object_add(tls, "fragment", json_object_new_boolean(1));
    const std::string delay = config->tls_fragment_fallback_delay.value_or("500ms");
    if (!delay.empty())
      json_object_object_add(tls, "fragment_fallback_delay", json_object_new_string(delay.c_str()));
  }
  if (config->tls_record_fragment) json_object_object_add(tls, "record_fragment", json_object_new_boolean(1));
}

void singbox_routing_add_inbound_cidr_rule(singbox_config *config, const char *inbound_tag,
                                           const char *second_inbound_tag, const config_list &addresses,
                                           const char *key) {
  if (!config || sing_box_str_empty(inbound_tag) || sing_box_str_empty(key)) return;
  json_ptr cidrs(json_object_new_array());
  for (std::string entry : addresses) {
    if (entry.empty()) continue;
    if (entry.find('/') == std::string::npos) entry += entry.find(':') != std::string::npos ? "/128" : "/32";
    if (entry.size() > 63) continue;
    json_object_array_add(cidrs.get(), json_object_new_string(entry.c_str()));
  }
  if (json_object_array_length(cidrs.get()) == 0) return;
  json_ptr rule(json_object_new_object());
  json_object *inbounds = json_object_new_array();
  json_object_array_add(inbounds, json_object_new_string(inbound_tag));
  if (!sing_box_str_empty(second_inbound_tag)) json_object_array_add(inbounds, json_object_new_string(second_inbound_tag));
  json_object_object_add(rule.get(), "inbound", inbounds);
  json_object_object_add(rule.get(), key, cidrs.release());
  sing_box_cm_add_route_rule(config, std::move(rule), SING_BOX_DIRECT_OUT_TAG);
}

void singbox_sections_attach_list_source_ips(singbox_config *config, int index, const section_record *section,
                                             const section_build &b, bool to_inverted) {
  if (!section || b.disable_fakeip) return;
  json_object *rule = sing_box_cm_get_route_rule(config, index);
  if (!rule) return;
  json_object *target = rule;
  json_object *type = nullptr;
  json_object *subs = nullptr;
  if (json_object_object_get_ex(rule, "type", &type) && std::strcmp(json_object_get_string(type), "logical") == 0) {
    target = nullptr;
    if (json_object_object_get_ex(rule, "rules", &subs) && json_object_is_type(subs, json_type_array)) {
      for (size_t i = 0; i < json_object_array_length(subs) && !target; ++i) {
        json_object *sub = json_object_array_get_idx(subs, i);
        json_object *invert = nullptr;
        bool inverted = json_object_is_type(sub, json_type_object) && json_object_object_get_ex(sub, "invert", &invert) &&
                        json_object_get_boolean(invert);
        bool has_rule_set = false;
        json_object *sets = nullptr;
        if (inverted && json_object_object_get_ex(sub, "rule_set", &sets) && json_object_is_type(sets, json_type_array))
          has_rule_set = true;
        if (to_inverted ? (inverted && has_rule_set) : !inverted) target = sub;
      }
    }
    if (!target) return;
  }
  json_object *existing = nullptr;
  if (json_object_object_get_ex(target, "source_ip_cidr", &existing) && json_object_is_type(existing, json_type_array) &&
      json_object_array_length(existing) > 0)
    return;
  if (section->list_source_ips.empty()) return;
  json_ptr cidrs(json_object_new_array());
  for (const auto &source : section->list_source_ips) {
    const char *entry = source.c_str();
    if (!*entry) continue;
    if (!lists_is_valid_ip_or_cidr(entry)) {
      logger_log(LOG_LEVEL_WARN, kSections, "Section %s: skipping invalid list_source_ips value: %.64s",
                 section->uci_name.c_str(), entry);
      continue;
    }
    std::string cidr = entry;
    if (cidr.find('/') == std::string::npos) cidr += cidr.find(':') != std::string::npos ? "/128" : "/32";
    json_object_array_add(cidrs.get(), json_object_new_string(cidr.c_str()));
  }
  if (json_object_array_length(cidrs.get()) == 0) return;
  json_object_object_add(target, "source_ip_cidr", cidrs.release());
  logger_log(LOG_LEVEL_INFO, kSections, "Section %s: attached list_source_ips to route rule idx=%d%s",
             section->uci_name.c_str(), index, to_inverted ? " (invert)" : "");
}

int singbox_sections_has_rule_set(singbox_config *config, const char *tag) {
  json_object *route = nullptr, *sets = nullptr;
  if (!config || !tag || !json_object_object_get_ex(config, "route", &route) ||
      !json_object_object_get_ex(route, "rule_set", &sets) || !json_object_is_type(sets, json_type_array))
    return 0;
  for (size_t i = 0; i < json_object_array_length(sets); ++i) {
    json_object *t = nullptr;
    if (json_object_object_get_ex(json_object_array_get_idx(sets, i), "tag", &t) &&
        json_object_is_type(t, json_type_string) && strcmp(json_object_get_string(t), tag) == 0)
      return 1;
  }
  return 0;
}

void singbox_sections_set_intercept_inbounds(json_object *rule, const config_record *config, const apply_build &build) {
  if (!json_object_is_type(rule, json_type_object)) return;
  bool v6 = config && build.global.ipv6_effective;
  const size_t extra = config ? config->custom_inbound_tags.size() : 0;
  if (!v6 && extra == 0) {
    json_object_object_add(rule, "inbound", json_object_new_string("tproxy-in"));
    return;
  }
  json_object *list = json_object_new_array();
  json_object_array_add(list, json_object_new_string("tproxy-in"));
  if (v6) json_object_array_add(list, json_object_new_string("tproxy-in6"));
  for (size_t i = 0; i < extra; ++i)
    json_object_array_add(list, json_object_new_string(config->custom_inbound_tags[i].c_str()));
  json_object_object_add(rule, "inbound", list);
}

json_ptr singbox_intercept_rule(const config_record *config, const apply_build &build) {
  json_ptr rule(json_object_new_object());
  singbox_sections_set_intercept_inbounds(rule.get(), config, build);
  return rule;
}
