// Route rule and DNS pieces of one routing section.
#include "singbox/section_routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "config/status_cache.h"
#include "core/dns_servers.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/validators.h"
#include "singbox/section_list_loaders.h"
#include "singbox/section_route_rules.h"
#include "singbox/singbox_dns.h"

namespace {

constexpr const char *kSections = "singbox_sections";
constexpr const char *kParser = "section_parser";

size_t array_length(json_object *array) {
  return array && json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
}

bool is_logical(json_object *rule) {
  json_object *type = nullptr;
  return rule && json_object_object_get_ex(rule, "type", &type) &&
         std::strcmp(json_object_get_string(type), "logical") == 0;
}

json_object *logical_subrules(json_object *rule) {
  json_object *rules = nullptr;
  if (!is_logical(rule) || !json_object_object_get_ex(rule, "rules", &rules) ||
      !json_object_is_type(rules, json_type_array))
    return nullptr;
  return rules;
}

bool subrule_inverted_with_rule_set(json_object *sub) {
  json_object *invert = nullptr, *sets = nullptr;
  return json_object_is_type(sub, json_type_object) && json_object_object_get_ex(sub, "invert", &invert) &&
         json_object_get_boolean(invert) && json_object_object_get_ex(sub, "rule_set", &sets) &&
         json_object_is_type(sets, json_type_array);
}

int inverted_rule_set_count(singbox_config *doc, int index) {
  json_object *rules = logical_subrules(sing_box_cm_get_route_rule(doc, index));
  int count = 0;
  for (size_t i = 0; i < array_length(rules); ++i) {
    json_object *sub = json_object_array_get_idx(rules, i), *sets = nullptr;
    if (subrule_inverted_with_rule_set(sub) && json_object_object_get_ex(sub, "rule_set", &sets))
      count += static_cast<int>(json_object_array_length(sets));
  }
  return count;
}

// The outbounds a section resolver applies to: its members, and the runtime
// outbound itself unless it is one of them.
template <typename Fn>
int for_each_section_outbound(const section_record *section, const section_build &b, const char *outbound_tag, Fn fn) {
  int changed = 0;
  json_object *members = b.member_tags.get();
  for (size_t i = 0; i < array_length(members); ++i)
    changed += fn(json_object_get_string(json_object_array_get_idx(members, i)));
  if (!json_string_array_contains(members, outbound_tag)) changed += fn(outbound_tag);
  return changed;
}

bool dns_value_usable(const config_text &text) { return dns_value_is_set(text); }

// The section's servers resolved through the section's own DNS choice.
void add_endpoint_dns(singbox_config *doc, const section_record *section, section_build &b, const char *outbound_tag,
                      const config_record *config, const apply_build &build) {
  const char *name = section->uci_name.c_str();
  char endpoint_tag[SECTION_TAG_MAX], bootstrap_endpoint_tag[SECTION_TAG_MAX];
  section_format_member_tag("endpoint", name, endpoint_tag, sizeof(endpoint_tag));
  section_format_member_tag("bootstrap-endpoint", name, bootstrap_endpoint_tag, sizeof(bootstrap_endpoint_tag));
  if (!*endpoint_tag) return;
  const char *engine_type = text_set(config->dns.dns_type) ? config->dns.dns_type->c_str() : "udp";
  auto section_tag_of = [&](const config_text &option) -> std::string {
    if (!text_set(option)) return SING_BOX_DIRECT_OUT_TAG;
    for (auto [s, sb] : sections_with_builds(*config, build))
      if (s && s->uci_name == *option) {
        const char *tag = section_get_outbound_tag(s, sb);
        return tag ? tag : (s->uci_name + "__section");
      }
    return *option + "__section";
  };
  const std::string main_detour = section_tag_of(config->dns_main_outbound);
  const std::string bootstrap_detour = section_tag_of(config->dns_bootstrap_outbound);
  std::string bootstrap;
  if (dns_detour_needed(engine_type, bootstrap_detour.c_str(), main_detour.c_str()))
    bootstrap = "endpoint-dns";
  else if (text_set(config->dns_main_outbound) && dns_type_is_encrypted(engine_type))
    bootstrap = "bootstrap-dns";
  else
    bootstrap = singbox_dns_main_server_tag(config);
  const char *type = section->dns.dns_type->c_str();
  if (dns_type_is_encrypted(type)) {
    const char *server = dns_value_usable(section->dns.bootstrap_dns_server) ? section->dns.bootstrap_dns_server->c_str()
                         : dns_value_usable(config->dns.bootstrap_dns_server) ? config->dns.bootstrap_dns_server->c_str()
                                                                           : DNS_DEFAULT_BOOTSTRAP_SERVER;
    const char *btype = text_set(section->dns.bootstrap_dns_type) && dns_type_is_valid(section->dns.bootstrap_dns_type->c_str())
                            ? section->dns.bootstrap_dns_type->c_str()
                        : text_set(config->dns.bootstrap_dns_type) && dns_type_is_valid(config->dns.bootstrap_dns_type->c_str())
                            ? config->dns.bootstrap_dns_type->c_str()
                            : "udp";
    if (sing_box_cf_add_dns_server(doc, btype, bootstrap_endpoint_tag, server, nullptr, SING_BOX_DIRECT_OUT_TAG,
                                   true) != 0) {
      logger_log(LOG_LEVEL_ERR, kParser, "Section %s: failed to add endpoint bootstrap DNS server=%s", name, server);
      return;
    }
    bootstrap = bootstrap_endpoint_tag;
  }
  if (sing_box_cf_add_dns_server(doc, type, endpoint_tag, section->dns.dns_server->c_str(), bootstrap.c_str(),
                                 SING_BOX_DIRECT_OUT_TAG, false) != 0) {
    logger_log(LOG_LEVEL_ERR, kParser, "Section %s: failed to add endpoint DNS server type=%s server=%s", name, type,
               section->dns.dns_server->c_str());
    return;
  }
  logger_log(LOG_LEVEL_INFO, kParser, "Section %s: endpoint DNS added with tag=%s (bootstrap via %s)", name,
             endpoint_tag, bootstrap.c_str());
  if (section->connection_type != SECTION_TYPE_PROXY && section->connection_type != SECTION_TYPE_URLTEST) return;
  const int changed = for_each_section_outbound(section, b, outbound_tag, [&](const char *tag) {
    return singbox_sections_set_server_resolver(doc, tag, endpoint_tag);
  });
  if (changed > 0)
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: applied endpoint domain_resolver=%s to %d proxy outbound(s)",
               name, endpoint_tag, changed);
}

