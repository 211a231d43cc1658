// The DNS servers of the engine's configuration: main and bootstrap servers,
// their direct twins, recovery candidates and originals, the runtime fallback
// group, the endpoint resolver and the per-section servers.
#include "singbox/singbox_dns.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/bootstrap_route.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "config/section_utils.h"
#include "dns/dns_endpoints.h"
#include "singbox/build_facts.h"
#include "engine/runtime_probes.h"

namespace {

constexpr const char *kDns = "singbox_dns";
constexpr const char *kCmDns = "sing_box_dns";
constexpr const char *kSection = "section_parser";
constexpr const char *kDefaultBootstrap = "77.88.8.8";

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

bool has_fully_routed_ips(const config_record *config, const apply_build &build) {
  for (auto [s, sb] : sections_with_builds(*config, build))
    if (s && sb.enabled && !sb.fully_routed_ips.empty()) return true;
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

namespace {

// The engine's DNS settings with their defaults, and what the servers added
// from them share.
struct engine_dns {
  std::string type;
  std::string server;
  bool encrypted = false;
  std::string bootstrap_type;
  std::string bootstrap_server;
  std::string main_detour;
  std::string bootstrap_detour;
  bool recovery = false;
  std::string probe_type;
  std::vector<dns_candidate> main_candidates;
  std::vector<dns_candidate> bootstrap_candidates;
  size_t main_count = 0;
  size_t bootstrap_count = 0;
  bool encrypted_candidate = false;  // some main recovery candidate needs bootstrap-dns
  bool needs_bootstrap = false;      // bootstrap-dns is asked for by a candidate or the fallback group
  endpoint ep;                       // dns-main as added
  std::string twin_type;             // the type of dns-main's direct twin
};

engine_dns read_engine_dns(const config_record *config) {
  engine_dns d;
  d.type = dns_value_is_set(config->dns.dns_type) ? *config->dns.dns_type : "doh";
  d.server = dns_value_is_set(config->dns.dns_server) ? *config->dns.dns_server : dns_default_server(d.type.c_str());
  d.encrypted = dns_type_is_encrypted(d.type.c_str());
  d.bootstrap_type = dns_type_is_valid(txt(config->dns.bootstrap_dns_type)) ? *config->dns.bootstrap_dns_type : "udp";
  d.bootstrap_server =
      dns_value_is_set(config->dns.bootstrap_dns_server) ? *config->dns.bootstrap_dns_server : kDefaultBootstrap;
  return d;
}

// The DNS block: final server, strategy and the cache flags.
void configure_dns_block(singbox_config *doc, const config_record *config, const apply_build &build,
                         const section_record *catch_all,
                         bool catch_all_no_fakeip) {
  const bool v114 = config->singbox_at_least_1_14;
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
  if (v114 && config_ipv6_selective_only(config, build) && strategy == "ipv4_only") strategy = "prefer_ipv4";
  const bool optimistic =
      v114 && config->dns_optimistic_cache && singbox_runtime_accepts(SINGBOX_MEMBER_DNS_OPTIMISTIC) == 1;
  sing_box_cm_configure_dns_full(doc, final_tag.c_str(), strategy.c_str(), false, true, v114, optimistic);
}

// The detours and, with DNS recovery on, its candidates.
void load_detours_and_candidates(const config_record *config, engine_dns &d) {
  d.main_detour = engine_detour(config->dns_main_outbound);
  d.bootstrap_detour = engine_detour(config->dns_bootstrap_outbound);
  d.recovery = dns_recovery_enabled();
  d.probe_type = singbox_dns_main_probe_type(config);
  d.main_candidates.resize(DNS_CANDIDATE_MAX);
  d.bootstrap_candidates.resize(DNS_BOOTSTRAP_CANDIDATE_MAX);
  if (d.recovery) {
    d.main_count = dns_recovery_main_candidates(d.probe_type.c_str(), d.main_candidates.data());
    d.bootstrap_count = dns_recovery_bootstrap_candidates(d.bootstrap_candidates.data());
    for (size_t i = 0; i < d.main_count; i++)
      d.encrypted_candidate = d.encrypted_candidate || dns_type_is_encrypted(d.main_candidates[i].type);
  }
}

void log_dns_main(const engine_dns &d) {
  const endpoint &ep = d.ep;
  const char *path = or_default(ep.path, SING_BOX_DEFAULT_DOH_PATH);
  const char *detour = d.main_detour.c_str();
  if (d.type == "doh")
    logger_log(LOG_LEVEL_DEBUG, kDns, "Using DoH DNS server: %s:%d%s (detour=%s)", ep.host, ep.port, path, detour);
  else if (d.type == "dot")
    logger_log(LOG_LEVEL_INFO, kDns, "Using DoT DNS server: %s:%d (detour=%s)", ep.host, ep.port, detour);
  else if (d.type == "doq")
    logger_log(LOG_LEVEL_INFO, kDns, "Using DoQ DNS server: %s:%d (detour=%s)", ep.host, ep.port, detour);
  else if (d.type == "h3")
    logger_log(LOG_LEVEL_INFO, kDns, "Using H3 DNS server: %s:%d%s (detour=%s)", ep.host, ep.port, path, detour);
  else if (d.type == "tcp")
    logger_log(LOG_LEVEL_INFO, kDns, "Using TCP DNS server: %s:%d (detour=%s)", ep.host, ep.port, detour);
  else
    logger_log(LOG_LEVEL_INFO, kDns, "Using UDP DNS server: %s:%d (detour=%s)", ep.host, ep.port, detour);
}

// dns-main; a server that does not parse falls back to UDP port 53.
bool add_dns_main(singbox_config *doc, engine_dns &d) {
  d.twin_type = d.type;
  if (!parse_endpoint(d.type.c_str(), d.server.c_str(), d.ep, false)) {
    logger_log(LOG_LEVEL_WARN, kDns, "Failed to normalize dns_server '%s' for type=%s, falling back to udp/53",
               d.server.c_str(), d.type.c_str());
    d.ep = endpoint{};
    snprintf(d.ep.host, sizeof d.ep.host, "%s", or_default(d.server.c_str(), "8.8.8.8"));
    d.twin_type = "udp";
    return sing_box_cm_add_udp_dns_server(doc, "dns-main", d.ep.host, 53, nullptr, d.main_detour.c_str()) == 0;
  }
  const char *resolver = d.encrypted ? "bootstrap-dns" : nullptr;
  if (!d.encrypted && d.type != "tcp") d.twin_type = "udp";
  if (singbox_dns_add_server_by_type(doc, "dns-main", d.twin_type.c_str(), d.ep.host, d.ep.port, d.ep.path, resolver,
                                     d.main_detour.c_str()) != 0)
    return false;
  log_dns_main(d);
  return true;
}

bool add_recovery_candidate_servers(singbox_config *doc, const engine_dns &d) {
  if (!d.recovery) return true;
  return singbox_dns_add_candidate_servers(doc, d.bootstrap_candidates.data(), d.bootstrap_count,
                                           d.main_detour.c_str(), d.bootstrap_detour.c_str(), "bootstrap-dns") &&
         singbox_dns_add_candidate_servers(doc, d.main_candidates.data(), d.main_count, d.main_detour.c_str(),
                                           d.bootstrap_detour.c_str(), "bootstrap-dns");
}

// The runtime fallback group over dns-main.
bool add_runtime_fallback_group(singbox_config *doc, const config_record *config, engine_dns &d) {
  d.needs_bootstrap = d.encrypted_candidate;
  if (!singbox_dns_runtime_fallback_usable(config, config->dns.dns_runtime_fallback_enabled)) return true;
  bool group_needs_bootstrap = false;
  if (!singbox_dns_add_fallback_group(doc, "dns-main-runtime", "dns-main", d.type.c_str(), d.server.c_str(), "engine",
                                      nullptr, "bootstrap-dns", d.main_detour.c_str(),
                                      txt(config->dns_runtime_fallback_strategy),
                                      config->dns_runtime_fallback_timeout, &group_needs_bootstrap))
    return false;
  d.needs_bootstrap = d.encrypted_candidate || group_needs_bootstrap;
  return true;
}

// The bootstrap resolvers and the direct twin of dns-main.
bool add_bootstrap_resolvers_and_twin(singbox_config *doc, const engine_dns &d) {
  if (d.encrypted || d.needs_bootstrap) {
    if (sing_box_cf_add_dns_server(doc, d.bootstrap_type.c_str(), "bootstrap-dns", d.bootstrap_server.c_str(), nullptr,
                                   d.bootstrap_detour.c_str(), true) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add bootstrap DNS server");
      return false;
    }
  }
  if (d.encrypted || d.encrypted_candidate) {
    if (sing_box_cf_add_dns_server(doc, d.bootstrap_type.c_str(), "bootstrap-health-direct",
                                   d.bootstrap_server.c_str(), nullptr, SING_BOX_DIRECT_OUT_TAG, true) != 0) {
      logger_log(LOG_LEVEL_ERR, kDns, "Failed to add direct bootstrap DNS health server");
      return false;
    }
  }
  if (singbox_dns_add_server_by_type(doc, "dns-main-health-direct", d.twin_type.c_str(), d.ep.host, d.ep.port,
                                     d.ep.path,
                                     dns_type_is_encrypted(d.twin_type.c_str()) ? "bootstrap-health-direct" : nullptr,
                                     SING_BOX_DIRECT_OUT_TAG) != 0) {
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to add direct dns-main health server");
    return false;
  }
  return true;
}

// The configured (not overridden) servers, for the recovery checks.
bool add_original_servers(singbox_config *doc, const config_record *config, const engine_dns &d) {
  if (!d.recovery) return true;
  const bool over = config->dns_override_active;
  std::string o_server = over && dns_value_is_set(config->configured_dns_server) ? *config->configured_dns_server
                         : dns_value_is_set(config->dns.dns_server)                  ? *config->dns.dns_server
                                                                                 : dns_default_server(d.probe_type.c_str());
  std::string o_bserver = over && dns_value_is_set(config->configured_bootstrap_dns_server)
                              ? *config->configured_bootstrap_dns_server
                              : d.bootstrap_server;
  std::string o_btype = over && dns_type_is_valid(txt(config->configured_bootstrap_dns_type))
                            ? *config->configured_bootstrap_dns_type
                            : d.bootstrap_type;
  endpoint oe;
  if (!parse_endpoint(d.probe_type.c_str(), o_server.c_str(), oe, false)) {
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to normalize original DNS Recovery profile");
    return false;
  }
  if (sing_box_cf_add_dns_server(doc, o_btype.c_str(), "dns-original-bootstrap", o_bserver.c_str(), nullptr,
                                 d.bootstrap_detour.c_str(), true) != 0) {
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to add original bootstrap DNS health server");
    return false;
  }
  if (singbox_dns_add_server_by_type(doc, "dns-original-main", d.probe_type.c_str(), oe.host, oe.port, oe.path,
                                     dns_type_is_encrypted(d.probe_type.c_str()) ? "dns-original-bootstrap" : nullptr,
                                     d.main_detour.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to add original main DNS health server");
    return false;
  }
  return true;
}

// The independent resolver of the proxies' endpoints, when DNS leaves
// through a detour.
bool add_endpoint_resolver_if_needed(singbox_config *doc, const engine_dns &d) {
  bool detour_needed = dns_detour_needed(d.type.c_str(), d.main_detour.c_str(), d.bootstrap_detour.c_str());
  if (!detour_needed && !(d.needs_bootstrap && d.bootstrap_detour != SING_BOX_DIRECT_OUT_TAG)) return true;
  const char *resolver_type = !detour_needed && dns_type_is_plain(d.type.c_str()) ? "doh" : d.type.c_str();
  if (singbox_dns_add_endpoint_resolver(doc, resolver_type, d.server.c_str(), d.bootstrap_type.c_str(),
                                        d.bootstrap_server.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to add independent endpoint-dns resolver");
    return false;
  }
  return true;
}

// The resolver of the whitelist bootstrap runtime, while it routes.
bool add_whitelist_runtime_resolver(singbox_config *doc, const config_record *config) {
  if (bootstrap_route_active_mode() != BOOTSTRAP_ROUTE_MODE_WHITELIST) return true;
  const char *wl_type = dns_type_is_valid(txt(config->whitelist_bootstrap_dns_type))
                            ? txt(config->whitelist_bootstrap_dns_type)
                            : "udp";
  const char *wl_server = dns_value_is_set(config->whitelist_bootstrap_dns_server)
                              ? txt(config->whitelist_bootstrap_dns_server)
                              : kDefaultBootstrap;
  if (sing_box_cf_add_dns_server(doc, wl_type, "bootstrap-runtime-dns", wl_server, nullptr, SING_BOX_DIRECT_OUT_TAG,
                                 true) != 0) {
    logger_log(LOG_LEVEL_ERR, kDns, "Failed to add merged bootstrap runtime DNS server");
    return false;
  }
  return true;
}

// The catch-all's own server, FakeIP, and dnsmasq for local names.
void add_catch_all_fakeip_and_local(singbox_config *doc, const config_record *config, const apply_build &build,
                                    const section_record *catch_all,
                                    bool catch_all_no_fakeip) {
  if (catch_all && catch_all_no_fakeip) {
    std::string tag = section_add_dns_server(doc, catch_all, route_tag_of(catch_all->uci_name.c_str()).c_str(), config);
    logger_log(LOG_LEVEL_INFO, kDns, "Added DNS server for catch-all section: %s", tag.empty() ? "(none)" : tag.c_str());
  }
  const bool fakeip = config_fakeip_in_use(config, build) != 0;
  if (fakeip) sing_box_cm_add_fakeip_dns_server(doc, build.global.ipv6_effective);
  const bool excluded_sources = !config->global_excluded_src_ips.empty();
  if (config->dns_hijack || has_fully_routed_ips(config, build) || fakeip || excluded_sources) {
    sing_box_cm_add_udp_dns_server(doc, "dns-local", "127.0.0.1", 53, nullptr, SING_BOX_DIRECT_OUT_TAG);
    logger_log(LOG_LEVEL_DEBUG, kDns, "Added dns-local server (dnsmasq fallback for local domains)");
  }
}

}  // namespace

int singbox_dns_add_servers(singbox_config *doc, const config_record *config, const apply_build &build,
                            const section_record *catch_all,
                            bool catch_all_no_fakeip) {
  if (!doc || !config) return 0;
  engine_dns d = read_engine_dns(config);
  configure_dns_block(doc, config, build, catch_all, catch_all_no_fakeip);
  load_detours_and_candidates(config, d);
  if (!add_dns_main(doc, d) || !add_recovery_candidate_servers(doc, d) || !add_runtime_fallback_group(doc, config, d) ||
      !add_bootstrap_resolvers_and_twin(doc, d) || !add_original_servers(doc, config, d) ||
      !add_endpoint_resolver_if_needed(doc, d) || !add_whitelist_runtime_resolver(doc, config))
    return 0;
  add_catch_all_fakeip_and_local(doc, config, build, catch_all, catch_all_no_fakeip);
  return 1;
}

namespace {

// A section's DNS: its own, else the engine's (with the section's bootstrap
// where it sets one).
struct section_dns {
  std::string type;
  std::string server;
  std::string bootstrap_type;
  std::string bootstrap_server;
  bool uses_engine = false;
};

// None when neither the section nor the engine names a DNS server.
std::optional<section_dns> read_section_dns(const section_record *section, const config_record *config) {
  const char *name = section->uci_name.c_str();
  section_dns d;
  if (dns_value_is_set(section->dns.dns_type) && dns_value_is_set(section->dns.dns_server)) {
    d.type = *section->dns.dns_type;
    d.server = *section->dns.dns_server;
    d.bootstrap_type = txt(section->dns.bootstrap_dns_type) ? *section->dns.bootstrap_dns_type : "";
    d.bootstrap_server = dns_value_is_set(section->dns.bootstrap_dns_server) ? *section->dns.bootstrap_dns_server : "";
  } else if (config && dns_value_is_set(config->dns.dns_type) && dns_value_is_set(config->dns.dns_server)) {
    d.uses_engine = true;
    d.type = *config->dns.dns_type;
    d.server = *config->dns.dns_server;
    d.bootstrap_type = dns_type_is_valid(txt(section->dns.bootstrap_dns_type)) ? *section->dns.bootstrap_dns_type
                                                                           : config->dns.bootstrap_dns_type.value_or("");
    d.bootstrap_server = dns_value_is_set(section->dns.bootstrap_dns_server)
                             ? *section->dns.bootstrap_dns_server
                             : config->dns.bootstrap_dns_server.value_or("");
    logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: using global DNS settings (type=%s, server=%s)", name,
               d.type.c_str(), d.server.c_str());
  } else {
    logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: no per-section DNS configured", name);
    return std::nullopt;
  }
  if (!dns_type_is_valid(d.bootstrap_type.c_str())) d.bootstrap_type = "udp";
  if (!dns_value_is_set(d.bootstrap_server.c_str())) d.bootstrap_server = kDefaultBootstrap;
  return d;
}

// The engine's outbound for engine DNS, the section's route when DNS goes
// through it, else direct.
std::string section_dns_detour(const section_record *section, const char *detour, bool uses_engine,
                               const config_text &engine_outbound, bool via_outbound) {
  if (uses_engine && dns_value_is_set(engine_outbound)) return route_tag_of(engine_outbound->c_str());
  if (via_outbound) return normalize_detour(section, detour);
  return SING_BOX_DIRECT_OUT_TAG;
}

// The section's server under its tag; an unknown type is asked over UDP.
// 0, or the failure of the add.
int add_section_server(singbox_config *doc, const section_record *section, const section_dns &d, const char *tag,
                       const char *bootstrap_tag, const std::string &main_detour) {
  const char *name = section->uci_name.c_str();
  const std::string &type = d.type;
  endpoint ep;
  if (!parse_endpoint(type.c_str(), d.server.c_str(), ep, false)) {
    logger_log(LOG_LEVEL_ERR, kSection, "Section %s: failed to normalize dns_server '%s' for type=%s", name,
               d.server.c_str(), type.c_str());
    ep = endpoint{};
    snprintf(ep.host, sizeof ep.host, "%s", d.server.c_str());
    ep.port = default_port_of(type.c_str());
  }
  const char *path = or_default(ep.path, SING_BOX_DEFAULT_DOH_PATH);
  if (type == "udp" || type == "tcp")
    return singbox_dns_add_server_by_type(doc, tag, type.c_str(), ep.host, ep.port, nullptr, nullptr,
                                          main_detour.c_str());
  if (type == "doh" || type == "dot" || type == "doq" || type == "h3") {
    int rc = singbox_dns_add_server_by_type(doc, tag, type.c_str(), ep.host, ep.port, path, bootstrap_tag,
                                            main_detour.c_str());
    if (type == "doh")
      logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: added DoH DNS server=%s path=%s bootstrap=%s", name, ep.host,
                 path, d.bootstrap_server.c_str());
    else if (type == "dot")
      logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: added DoT DNS with bootstrap %s", name,
                 d.bootstrap_server.c_str());
    else if (type == "doq")
      logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: added DoQ DNS with bootstrap %s", name,
                 d.bootstrap_server.c_str());
    else
      logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: added H3 DNS server=%s path=%s bootstrap=%s", name, ep.host,
                 path, d.bootstrap_server.c_str());
    return rc;
  }
  logger_log(LOG_LEVEL_WARN, kSection, "Section %s: unknown DNS type '%s', falling back to UDP", name, type.c_str());
  return sing_box_cm_add_udp_dns_server(doc, tag, ep.host, ep.port, nullptr, main_detour.c_str());
}

}  // namespace

