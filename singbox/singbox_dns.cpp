// The DNS servers of the engine's configuration: main and bootstrap servers,
// their direct twins, recovery candidates and originals, the runtime fallback
// group, the endpoint resolver and the per-section servers.
#include "singbox/singbox_dns.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/bootstrap_route.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "config/section_utils.h"
#include "dns/dns_endpoints.h"
#include "singbox/config_build.h"
#include "engine/runtime_probes.h"

namespace {

constexpr const char kDns[] = "singbox_dns";
constexpr const char kCmDns[] = "sing_box_dns";
constexpr const char kSection[] = "section_parser";
constexpr const char kDefaultBootstrap[] = "77.88.8.8";

const char *txt(const config_text &t) { return t ? t->c_str() : nullptr; }
const char *or_default(const char *text, const char *fallback) { return text && *text ? text : fallback; }
bool is(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

std::string route_tag_of(const char *section_name) { return std::string(section_name) + "__section"; }

// The route tag of the section an engine DNS option names, else "direct-out".
std::string engine_detour(const config_text &section_name) {
  return dns_value_is_set(section_name) ? route_tag_of(section_name->c_str()) : SING_BOX_DIRECT_OUT_TAG;
}

struct endpoint {
  char host[DNS_ENDPOINT_HOST_SIZE] = "";
  int port = 53;
  char path[DNS_ENDPOINT_PATH_SIZE] = "";
};

bool parse_endpoint(const char *type, const char *server, endpoint &ep, bool strict) {
  ep = endpoint{};
  return dns_server_parse_endpoint(type, server, ep.host, &ep.port, ep.path, strict ? 1 : 0);
}

int default_port_of(const char *type) {
  if (is(type, "doh") || is(type, "h3")) return 443;
  if (is(type, "dot") || is(type, "doq")) return 853;
  return 53;
}

std::string section_dns_tag(const section_record *section) {
  char tag[SECTION_TAG_MAX] = "";
  section_format_dns_tag(section->uci_name.c_str(), tag, sizeof tag);
  return tag;
}

std::string section_bootstrap_tag(const section_record *section) {
  char tag[SECTION_TAG_MAX] = "";
  section_format_member_tag("bootstrap", section->uci_name.c_str(), tag, sizeof tag);
  return tag;
}

bool section_has_dns_for_final(const section_record *s, const config_record *config) {
  return dns_value_is_set(s->dns.dns_type) || dns_value_is_set(s->dns.dns_server) ||
         (dns_value_is_set(config->dns.dns_type) && dns_value_is_set(config->dns.dns_server));
}

bool has_fully_routed_ips(const config_record *config) {
  for (const section_record_ptr &s : config->sections)
    if (s && s->enabled && s->fully_routed_ips && json_object_array_length(s->fully_routed_ips.get()) > 0) return true;
  return false;
}

// A detour given by name: the section's own UCI name becomes its route tag.
std::string normalize_detour(const section_record *section, const char *detour) {
  if (detour && section->uci_name == detour) {
    std::string tag = route_tag_of(detour);
    logger_log(LOG_LEVEL_WARN, kSection, "Section %s: normalizing DNS detour from raw section name %s to runtime tag %s",
               section->uci_name.c_str(), detour, tag.c_str());
    return tag;
  }
  return or_default(detour, SING_BOX_DIRECT_OUT_TAG);
}

}  // namespace

bool dns_value_is_set(const char *text) { return text && *text && strcmp(text, "undefined") != 0; }
bool dns_value_is_set(const config_text &text) { return text && dns_value_is_set(text->c_str()); }

bool singbox_dns_runtime_fallback_usable(const config_record *config, bool enabled) {
  return enabled && config && config->singbox_at_least_1_14 &&
         singbox_runtime_accepts(SINGBOX_MEMBER_DNS_FALLBACK_SERVER) == 1;
}

const char *singbox_dns_main_server_tag(const config_record *config) {
  if (config && singbox_dns_runtime_fallback_usable(config, config->dns.dns_runtime_fallback_enabled))
    return "dns-main-runtime";
  return "dns-main";
}

std::string singbox_dns_main_probe_type(const config_record *config) {
  if (!config) return "doh";
  if (config->dns_override_active && dns_value_is_set(config->configured_dns_type)) return *config->configured_dns_type;
  if (dns_value_is_set(config->dns.dns_type)) return *config->dns.dns_type;
  return "doh";
}

json_object *singbox_dns_find_server(singbox_config *config, const char *tag) {
  json_object *dns = nullptr;
  json_object *servers = nullptr;
  if (!config || !tag || !*tag || !json_object_object_get_ex(config, "dns", &dns) ||
      !json_object_object_get_ex(dns, "servers", &servers) || !json_object_is_type(servers, json_type_array))
    return nullptr;
  for (size_t i = 0; i < json_object_array_length(servers); i++) {
    json_object *entry = json_object_array_get_idx(servers, i);
    json_object *t = nullptr;
    if (json_object_object_get_ex(entry, "tag", &t) && json_object_is_type(t, json_type_string) &&
        strcmp(json_object_get_string(t), tag) == 0)
      return entry;
  }
  return nullptr;
}

int singbox_dns_add_server_by_type(singbox_config *doc, const char *tag, const char *type, const char *host, int port,
                                   const char *path, const char *domain_resolver, const char *detour) {
  const char *t = or_default(type, "udp");
  const char *web_path = or_default(path, SING_BOX_DEFAULT_DOH_PATH);
  if (is(t, "doh")) return sing_box_cm_add_https_dns_server(doc, tag, host, port, web_path, domain_resolver, detour);
  if (is(t, "dot")) return sing_box_cm_add_tls_dns_server(doc, tag, host, port, domain_resolver, detour);
  if (is(t, "doq")) return sing_box_cm_add_quic_dns_server(doc, tag, host, port, domain_resolver, detour);
  if (is(t, "h3")) return sing_box_cm_add_h3_dns_server(doc, tag, host, port, web_path, domain_resolver, detour);
  if (is(t, "tcp")) return sing_box_cm_add_tcp_dns_server(doc, tag, host, port, domain_resolver, detour);
  if (is(t, "udp")) return sing_box_cm_add_udp_dns_server(doc, tag, host, port, domain_resolver, detour);
  return -1;
}

int singbox_dns_add_candidate_servers(singbox_config *doc, const dns_candidate *candidates, size_t count,
                                      const char *main_detour, const char *bootstrap_detour,
                                      const char *bootstrap_tag) {
  for (size_t i = 0; i < count; i++) {
    const dns_candidate &c = candidates[i];
    if (singbox_dns_find_server(doc, c.tag)) continue;
    bool bootstrap = c.role == 1;
    endpoint ep;
    bool ok = parse_endpoint(c.type, c.server, ep, bootstrap);
    if (ok) {
      const char *resolver = !bootstrap && dns_type_is_encrypted(c.type) ? bootstrap_tag : nullptr;
      ok = singbox_dns_add_server_by_type(doc, c.tag, c.type, ep.host, ep.port, ep.path, resolver,
                                          bootstrap ? bootstrap_detour : main_detour) == 0;
    }
    if (!ok) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add DNS candidate %s/%s", c.type, c.server);
      return 0;
    }
  }
  return 1;
}

