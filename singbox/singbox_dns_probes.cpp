// DNS probe listeners: a direct inbound per server worth probing, a DNS rule
// that sends everything arriving there to exactly that server with the cache
// off, and the route rule handing it to the DNS module; the bootstrap
// runtime's DNS endpoint; the effective DNS profile of a section and the
// standalone DNS block of the bootstrap runtime's configuration.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/dns_servers.h"
#include "core/logger.h"
#include "dns/dns_endpoints.h"
#include "singbox/singbox_dns.h"

namespace {

constexpr const char *kGen = "singbox_gen";
constexpr const char *kDns = "singbox_dns";
constexpr const char *kSections = "singbox_sections";
constexpr int kFallbackProbeBase = 11300;
constexpr int kFallbackProbeLast = 11459;

const char *or_default(const char *text, const char *fallback) { return text && *text ? text : fallback; }

// The recovery candidates of one build, read once per operation.
struct probe_plan {
  bool recovery = false;
  bool bootstrap_probes = false;  // the bootstrap health inbounds exist
  std::vector<dns_candidate> main;
  std::vector<dns_candidate> bootstrap;
};

probe_plan plan_probes(const config_record *config) {
  probe_plan plan;
  plan.recovery = dns_recovery_enabled();
  const char *type = config && config->dns.dns_type ? config->dns.dns_type->c_str() : "doh";
  bool candidate_encrypted = false;
  if (plan.recovery) {
    std::string probe_type = singbox_dns_main_probe_type(config);
    plan.main.resize(DNS_CANDIDATE_MAX);
    plan.main.resize(dns_recovery_main_candidates(probe_type.c_str(), plan.main.data()));
    plan.bootstrap.resize(DNS_BOOTSTRAP_CANDIDATE_MAX);
    plan.bootstrap.resize(dns_recovery_bootstrap_candidates(plan.bootstrap.data()));
    for (const dns_candidate &c : plan.main) candidate_encrypted = candidate_encrypted || dns_type_is_encrypted(c.type);
  }
  plan.bootstrap_probes = dns_type_is_encrypted(type) || candidate_encrypted;
  return plan;
}

json_ptr probe_rule(const char *inbound) {
  json_ptr rule(json_object_new_object());
  json_object_object_add(rule.get(), "inbound", json_object_new_string(inbound));
  json_object_object_add(rule.get(), "disable_cache", json_object_new_boolean(1));
  return rule;
}

// Rebuilds the array with the value (taken) at the position (clamped).
bool array_insert(json_object *parent, const char *key, json_object *value, size_t index) {
  json_object *array = nullptr;
  if (!json_object_object_get_ex(parent, key, &array) || !json_object_is_type(array, json_type_array)) {
    json_object_put(value);
    return false;
  }
  size_t n = json_object_array_length(array);
  size_t at = std::min(index, n);
  json_object *rebuilt = json_object_new_array_ext(static_cast<int>(n + 1));
  for (size_t i = 0; i < at; i++) json_object_array_add(rebuilt, json_object_get(json_object_array_get_idx(array, i)));
  json_object_array_add(rebuilt, value);
  for (size_t i = at; i < n; i++) json_object_array_add(rebuilt, json_object_get(json_object_array_get_idx(array, i)));
  json_object_object_add(parent, key, rebuilt);
  return true;
}

}  // namespace

int singbox_dns_insert_route_rule_at(singbox_config *doc, json_ptr rule, const char *server, int index) {
  if (!doc || !rule || !server || !*server || index < 0) return -1;
  json_object_object_add(rule.get(), "action", json_object_new_string("route"));
  json_object_object_add(rule.get(), "server", json_object_new_string(server));
  json_object *dns = sing_box_cm_get_or_create_object(doc, "dns");
  if (!sing_box_cm_get_or_create_array(dns, "rules")) return -1;
  return array_insert(dns, "rules", rule.release(), static_cast<size_t>(index)) ? 0 : -1;
}

