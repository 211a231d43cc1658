// check_dns_available: whether name resolution works at every stage the
// product sets up (configured main DNS, bootstrap, the engine's listeners
// and fallback candidates, dnsmasq, dns-failsafe-proxy) and whether what the
// engine applies matches the configuration. One JSON report.
#pragma once

#include <json-c/json.h>

#include <string>

#include "singbox/singbox_runtime_view.h"

void cli_diagnostics_check_dns_available();

// 1 when the applied server is the configured type/server/detour.
int cli_diagnostics_dns_server_matches(const char *type, const char *server, const char *expected_detour,
                                       const singbox_dns_server_info &applied, bool strict);
// 1 when found and its detour is neither empty nor "direct-out".
int dns_server_info_has_proxy_detour(const singbox_dns_server_info &info);
// Adds "<prefix>_active_detour": the member the server's detour currently
// uses through the Clash API's selector choices, when that differs from the
// detour itself (nothing without a proxies document).
void cli_diagnostics_add_active_detour(json_object *obj, const char *prefix, const singbox_dns_server_info &info,
                                       json_object *proxies_doc);
// "direct-out", or the section's outbound tag when the flag is on and the
// section named.
std::string cli_diagnostics_expected_detour(bool via_outbound, const char *outbound_section);
// The bootstrap candidate the engine probes for a (type, server) pair: 1
// with the port of its health inbound. Those inbounds serve the bootstrap
// recovery candidates under their bootstrap tags, so the pair is looked up
// among exactly those.
int cli_diagnostics_bootstrap_candidate_port(const singbox_runtime_view *view, const char *type, const char *server,
                                             const char *expected_detour, int *port);
// 1 with the port of the DNS health inbound (127.0.0.49) that the server's
// first matching rule names.
int cli_diagnostics_find_dns_health_inbound(const singbox_runtime_view *view, const char *tag,
                                            const char *expected_detour, int *port);