int singbox_dns_add_fallback_group(singbox_config *doc, const char *group, const char *primary, const char *type,
                                   const char *server, const char *source_section, const char *prefix,
                                   const char *bootstrap_tag, const char *detour, const char *strategy,
                                   int timeout_seconds, bool *needs_bootstrap) {
  if (needs_bootstrap) *needs_bootstrap = false;
  if (!doc || !or_default(group, nullptr) || !or_default(primary, nullptr) || !or_default(type, nullptr) ||
      !or_default(server, nullptr) || !or_default(source_section, nullptr))
    return 0;
  std::vector<dns_candidate> all(DNS_CANDIDATE_MAX);
  dns_candidate_source source = dns_candidate_source_in(DNS_SOURCE_RUNTIME_FALLBACK, source_section);
  size_t n = dns_candidates_collect(source, type, all.data(), all.size(), false);
  std::vector<dns_candidate> members;
  for (size_t i = 0; i < n; i++) {
    // The primary itself is never a member twice.
    if (dns_candidate_matches(&all[i], type, server)) continue;
    members.push_back(all[i]);
  }
  if (prefix && *prefix) {
    for (size_t i = 0; i < members.size(); i++) {
      std::string tag = std::string(prefix) + "-" + std::to_string(i + 1);
      if (tag.size() >= sizeof members[i].tag) {
        logger_log(LOG_LEVEL_ERR, kDns, "Runtime DNS fallback candidate tag is too long: %s", tag.c_str());
        return 0;
      }
      snprintf(members[i].tag, sizeof members[i].tag, "%s", tag.c_str());
    }
  }
  if (!singbox_dns_add_candidate_servers(doc, members.data(), members.size(), detour, detour, bootstrap_tag)) return 0;
  bool strategy_ok = !strategy || !*strategy || is(strategy, "sequential") || is(strategy, "parallel");
  json_object *dns = sing_box_cm_get_or_create_object(doc, "dns");
  json_object *servers = sing_box_cm_get_or_create_array(dns, "servers");
  if (!strategy_ok || timeout_seconds < 1 || !servers || !json_object_is_type(servers, json_type_array)) {
    if (!strategy_ok || timeout_seconds < 1)
      logger_log(LOG_LEVEL_ERR, kCmDns, "Invalid fallback DNS server arguments");
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to add runtime DNS fallback %s", group);
    return 0;
  }
  json_object *entry = json_object_new_object();
  json_object_object_add(entry, "type", json_object_new_string("fallback"));
  json_object_object_add(entry, "tag", json_object_new_string(group));
  json_object *list = json_object_new_array();
  json_object_array_add(list, json_object_new_string(primary));
  for (const dns_candidate &c : members) json_object_array_add(list, json_object_new_string(c.tag));
  json_object_object_add(entry, "servers", list);
  const char *used_strategy = or_default(strategy, "sequential");
  json_object_object_add(entry, "strategy", json_object_new_string(used_strategy));
  std::string timeout = std::to_string(timeout_seconds) + "s";
  json_object_object_add(entry, "timeout", json_object_new_string(timeout.c_str()));
  json_object_array_add(servers, entry);
  logger_log(LOG_LEVEL_INFO, kCmDns, "Added fallback DNS server: tag=%s, members=%zu, strategy=%s, timeout=%s", group,
             members.size() + 1, used_strategy, timeout.c_str());
  for (const dns_candidate &c : members)
    if (dns_type_is_encrypted(c.type) && needs_bootstrap) *needs_bootstrap = true;
  return 1;
}