void attach_lists(singbox_config *doc, const section_record *section, const section_build &b, int *index,
                  const char *resolver, const char *download_tag, const config_record *config,
                  const apply_build &build) {
  singbox_sections_attach_community_lists(doc, section, b, index, resolver, config, build);
  section_load_domain_lists(doc, section, b, *index, resolver, download_tag, config, build);
  section_load_subnet_lists(doc, section, b, *index, download_tag, config, build);
  section_load_user_lists(doc, section, b, *index, resolver, config, build);
}

}  // namespace

json_ptr singbox_intercept_inbound_list(const config_record *config, const apply_build &build) {
  json_ptr list(json_object_new_array());
  json_object_array_add(list.get(), json_object_new_string("tproxy-in"));
  if (!config) return list;
  if (build.global.ipv6_effective) json_object_array_add(list.get(), json_object_new_string("tproxy-in6"));
  for (const auto &tag : config->custom_inbound_tags)
    json_object_array_add(list.get(), json_object_new_string(tag.c_str()));
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!s || !sb.enabled || sb.tproxy_port <= 0 || s->no_sniff) continue;
    json_object_array_add(list.get(), json_object_new_string(("tproxy-" + s->uci_name).c_str()));
    if (section_ipv6_enabled(config, s))
      json_object_array_add(list.get(), json_object_new_string(("tproxy-" + s->uci_name + "-v6").c_str()));
  }
  return list;
}