std::string section_add_dns_server(singbox_config *doc, const section_record *section, const char *detour,
                                   const config_record *config) {
  if (!doc || !section) return "";
  const char *name = section->uci_name.c_str();
  std::optional<section_dns> found = read_section_dns(section, config);
  if (!found) return "";
  const section_dns &d = *found;

  const std::string t = section_dns_tag(section);
  const std::string b = section_bootstrap_tag(section);
  const std::string main_detour =
      section_dns_detour(section, detour, d.uses_engine, config ? config->dns_main_outbound : config_text{},
                         section->dns_via_outbound);
  logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: adding DNS server type=%s, server=%s, detour=%s", name,
             d.type.c_str(), d.server.c_str(), main_detour.c_str());
  if (add_section_server(doc, section, d, t.c_str(), b.c_str(), main_detour) != 0) return "";

  std::string result = t;
  bool group_needs_bootstrap = false;
  if (!d.uses_engine && singbox_dns_runtime_fallback_usable(config, section->dns.dns_runtime_fallback_enabled)) {
    std::string group = t + "-runtime";
    if (group.size() > 159 ||
        !singbox_dns_add_fallback_group(doc, group.c_str(), t.c_str(), d.type.c_str(), d.server.c_str(), name,
                                        group.c_str(), b.c_str(), main_detour.c_str(),
                                        txt(config->dns_runtime_fallback_strategy),
                                        config->dns_runtime_fallback_timeout, &group_needs_bootstrap)) {
      logger_log(LOG_LEVEL_ERR, kSection, "Section %s: failed to add runtime DNS fallback", name);
      return "";
    }
    result = group;
  }
  if (dns_type_is_encrypted(d.type.c_str()) || group_needs_bootstrap) {
    const std::string bootstrap_detour =
        section_dns_detour(section, detour, d.uses_engine, config ? config->dns_bootstrap_outbound : config_text{},
                           section->bootstrap_via_outbound);
    if (sing_box_cf_add_dns_server(doc, d.bootstrap_type.c_str(), b.c_str(), d.bootstrap_server.c_str(), nullptr,
                                   bootstrap_detour.c_str(), true) != 0) {
      logger_log(LOG_LEVEL_ERR, kSection, "Section %s: failed to add bootstrap DNS", name);
      return "";
    }
  }
  logger_log(LOG_LEVEL_DEBUG, kSection, "Section %s: DNS server added with tag=%s", name, t.c_str());
  return result;
}