int singbox_dns_add_health_inbounds(singbox_config *doc, const config_record *config) {
  probe_plan plan = plan_probes(config);
  if (sing_box_cm_add_direct_inbound(doc, "dns-health-main-in", "127.0.0.50", 53) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to add active main DNS health inbound");
    return -1;
  }
  if (plan.bootstrap_probes &&
      (sing_box_cm_add_direct_inbound(doc, "dns-health-bootstrap-in", "127.0.0.43", 53) != 0 ||
       sing_box_cm_add_direct_inbound(doc, "dns-health-bootstrap-direct-in", "127.0.0.53", 53) != 0)) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to add bootstrap DNS health inbounds");
    return -1;
  }
  if (sing_box_cm_add_direct_inbound(doc, "dns-health-main-direct-in", "127.0.0.44", 53) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to add direct main DNS health inbound");
    return -1;
  }
  if (!plan.recovery) return 0;
  for (const dns_candidate &c : plan.main)
    if (sing_box_cm_add_direct_inbound(doc, c.probe_tag, "127.0.0.48", static_cast<int>(c.probe_port)) != 0) {
      logger_log(LOG_LEVEL_ERR, kGen, "Failed to add dns-main Recovery probe inbound");
      return -1;
    }
  for (const dns_candidate &c : plan.bootstrap)
    if (sing_box_cm_add_direct_inbound(doc, c.probe_tag, "127.0.0.49", static_cast<int>(c.probe_port)) != 0) {
      logger_log(LOG_LEVEL_ERR, kGen, "Failed to add bootstrap DNS Recovery probe inbound");
      return -1;
    }
  if (sing_box_cm_add_direct_inbound(doc, "dns-health-original-main-in", "127.0.0.47", 53) != 0 ||
      sing_box_cm_add_direct_inbound(doc, "dns-health-original-bootstrap-in", "127.0.0.46", 53) != 0) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to add original DNS Recovery health inbounds");
    return -1;
  }
  return 0;
}

int singbox_dns_add_health_rules(singbox_config *doc, const config_record *config) {
  probe_plan plan = plan_probes(config);
  int at = 0;
  auto insert = [&](const char *inbound, const char *server) {
    if (singbox_dns_insert_route_rule_at(doc, probe_rule(inbound), server, at) != 0) return false;
    at++;
    return true;
  };
  if (plan.recovery) {
    for (const dns_candidate &c : plan.bootstrap)
      if (!insert(c.probe_tag, c.tag)) return -1;
    for (const dns_candidate &c : plan.main)
      if (!insert(c.probe_tag, c.tag)) return -1;
  }
  if (plan.bootstrap_probes && (!insert("dns-health-bootstrap-in", "bootstrap-dns") ||
                                !insert("dns-health-bootstrap-direct-in", "bootstrap-health-direct")))
    return -1;
  if (!insert("dns-health-main-in", "dns-main")) return -1;
  insert("dns-health-main-direct-in", "dns-main-health-direct");  // not fatal: the next rules close up
  if (plan.recovery && (!insert("dns-health-original-bootstrap-in", "dns-original-bootstrap") ||
                        !insert("dns-health-original-main-in", "dns-original-main")))
    return -1;
  return 0;
}

int singbox_dns_add_fallback_probes(singbox_config *doc) {
  json_object *group = singbox_dns_find_server(doc, "dns-main-runtime");
  if (!group) return 0;
  json_object *type = nullptr;
  json_object *members = nullptr;
  if (!json_object_object_get_ex(group, "type", &type) || strcmp(json_object_get_string(type), "fallback") != 0 ||
      !json_object_object_get_ex(group, "servers", &members) || !json_object_is_type(members, json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kDns, "Invalid runtime Main DNS fallback group");
    return -1;
  }
  std::vector<std::string> probes;
  for (size_t i = 0; i < json_object_array_length(members); i++) {
    const char *member = json_object_get_string(json_object_array_get_idx(members, i));
    if (!member || !*member || strcmp(member, "dns-main") == 0) continue;
    size_t j = probes.size();
    std::string tag = "dns-fallback-main-probe-" + std::to_string(j + 1);
    int port = kFallbackProbeBase + static_cast<int>(j);
    if (port > kFallbackProbeLast || !singbox_dns_find_server(doc, member) ||
        sing_box_cm_add_direct_inbound(doc, tag.c_str(), "127.0.0.51", port) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add runtime DNS fallback diagnostic inbound");
      return -1;
    }
    if (singbox_dns_insert_route_rule_at(doc, probe_rule(tag.c_str()), member, static_cast<int>(j)) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add runtime DNS fallback diagnostic rule");
      return -1;
    }
    probes.push_back(tag);
  }
  if (probes.empty()) return 0;
  json_object *rule = json_object_new_object();
  json_object *inbounds = json_object_new_array();
  for (const std::string &tag : probes) json_object_array_add(inbounds, json_object_new_string(tag.c_str()));
  json_object_object_add(rule, "inbound", inbounds);
  json_object_object_add(rule, "action", json_object_new_string("hijack-dns"));
  json_object *route = nullptr;
  if (!json_object_object_get_ex(doc, "route", &route) || !array_insert(route, "rules", rule, 0)) {
    if (!route) json_object_put(rule);
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to add runtime DNS fallback diagnostic route");
    return -1;
  }
  return 0;
}