int singbox_sections_has_exclusions(const section_record *section, const section_build &b) {
  if (!section) return 0;
  if (!b.excluded_source_ips.empty()) return 1;
  if (section->enable_exclusions &&
      (!section->excluded_domains.empty() || !section->excluded_ips.empty() || !section->excluded_lists.empty()))
    return 1;
  return section->community_lists_invert && !section->community_lists.empty() ? 1 : 0;
}

json_ptr singbox_sections_build_exclusion_rule(singbox_config *doc, const section_record *section, const section_build &b,
                                               const config_record *config, const apply_build &build) {
  json_ptr rule(json_object_new_object());
  json_object_object_add(rule.get(), "type", json_object_new_string("logical"));
  json_object_object_add(rule.get(), "mode", json_object_new_string("and"));
  json_object *rules = json_object_new_array();
  json_object_object_add(rule.get(), "rules", rules);
  json_object_array_add(rules, singbox_intercept_rule(config, build).release());
  if (config) singbox_sections_add_global_exclude_subrule(rules, config, build);
  if (section && !b.excluded_source_ips.empty()) {
    json_object *cidrs = json_object_new_array();
    for (std::string text : b.excluded_source_ips) {
      const std::string address = text.substr(0, text.find('/'));
      if (text.size() > 63 || !is_valid_ip(address.c_str())) {
        logger_log(LOG_LEVEL_WARN, kSections, "Section %s: invalid IP in excluded_source_ips: %s, skipping",
                   section->uci_name.c_str(), text.c_str());
        continue;
      }
      if (text.find('/') == std::string::npos) text += is_valid_ipv4(address.c_str()) ? "/32" : "/128";
      json_object_array_add(cidrs, json_object_new_string(text.c_str()));
    }
    if (json_object_array_length(cidrs) > 0) {
      json_object *sub = json_object_new_object();
      json_object_object_add(sub, "source_ip_cidr", cidrs);
      json_object_object_add(sub, "invert", json_object_new_boolean(1));
      json_object_array_add(rules, sub);
    } else {
      json_object_put(cidrs);
    }
  }
  if (section) lists_singbox_add_excluded_sub_rule(rules, doc, section, b);
  return rule;
}

void singbox_sections_attach_community_lists(singbox_config *doc, const section_record *section, const section_build &b,
                                             int *rule_index, const char *resolver, const config_record *config,
                                             const apply_build &build) {
  if (!doc || !section || !rule_index || section->community_lists.empty()) return;
  if (!section->community_lists_invert) {
    section_load_community_lists_with_dns(doc, section, b, *rule_index, resolver, config, build, false);
    return;
  }
  json_object *rule = sing_box_cm_get_route_rule(doc, *rule_index);
  if (!rule) return;
  if (!is_logical(rule)) {
    if (section_is_catch_all(section)) {
      json_object *copy = nullptr;
      json_object_deep_copy(rule, &copy, nullptr);
      json_object *outbound = nullptr;
      json_object_object_get_ex(rule, "outbound", &outbound);
      json_object_object_del(copy, "outbound");
      json_ptr wrapped(json_object_new_object());
      json_object_object_add(wrapped.get(), "type", json_object_new_string("logical"));
      json_object_object_add(wrapped.get(), "mode", json_object_new_string("and"));
      json_object *sub = json_object_new_array();
      json_object_array_add(sub, copy);
      json_object_object_add(wrapped.get(), "rules", sub);
      json_object_object_add(wrapped.get(), "outbound", json_object_get(outbound));
      json_object *rules = nullptr;
      json_object_object_get_ex(json_object_object_get(doc, "route"), "rules", &rules);
      json_object_array_put_idx(rules, static_cast<size_t>(*rule_index), wrapped.release());
      rule = sing_box_cm_get_route_rule(doc, *rule_index);
    } else {
      json_object *outbound = nullptr;
      json_object_object_get_ex(rule, "outbound", &outbound);
      const std::string target = outbound ? json_object_get_string(outbound) : SING_BOX_DIRECT_OUT_TAG;
      json_ptr inverted(json_object_new_object());
      json_object_object_add(inverted.get(), "inbound", singbox_intercept_inbound_list(config, build).release());
      const int at = sing_box_cm_insert_route_rule_at(doc, std::move(inverted), *rule_index, target.c_str());
      if (at < 0) {
        logger_log(LOG_LEVEL_ERR, kSections, "Failed to insert inverted community rule for %s",
                   section->uci_name.c_str());
        return;
      }
      *rule_index = at + 1;
      section_load_community_lists_with_dns(doc, section, b, at, resolver, config, build, true);
      sing_box_cm_patch_route_rule(doc, at, "invert", json_ptr(json_object_new_boolean(1)));
      singbox_sections_attach_list_source_ips(doc, at, section, b, false);
      singbox_sections_attach_list_source_ips(doc, *rule_index, section, b, false);
      logger_log(LOG_LEVEL_INFO, kSections, "Section %s: community lists inverted (rule_idx=%d, main shifted to %d)",
                 section->uci_name.c_str(), at, *rule_index);
      return;
    }
  }
  json_object *subs = logical_subrules(rule);
  if (!subs) return;
  bool found = false;
  for (size_t i = 0; i < json_object_array_length(subs) && !found; ++i)
    found = subrule_inverted_with_rule_set(json_object_array_get_idx(subs, i));
  if (!found) {
    json_object *sub = json_object_new_object();
    json_object_object_add(sub, "invert", json_object_new_boolean(1));
    json_object_object_add(sub, "rule_set", json_object_new_array());
    json_object_array_add(subs, sub);
  }
  section_load_community_lists_with_dns(doc, section, b, *rule_index, resolver, config, build, true);
  logger_log(LOG_LEVEL_INFO, kSections, "Section %s: community list exclusions attached to logical rule idx=%d",
             section->uci_name.c_str(), *rule_index);
}

