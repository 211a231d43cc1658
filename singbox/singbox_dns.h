// The engine's DNS block: the main server and its bootstrap resolver, their
// direct twins for health checks, recovery candidates and originals, the
// runtime fallback group, the endpoint resolver, FakeIP and dnsmasq servers,
// per-section servers; the probe listeners with their rules, the bootstrap
// runtime's DNS endpoint and the standalone DNS block of its configuration.
#pragma once

#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "dns/dns_candidates.h"
#include "singbox/singbox_config_model.h"

// A DNS option counts as set when non-empty and not "undefined".
bool dns_value_is_set(const char *text);
bool dns_value_is_set(const config_text &text);

// "dns-main-runtime" with sing-box 1.14+ and the runtime fallback on, else
// "dns-main".
const char *singbox_dns_main_server_tag(const config_record *config);
// The runtime DNS fallback group is built only for a 1.14 engine whose build
// has the fallback DNS server.
bool singbox_dns_runtime_fallback_usable(const config_record *config, bool enabled);
// The configured main type (also under a temporary override), else "doh".
std::string singbox_dns_main_probe_type(const config_record *config);
json_object *singbox_dns_find_server(singbox_config *config, const char *tag);

// 1 on success, 0 on failure (the whole build fails).
int singbox_dns_add_servers(singbox_config *doc, const config_record *config, const apply_build &build,
                            const section_record *catch_all,
                            bool catch_all_no_fakeip);
// The DNS tag a section's rules use, or "" (no DNS settings or failure).
std::string section_add_dns_server(singbox_config *doc, const section_record *section, const char *detour,
                                   const config_record *config);
// Where the runtime fallback candidates of a group come from.
int singbox_dns_add_fallback_group(singbox_config *doc, const char *group, const char *primary, const char *type,
                                   const char *server, const char *source_section, const char *prefix,
                                   const char *bootstrap_tag, const char *detour, const char *strategy,
                                   int timeout_seconds, bool *needs_bootstrap);
int singbox_dns_add_candidate_servers(singbox_config *doc, const dns_candidate *candidates, size_t count,
                                      const char *main_detour, const char *bootstrap_detour,
                                      const char *bootstrap_tag);
int singbox_dns_add_server_by_type(singbox_config *doc, const char *tag, const char *type, const char *host, int port,
                                   const char *path, const char *domain_resolver, const char *detour);
int singbox_dns_add_endpoint_resolver(singbox_config *doc, const char *main_type, const char *main_server,
                                      const char *bootstrap_type, const char *bootstrap_server);

// ---- probes and the bootstrap runtime's DNS ----

int singbox_dns_add_health_inbounds(singbox_config *doc, const config_record *config);
int singbox_dns_add_health_rules(singbox_config *doc, const config_record *config);
int singbox_dns_add_fallback_probes(singbox_config *doc);
// Sets action "route" and the server and inserts the rule at the index of
// dns.rules; -1 (rule released) on failure.
int singbox_dns_insert_route_rule_at(singbox_config *doc, json_ptr rule, const char *server, int index);
int singbox_sections_add_bootstrap_dns_endpoint(singbox_config *doc, const char *resolver);

// The effective DNS settings of one section (texts borrowed from the records).
struct singbox_dns_profile {
  const char *type = nullptr;
  const char *strategy = nullptr;
  const char *server = nullptr;
  const char *bootstrap_type = nullptr;
  const char *bootstrap_server = nullptr;
  bool main_via_outbound = false;
  bool bootstrap_via_outbound = false;
  bool uses_global = false;
};
bool singbox_dns_resolve_profile(const config_record *config, const section_record *section,
                                 singbox_dns_profile *profile);
int singbox_sections_configure_standalone_dns(singbox_config *doc, bool optimistic_capable, const char *type,
                                              const char *strategy, const char *server, const char *bootstrap_type,
                                              const char *bootstrap_server, const char *main_detour,
                                              const char *bootstrap_detour, std::string *resolver);