int singbox_sections_add_bootstrap_dns_endpoint(singbox_config *doc, const char *resolver) {
  if (!doc || !resolver || !*resolver) return -1;
  if (sing_box_cm_add_direct_inbound(doc, "bootstrap-runtime-dns-in", "127.0.0.45", 53) != 0) return -1;
  if (sing_box_cm_add_dns_route_rule(doc, probe_rule("bootstrap-runtime-dns-in"), resolver) != 0) return -1;
  json_ptr hijack(json_object_new_object());
  json_object_object_add(hijack.get(), "inbound", json_object_new_string("bootstrap-runtime-dns-in"));
  if (sing_box_cm_add_hijack_dns_route_rule(doc, std::move(hijack)) != 0) return -1;
  logger_log(LOG_LEVEL_DEBUG, kSections, "Added bootstrap DNS endpoint %s:53 -> %s", "127.0.0.45", resolver);
  return 0;
}

bool singbox_dns_resolve_profile(const config_record *config, const section_record *section,
                                 singbox_dns_profile *profile) {
  if (!profile) return false;
  *profile = singbox_dns_profile{};
  if (!config || !section) return false;
  auto c = [](const config_text &t) { return t ? t->c_str() : nullptr; };
  if (dns_value_is_set(section->dns.dns_type) && dns_value_is_set(section->dns.dns_server)) {
    profile->type = c(section->dns.dns_type);
    profile->server = c(section->dns.dns_server);
    profile->bootstrap_type = dns_type_is_valid(c(section->dns.bootstrap_dns_type)) ? c(section->dns.bootstrap_dns_type) : "udp";
    profile->bootstrap_server =
        dns_value_is_set(section->dns.bootstrap_dns_server) ? c(section->dns.bootstrap_dns_server) : "77.88.8.8";
    profile->uses_global = false;
  } else {
    profile->type = c(config->dns.dns_type);
    profile->server = c(config->dns.dns_server);
    profile->bootstrap_type =
        dns_type_is_valid(c(section->dns.bootstrap_dns_type)) ? c(section->dns.bootstrap_dns_type) : c(config->dns.bootstrap_dns_type);
    profile->bootstrap_server = dns_value_is_set(section->dns.bootstrap_dns_server) ? c(section->dns.bootstrap_dns_server)
                                                                                : c(config->dns.bootstrap_dns_server);
    profile->uses_global = true;
  }
  if (!dns_type_is_valid(profile->bootstrap_type)) profile->bootstrap_type = "udp";
  profile->strategy = c(config->dns_strategy);
  profile->main_via_outbound =
      section->dns_via_outbound && !(profile->uses_global && dns_value_is_set(config->dns_main_outbound));
  profile->bootstrap_via_outbound =
      section->bootstrap_via_outbound && !(profile->uses_global && dns_value_is_set(config->dns_bootstrap_outbound));
  return profile->bootstrap_via_outbound;
}

int singbox_sections_configure_standalone_dns(singbox_config *doc, bool optimistic_capable, const char *type,
                                              const char *strategy, const char *server, const char *bootstrap_type,
                                              const char *bootstrap_server, const char *main_detour,
                                              const char *bootstrap_detour, std::string *resolver) {
  if (!doc) return -1;
  const char *t = or_default(type, "udp");
  const char *md = or_default(main_detour, SING_BOX_DIRECT_OUT_TAG);
  const char *bd = or_default(bootstrap_detour, SING_BOX_DIRECT_OUT_TAG);
  const char *st = or_default(strategy, "ipv4_only");
  const char *srv = or_default(server, dns_default_server(t));
  const char *bt = dns_type_is_valid(bootstrap_type) ? bootstrap_type : "udp";
  const char *bs = or_default(bootstrap_server, "77.88.8.8");
  char host[DNS_ENDPOINT_HOST_SIZE] = "";
  char path[DNS_ENDPOINT_PATH_SIZE] = "";
  int port = 53;
  if (!dns_server_parse_endpoint(t, srv, host, &port, path, 0)) {
    logger_log(LOG_LEVEL_WARN, kSections,
               "Bootstrap DNS: failed to normalize dns_server '%s' for type=%s, falling back to raw value", srv, t);
    snprintf(host, sizeof host, "%s", srv);
    port = 53;
    path[0] = '\0';
  }
  sing_box_cm_configure_dns_full(doc, "dns-main", st, false, true, optimistic_capable, false);
  bool encrypted = dns_type_is_encrypted(t);
  if (singbox_dns_add_server_by_type(doc, "dns-main", dns_type_is_valid(t) ? t : "udp", host, port, path,
                                     encrypted ? "bootstrap-dns" : nullptr, md) != 0)
    return -1;
  if (encrypted && sing_box_cf_add_dns_server(doc, bt, "bootstrap-dns", bs, nullptr, bd, true) != 0) return -1;
  if (dns_detour_needed(t, md, bd) || (encrypted && strcmp(md, SING_BOX_DIRECT_OUT_TAG) != 0)) {
    if (singbox_dns_add_endpoint_resolver(doc, t, srv, bt, bs) != 0) return -1;
    if (resolver) *resolver = "endpoint-dns";
  } else if (resolver) {
    *resolver = "dns-main";
  }
  return 0;
}