bool address_is_loopback(const char *text) {
  if (!text || !*text) return false;
  const std::string t = text;
  if (t == "localhost" || t == "localhost." || t == "::1") return true;
  if (is_valid_ipv4(text)) return t.rfind("127.", 0) == 0;
  in6_addr v6{};
  return inet_pton(AF_INET6, text, &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool outbound_server_is_loopback(json_object *outbound) {
  json_object *server = nullptr;
  return outbound && json_object_object_get_ex(outbound, "server", &server) &&
         address_is_loopback(json_object_get_string(server));
}

int singbox_sections_set_interface_resolver(singbox_config *doc, const char *tag, const char *resolver) {
  json_object *outbound = tag && *tag ? sing_box_cm_get_outbound(doc, tag) : nullptr;
  json_object *type = nullptr, *bind = nullptr;
  if (!outbound || !resolver || !json_object_object_get_ex(outbound, "type", &type) ||
      std::strcmp(json_object_get_string(type), "direct") != 0 ||
      !json_object_object_get_ex(outbound, "bind_interface", &bind) || !*json_object_get_string(bind))
    return 0;
  json_object_object_del(outbound, "domain_resolver");
  json_object_object_add(outbound, "domain_resolver", json_object_new_string(resolver));
  return 1;
}

int singbox_sections_set_server_resolver(singbox_config *doc, const char *tag, const char *resolver) {
  json_object *outbound = tag && *tag ? sing_box_cm_get_outbound(doc, tag) : nullptr;
  json_object *server = nullptr;
  if (!outbound || !resolver || !json_object_object_get_ex(outbound, "server", &server) ||
      !*json_object_get_string(server) || outbound_server_is_loopback(outbound))
    return 0;
  json_object_object_del(outbound, "domain_resolver");
  json_object_object_add(outbound, "domain_resolver", json_object_new_string(resolver));
  return 1;
}

namespace {

// One section's routes and DNS: what each of its steps reads.
struct section_route_run {
  singbox_config *doc;
  const section_record *section;
  section_build &b;
  const char *name;
  const char *outbound_tag;
  const config_record *config;
  const apply_build &build;
};

// The section's DNS server, applied to its bind_interface outbounds, and its
// endpoint DNS; returns the server's tag, empty when there is none.
std::string add_section_dns(const section_route_run &run, const char *dns_detour, const section_record *catch_all,
                            bool catch_all_no_fakeip) {
  const section_record *section = run.section;
  std::string resolver;
  if (!(section == catch_all && catch_all_no_fakeip)) {
    resolver = section_add_dns_server(run.doc, section, dns_detour, run.config);
    if (resolver.empty()) {
      if (run.b.disable_fakeip)
        logger_log(LOG_LEVEL_WARN, kSections, "Section %s: FakeIP disabled but section DNS was not materialized",
                   run.name);
    } else if (!run.b.disable_fakeip && dns_value_is_set(section->dns.dns_type) &&
               dns_value_is_set(section->dns.dns_server)) {
      const int changed = for_each_section_outbound(section, run.b, run.outbound_tag, [&](const char *tag) {
        return singbox_sections_set_interface_resolver(run.doc, tag, resolver.c_str());
      });
      if (changed > 0)
        logger_log(LOG_LEVEL_INFO, kSections, "Section %s: applied domain_resolver=%s to %d bind_interface outbound(s)",
                   run.name, resolver.c_str(), changed);
    }
  }
  if (run.config && dns_value_is_set(section->dns.dns_type) && dns_value_is_set(section->dns.dns_server))
    add_endpoint_dns(run.doc, section, run.b, run.outbound_tag, run.config, run.build);
  return resolver;
}

// Adds the section's route rule with its IP version and TLS spoofing;
// returns its index, below 0 when it could not be added.
int add_section_rule(const section_route_run &run, json_ptr rule) {
  section_add_ipv4_rule_version(rule.get(), run.config, run.build, run.section);
  section_add_tls_spoof_options(rule.get(), run.config, run.section, run.b);
  return sing_box_cm_add_route_rule(run.doc, std::move(rule), run.outbound_tag);
}

// The interception match of a section without exclusions, and-ed with the
// global excludes when there are any.
json_ptr intercept_rule_with_global_excludes(const section_route_run &run) {
  json_ptr rule = singbox_intercept_rule(run.config, run.build);
  if (!run.config || (run.build.global.excluded_domains.empty() && run.build.global.excluded_ips.empty())) return rule;
  json_ptr logical(json_object_new_object());
  json_object_object_add(logical.get(), "type", json_object_new_string("logical"));
  json_object_object_add(logical.get(), "mode", json_object_new_string("and"));
  json_object *rules = json_object_new_array();
  json_object_array_add(rules, rule.release());
  singbox_sections_add_global_exclude_subrule(rules, run.config, run.build);
  json_object_object_add(logical.get(), "rules", rules);
  return logical;
}

// A section that is not the catch-all routes what its lists match.
int add_listed_route(const section_route_run &run, const char *dns_detour, const char *resolver_tag,
                     const char *download_tag, bool bootstrap_mode, int *rule_index) {
  const section_record *section = run.section;
  section_load_fully_routed_ips(run.doc, section, run.b, dns_detour, run.config, run.build);
  if (!section_has_list_targets(section)) {
    logger_log(LOG_LEVEL_DEBUG, kSections,
               "Section %s: no positive route matchers and no effective catch-all, skipping runtime route rule",
               run.name);
    return 0;
  }
  int index = add_section_rule(run, singbox_sections_has_exclusions(section, run.b)
                                        ? singbox_sections_build_exclusion_rule(run.doc, section, run.b, run.config,
                                                                                run.build)
                                        : intercept_rule_with_global_excludes(run));
  if (index < 0) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to add routing rule", run.name);
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kSections, "Created route rule idx=%d -> %s", index, run.outbound_tag);
  if (bootstrap_mode) {
    if (rule_index) *rule_index = index;
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: skipping rule-sets (bootstrap mode)", run.name);
    return 0;
  }
  attach_lists(run.doc, section, run.b, &index, resolver_tag, download_tag, run.config, run.build);
  json_object *rules = nullptr;
  json_object_object_get_ex(json_object_object_get(run.doc, "route"), "rules", &rules);
  const size_t before = array_length(rules);
  singbox_sections_drop_rule_without_matchers(run.doc, index, run.name);
  if (rule_index && array_length(rules) == before) *rule_index = index;
  return 0;
}

// A catch-all with exclusions takes everything but them in one logical rule;
// the rule is dropped when a matcher it needs could not be resolved.
int add_catch_all_exclusion_route(const section_route_run &run, const char *resolver_tag, bool bootstrap_mode) {
  const section_record *section = run.section;
  int index =
      add_section_rule(run, singbox_sections_build_exclusion_rule(run.doc, section, run.b, run.config, run.build));
  if (index < 0) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to add catch-all logical route rule", run.name);
    return -1;
  }
  const bool invert_requested = section->community_lists_invert && !section->community_lists.empty();
  bool invert_resolved = false;
  if (!bootstrap_mode && invert_requested) {
    const int before = inverted_rule_set_count(run.doc, index);
    singbox_sections_attach_community_lists(run.doc, section, run.b, &index, resolver_tag, run.config, run.build);
    invert_resolved = inverted_rule_set_count(run.doc, index) > before;
  }
  const bool lists_requested = run.b.excluded_lists_present;
  const bool lists_resolved = run.b.excluded_lists_domain_ruleset || run.b.excluded_lists_ip_ruleset;
  std::string reason;
  if (invert_requested && !invert_resolved) reason = "inverted community matcher unresolved";
  if (lists_requested && !lists_resolved)
    reason += std::string(reason.empty() ? "" : "; ") + "excluded_lists unresolved";
  if (!reason.empty()) {
    singbox_sections_remove_route_rule(run.doc, index, run.name, reason.c_str());
    logger_log(LOG_LEVEL_WARN, kSections, "Section %s degraded: %s, disabling runtime rule", run.name, reason.c_str());
    status_cache_set_degraded(run.name, reason.c_str());
  }
  logger_log(LOG_LEVEL_INFO, kSections, "Section %s: catch-all with exclusions, using logical rule", run.name);
  return 1;
}

// A plain catch-all is route.final, unless only some traffic may reach it
// (IPv4 only, TLS spoofing): then an explicit rule.
int add_catch_all_route(const section_route_run &run) {
  if ((config_ipv6_selective_only(run.config, run.build) && !section_ipv6_enabled(run.config, run.section)) ||
      section_tls_spoof_applies(run.config, run.section, run.b)) {
    if (add_section_rule(run, singbox_intercept_rule(run.config, run.build)) < 0) {
      logger_log(LOG_LEVEL_ERR, kSections, "Section %s: failed to add explicit catch-all route rule", run.name);
      return -1;
    }
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: using explicit catch-all route rule", run.name);
  } else {
    logger_log(LOG_LEVEL_INFO, kSections, "Section %s: catch-all, using route.final", run.name);
  }
  return 1;
}

}  // namespace