int singbox_dns_add_endpoint_resolver(singbox_config *doc, const char *main_type, const char *main_server,
                                      const char *bootstrap_type, const char *bootstrap_server) {
  const char *type = or_default(main_type, "udp");
  const char *use_type;
  const char *server;
  bool strict;
  if (dns_type_is_encrypted(type)) {
    use_type = dns_type_is_valid(bootstrap_type) ? bootstrap_type : "udp";
    server = dns_value_is_set(bootstrap_server) ? bootstrap_server : kDefaultBootstrap;
    strict = true;
  } else {
    use_type = type;
    server = dns_value_is_set(main_server) ? main_server : "8.8.8.8";
    strict = false;
  }
  if (sing_box_cf_add_dns_server(doc, use_type, "endpoint-dns", server, nullptr, SING_BOX_DIRECT_OUT_TAG, strict) != 0)
    return -1;
  logger_log(LOG_LEVEL_INFO, kDns, "Using independent endpoint DNS server: %s (%s, detour=direct-out)", server,
             use_type);
  return 0;
}

int singbox_dns_add_servers(singbox_config *doc, const config_record *config, const section_record *catch_all,
                            bool catch_all_no_fakeip) {
  if (!doc || !config) return 0;
  const bool v114 = config->singbox_at_least_1_14;
  const std::string type = dns_value_is_set(config->dns.dns_type) ? *config->dns.dns_type : "doh";
  const std::string server = dns_value_is_set(config->dns.dns_server) ? *config->dns.dns_server : dns_default_server(type.c_str());
  const bool encrypted = dns_type_is_encrypted(type.c_str());
  const std::string bootstrap_type =
      dns_type_is_valid(txt(config->dns.bootstrap_dns_type)) ? *config->dns.bootstrap_dns_type : "udp";
  const std::string bootstrap_server =
      dns_value_is_set(config->dns.bootstrap_dns_server) ? *config->dns.bootstrap_dns_server : kDefaultBootstrap;

  // 1-3: final, strategy and the cache flags.
  std::string final_tag = singbox_dns_main_server_tag(config);
  if (catch_all && catch_all_no_fakeip) {
    if (section_has_dns_for_final(catch_all, config)) {
      final_tag = section_dns_tag(catch_all);
      logger_log(LOG_LEVEL_INFO, kDns, "Catch-all section %s has disable_fakeip, DNS final: %s",
                 catch_all->uci_name.c_str(), final_tag.c_str());
    } else {
      logger_log(LOG_LEVEL_WARN, kDns, "Catch-all section %s has disable_fakeip but no DNS config, using dns-main",
                 catch_all->uci_name.c_str());
    }
  }
  std::string strategy = "ipv4_only";
  if (config->ipv6_enabled || config->always_ipv6_resolve) {
    strategy = config->dns_strategy.value_or("");
    if (strategy == "ipv4_only") strategy = "prefer_ipv4";
  }
  if (v114 && config_ipv6_selective_only(config) && strategy == "ipv4_only") strategy = "prefer_ipv4";
  const bool optimistic =
      v114 && config->dns_optimistic_cache && singbox_runtime_accepts(SINGBOX_MEMBER_DNS_OPTIMISTIC) == 1;
  sing_box_cm_configure_dns_full(doc, final_tag.c_str(), strategy.c_str(), false, true, v114, optimistic);

  // 4-5: detours and recovery candidates.
  const std::string main_detour = engine_detour(config->dns_main_outbound);
  const std::string bootstrap_detour = engine_detour(config->dns_bootstrap_outbound);
  const bool recovery = dns_recovery_enabled();
  const std::string probe_type = singbox_dns_main_probe_type(config);
  std::vector<dns_candidate> main_candidates(DNS_CANDIDATE_MAX);
  std::vector<dns_candidate> bootstrap_candidates(DNS_BOOTSTRAP_CANDIDATE_MAX);
  size_t main_count = 0;
  size_t bootstrap_count = 0;
  bool g = false;
  if (recovery) {
    main_count = dns_recovery_main_candidates(probe_type.c_str(), main_candidates.data());
    bootstrap_count = dns_recovery_bootstrap_candidates(bootstrap_candidates.data());
    for (size_t i = 0; i < main_count; i++) g = g || dns_type_is_encrypted(main_candidates[i].type);
  }

  // 6: dns-main.
  endpoint ep;
  std::string twin_type = type;
  if (!parse_endpoint(type.c_str(), server.c_str(), ep, false)) {
    logger_log(LOG_LEVEL_WARN, kDns, "Failed to normalize dns_server '%s' for type=%s, falling back to udp/53",
               server.c_str(), type.c_str());
    ep = endpoint{};
    snprintf(ep.host, sizeof ep.host, "%s", or_default(server.c_str(), "8.8.8.8"));
    twin_type = "udp";
    if (sing_box_cm_add_udp_dns_server(doc, "dns-main", ep.host, 53, nullptr, main_detour.c_str()) != 0) return 0;
  } else {
    const char *resolver = encrypted ? "bootstrap-dns" : nullptr;
    if (!encrypted && type != "tcp") twin_type = "udp";
    if (singbox_dns_add_server_by_type(doc, "dns-main", twin_type.c_str(), ep.host, ep.port, ep.path, resolver,
                                       main_detour.c_str()) != 0)
      return 0;
    const char *path = or_default(ep.path, SING_BOX_DEFAULT_DOH_PATH);
    if (type == "doh")
      logger_log(LOG_LEVEL_DEBUG, kDns, "Using DoH DNS server: %s:%d%s (detour=%s)", ep.host, ep.port, path,
                 main_detour.c_str());
    else if (type == "dot")
      logger_log(LOG_LEVEL_INFO, kDns, "Using DoT DNS server: %s:%d (detour=%s)", ep.host, ep.port, main_detour.c_str());
    else if (type == "doq")
      logger_log(LOG_LEVEL_INFO, kDns, "Using DoQ DNS server: %s:%d (detour=%s)", ep.host, ep.port, main_detour.c_str());
    else if (type == "h3")
      logger_log(LOG_LEVEL_INFO, kDns, "Using H3 DNS server: %s:%d%s (detour=%s)", ep.host, ep.port, path,
                 main_detour.c_str());
    else if (type == "tcp")
      logger_log(LOG_LEVEL_INFO, kDns, "Using TCP DNS server: %s:%d (detour=%s)", ep.host, ep.port, main_detour.c_str());
    else
      logger_log(LOG_LEVEL_INFO, kDns, "Using UDP DNS server: %s:%d (detour=%s)", ep.host, ep.port, main_detour.c_str());
  }

  // 7: recovery candidates.
  if (recovery) {
    if (!singbox_dns_add_candidate_servers(doc, bootstrap_candidates.data(), bootstrap_count, main_detour.c_str(),
                                           bootstrap_detour.c_str(), "bootstrap-dns") ||
        !singbox_dns_add_candidate_servers(doc, main_candidates.data(), main_count, main_detour.c_str(),
                                           bootstrap_detour.c_str(), "bootstrap-dns"))
      return 0;
  }

  // 8: the runtime fallback group.
  bool m = g;
  if (singbox_dns_runtime_fallback_usable(config, config->dns.dns_runtime_fallback_enabled)) {
    bool group_needs_bootstrap = false;
    if (!singbox_dns_add_fallback_group(doc, "dns-main-runtime", "dns-main", type.c_str(), server.c_str(), "engine",
                                        nullptr, "bootstrap-dns", main_detour.c_str(),
                                        txt(config->dns_runtime_fallback_strategy),
                                        config->dns_runtime_fallback_timeout, &group_needs_bootstrap))
      return 0;
    m = g || group_needs_bootstrap;
  }

  // 9-10: bootstrap resolvers and the direct twin of dns-main.
  if (encrypted || m) {
    if (sing_box_cf_add_dns_server(doc, bootstrap_type.c_str(), "bootstrap-dns", bootstrap_server.c_str(), nullptr,
                                   bootstrap_detour.c_str(), true) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add bootstrap DNS server");
      return 0;
    }
  }
  if (encrypted || g) {
    if (sing_box_cf_add_dns_server(doc, bootstrap_type.c_str(), "bootstrap-health-direct", bootstrap_server.c_str(),
                                   nullptr, SING_BOX_DIRECT_OUT_TAG, true) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add direct bootstrap DNS health server");
      return 0;
    }
  }
  if (singbox_dns_add_server_by_type(doc, "dns-main-health-direct", twin_type.c_str(), ep.host, ep.port, ep.path,
                                     dns_type_is_encrypted(twin_type.c_str()) ? "bootstrap-health-direct" : nullptr,
                                     SING_BOX_DIRECT_OUT_TAG) != 0) {
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to add direct dns-main health server");
    return 0;
  }

  // 11: the configured (not overridden) servers for recovery checks.
  if (recovery) {
    const bool over = config->dns_override_active;
    std::string o_server = over && dns_value_is_set(config->configured_dns_server) ? *config->configured_dns_server
                           : dns_value_is_set(config->dns.dns_server)                  ? *config->dns.dns_server
                                                                                   : dns_default_server(probe_type.c_str());
    std::string o_bserver = over && dns_value_is_set(config->configured_bootstrap_dns_server)
                                ? *config->configured_bootstrap_dns_server
                                : bootstrap_server;
    std::string o_btype = over && dns_type_is_valid(txt(config->configured_bootstrap_dns_type))
                              ? *config->configured_bootstrap_dns_type
                              : bootstrap_type;
    endpoint oe;
    if (!parse_endpoint(probe_type.c_str(), o_server.c_str(), oe, false)) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to normalize original DNS Recovery profile");
      return 0;
    }
    if (sing_box_cf_add_dns_server(doc, o_btype.c_str(), "dns-original-bootstrap", o_bserver.c_str(), nullptr,
                                   bootstrap_detour.c_str(), true) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add original bootstrap DNS health server");
      return 0;
    }
    if (singbox_dns_add_server_by_type(doc, "dns-original-main", probe_type.c_str(), oe.host, oe.port, oe.path,
                                       dns_type_is_encrypted(probe_type.c_str()) ? "dns-original-bootstrap" : nullptr,
                                       main_detour.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add original main DNS health server");
      return 0;
    }
  }

  // 12: the endpoint resolver.
  bool detour_needed = dns_detour_needed(type.c_str(), main_detour.c_str(), bootstrap_detour.c_str());
  if (detour_needed || (m && bootstrap_detour != SING_BOX_DIRECT_OUT_TAG)) {
    const char *resolver_type = !detour_needed && dns_type_is_plain(type.c_str()) ? "doh" : type.c_str();
    if (singbox_dns_add_endpoint_resolver(doc, resolver_type, server.c_str(), bootstrap_type.c_str(),
                                          bootstrap_server.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add independent endpoint-dns resolver");
      return 0;
    }
  }

  // 13: the whitelist bootstrap runtime's resolver.
  if (bootstrap_route_active_mode() == BOOTSTRAP_ROUTE_MODE_WHITELIST) {
    const char *wl_type = dns_type_is_valid(txt(config->whitelist_bootstrap_dns_type))
                              ? txt(config->whitelist_bootstrap_dns_type)
                              : "udp";
    const char *wl_server = dns_value_is_set(config->whitelist_bootstrap_dns_server)
                                ? txt(config->whitelist_bootstrap_dns_server)
                                : kDefaultBootstrap;
    if (sing_box_cf_add_dns_server(doc, wl_type, "bootstrap-runtime-dns", wl_server, nullptr, SING_BOX_DIRECT_OUT_TAG,
                                   true) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add merged bootstrap runtime DNS server");
      return 0;
    }
  }

  // 14-16: the catch-all's own server, FakeIP and dnsmasq.
  if (catch_all && catch_all_no_fakeip) {
    std::string tag = section_add_dns_server(doc, catch_all, route_tag_of(catch_all->uci_name.c_str()).c_str(), config);
    logger_log(LOG_LEVEL_INFO, kDns, "Added DNS server for catch-all section: %s", tag.empty() ? "(none)" : tag.c_str());
  }
  const bool fakeip = config_fakeip_in_use(config) != 0;
  if (fakeip) sing_box_cm_add_fakeip_dns_server(doc, config->ipv6_effective);
  const bool excluded_sources =
      config->global_excluded_src_ips && json_object_array_length(config->global_excluded_src_ips.get()) > 0;
  if (config->dns_hijack || has_fully_routed_ips(config) || fakeip || excluded_sources) {
    sing_box_cm_add_udp_dns_server(doc, "dns-local", "127.0.0.1", 53, nullptr, SING_BOX_DIRECT_OUT_TAG);
    logger_log(LOG_LEVEL_DEBUG, kDns, "Added dns-local server (dnsmasq fallback for local domains)");
  }
  return 1;
}

std::string section_add_dns_server(singbox_config *doc, const section_record *section, const char *detour,
                                   const config_record *config) {
  if (!doc || !section) return "";
  const char *name = section->uci_name.c_str();
  std::string type, server, bootstrap_type, bootstrap_server;
  bool uses_engine = false;
  if (dns_value_is_set(section->dns.dns_type) && dns_value_is_set(section->dns.dns_server)) {
    type = *section->dns.dns_type;
    server = *section->dns.dns_server;
    bootstrap_type = txt(section->dns.bootstrap_dns_type) ? *section->dns.bootstrap_dns_type : "";
    bootstrap_server = dns_value_is_set(section->dns.bootstrap_dns_server) ? *section->dns.bootstrap_dns_server : "";
  } else if (config && dns_value_is_set(config->dns.dns_type) && dns_value_is_set(config->dns.dns_server)) {
    uses_engine = true;
    type = *config->dns.dns_type;
    server = *config->dns.dns_server;
    bootstrap_type = dns_type_is_valid(txt(section->dns.bootstrap_dns_type)) ? *section->dns.bootstrap_dns_type
                                                                         : config->dns.bootstrap_dns_type.value_or("");
    bootstrap_server = dns_value_is_set(section->dns.bootstrap_dns_server) ? *section->dns.bootstrap_dns_server
                                                                       : config->dns.bootstrap_dns_server.value_or("");
    logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: using global DNS settings (type=%s, server=%s)", name,
               type.c_str(), server.c_str());
  } else {
    logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: no per-section DNS configured", name);
    return "";
  }
  if (!dns_type_is_valid(bootstrap_type.c_str())) bootstrap_type = "udp";
  if (!dns_value_is_set(bootstrap_server.c_str())) bootstrap_server = kDefaultBootstrap;

  const std::string t = section_dns_tag(section);
  const std::string b = section_bootstrap_tag(section);
  std::string main_detour;
  if (uses_engine && dns_value_is_set(config->dns_main_outbound))
    main_detour = route_tag_of(config->dns_main_outbound->c_str());
  else if (section->dns_via_outbound)
    main_detour = normalize_detour(section, detour);
  else
    main_detour = SING_BOX_DIRECT_OUT_TAG;
  logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: adding DNS server type=%s, server=%s, detour=%s", name,
             type.c_str(), server.c_str(), main_detour.c_str());

  endpoint ep;
  if (!parse_endpoint(type.c_str(), server.c_str(), ep, false)) {
    logger_log(LOG_LEVEL_ERR, kSection, "Section %s: failed to normalize dns_server '%s' for type=%s", name,
               server.c_str(), type.c_str());
    ep = endpoint{};
    snprintf(ep.host, sizeof ep.host, "%s", server.c_str());
    ep.port = default_port_of(type.c_str());
  }
  const char *path = or_default(ep.path, SING_BOX_DEFAULT_DOH_PATH);
  int rc;
  if (type == "udp" || type == "tcp") {
    rc = singbox_dns_add_server_by_type(doc, t.c_str(), type.c_str(), ep.host, ep.port, nullptr, nullptr,
                                        main_detour.c_str());
  } else if (type == "doh" || type == "dot" || type == "doq" || type == "h3") {
    rc = singbox_dns_add_server_by_type(doc, t.c_str(), type.c_str(), ep.host, ep.port, path, b.c_str(),
                                        main_detour.c_str());
    if (type == "doh")
      logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: added DoH DNS server=%s path=%s bootstrap=%s", name, ep.host,
                 path, bootstrap_server.c_str());
    else if (type == "dot")
      logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: added DoT DNS with bootstrap %s", name,
                 bootstrap_server.c_str());
    else if (type == "doq")
      logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: added DoQ DNS with bootstrap %s", name,
                 bootstrap_server.c_str());
    else
      logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: added H3 DNS server=%s path=%s bootstrap=%s", name, ep.host,
                 path, bootstrap_server.c_str());
  } else {
    logger_log(LOG_LEVEL_WARN, kSection, "Section %s: unknown DNS type '%s', falling back to UDP", name, type.c_str());
    rc = sing_box_cm_add_udp_dns_server(doc, t.c_str(), ep.host, ep.port, nullptr, main_detour.c_str());
  }
  if (rc != 0) return "";

  std::string result = t;
  bool group_needs_bootstrap = false;
  if (!uses_engine && singbox_dns_runtime_fallback_usable(config, section->dns.dns_runtime_fallback_enabled)) {
    std::string group = t + "-runtime";
    if (group.size() > 159 ||
        !singbox_dns_add_fallback_group(doc, group.c_str(), t.c_str(), type.c_str(), server.c_str(), name,
                                        group.c_str(), b.c_str(), main_detour.c_str(),
                                        txt(config->dns_runtime_fallback_strategy),
                                        config->dns_runtime_fallback_timeout, &group_needs_bootstrap)) {
      logger_log(LOG_LEVEL_ERR, kSection, "Section %s: failed to add runtime DNS fallback", name);
      return "";
    }
    result = group;
  }
  if (dns_type_is_encrypted(type.c_str()) || group_needs_bootstrap) {
    std::string bootstrap_detour;
    if (uses_engine && dns_value_is_set(config->dns_bootstrap_outbound))
      bootstrap_detour = route_tag_of(config->dns_bootstrap_outbound->c_str());
    else if (section->bootstrap_via_outbound)
      bootstrap_detour = normalize_detour(section, detour);
    else
      bootstrap_detour = SING_BOX_DIRECT_OUT_TAG;
    if (sing_box_cf_add_dns_server(doc, bootstrap_type.c_str(), b.c_str(), bootstrap_server.c_str(), nullptr,
                                   bootstrap_detour.c_str(), true) != 0) {
      logger_log(LOG_LEVEL_ERR, kSection, "Section %s: failed to add bootstrap DNS", name);
      return "";
    }
  }
  logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: DNS server added with tag=%s", name, t.c_str());
  return result;
}