int singbox_sections_add_routes_and_dns(singbox_config *doc, const section_record *section, section_build &b, const char *outbound_tag,
                                        const char *dns_detour, bool bootstrap_mode, const char *download_tag,
                                        const section_record *catch_all, bool catch_all_no_fakeip,
                                        const config_record *config, const apply_build &build, int *rule_index) {
  if (rule_index) *rule_index = -1;
  if (!doc || !section || section->uci_name.empty()) return -1;
  const section_route_run run{doc, section, b, section->uci_name.c_str(), outbound_tag, config, build};
  if (!outbound_tag || !*outbound_tag) {
    logger_log(LOG_LEVEL_ERR, kSections, "Section %s: missing runtime route target", run.name);
    return -1;
  }
  if (!dns_detour || !*dns_detour) dns_detour = outbound_tag;
  const std::string resolver = add_section_dns(run, dns_detour, catch_all, catch_all_no_fakeip);
  const char *resolver_tag = resolver.empty() ? nullptr : resolver.c_str();
  if (section->dscp_enabled && section->dscp_value > 0) return 0;
  if (!section_is_catch_all(section))
    return add_listed_route(run, dns_detour, resolver_tag, download_tag, bootstrap_mode, rule_index);
  if (singbox_sections_has_exclusions(section, b)) return add_catch_all_exclusion_route(run, resolver_tag, bootstrap_mode);
  return add_catch_all_route(run);
}
