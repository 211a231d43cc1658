// How every proxy of an apply runs, settled between the proxy parsing and the
// engines' configurations: the parsing of chain and failover proxies (the walk
// over them is config/section_proxy_traversal.h), the xray bridge ports of the
// pool 20200–20699 and their check, and the section's prepared chain outbounds
// for sing-box and for xray. The per-proxy force flags live with the pool
// builder (config/section_engine_preference.h).
#pragma once

#include "config/apply_build.h"
#include "config/config_record.h"
#include "config/section_proxy_traversal.h"
#include "proxy/proxy_config.h"

#include <cstdint>
#include <string>

constexpr int XRAY_BRIDGE_PORT_FIRST = 20200;
constexpr int XRAY_BRIDGE_PORT_LAST = 20699;
constexpr int XRAY_BRIDGE_POOL_SIZE = XRAY_BRIDGE_PORT_LAST - XRAY_BRIDGE_PORT_FIRST + 1;

// ---- traversal ---------------------------------------------------------------

// Probe record of section_proxy_runtime_needs_xray_cb.
struct section_proxy_runtime_xray_probe {
  bool active_only = false;  // ready bridges only, else any bridge port
  bool found = false;
};
// Sets `found` for a proxy with a bridge port (a ready bridge when
// active_only); always 1.
int section_proxy_runtime_needs_xray_cb(ProxyConfig *proxy, const section_record *section, void *probe);

// ---- parsing -------------------------------------------------------------------

// The description of a proxy in log lines (no source word, the section's
// name), at most 1023 characters.
std::string section_proxy_runtime_proxy_label(const section_record *section, const ProxyConfig *proxy);
// A new record with the role set; none for an empty link or a link that does
// not parse (ERR naming `what`: "chain proxy" or "failover proxy").
ProxyConfigPtr section_proxy_runtime_parse_link(const section_record *section, const char *link, uint32_t role,
                                                const char *what);
// The first proxy of an xray-style outbound JSON text, parsed under the
// section's name as the parser's label, with the role set; none otherwise.
ProxyConfigPtr section_proxy_runtime_parse_outbound_json(const char *json, uint32_t role, const char *section_name);
// The section's chain proxy anew for this apply: released, then parsed for
// an enabled section chaining through a proxy (an xray outbound JSON, or a
// link for an empty or "url" type). A NaiveProxy chain is refused and marks
// the chain unsupported; an accepted one carries the section's engine
// preference.
void section_proxy_runtime_prepare_chain_proxy(const section_record *section, section_build &b);
// The section's single failover proxy anew: released, then parsed while the
// section and its failover are enabled and the failover is a proxy (a link
// for an empty or "url" type, an xray outbound JSON for "xray"). mieru and
// NaiveProxy links are refused.
void section_proxy_runtime_prepare_failover_proxy(const section_record *section, section_build &b);

// ---- xray bridge ports --------------------------------------------------------

// The bridge state becomes "assigned" with a port, else none; returns it.
int32_t section_proxy_runtime_mark_bridge(ProxyConfig *proxy);
// Gives every proxy the orchestrator sends to xray the next free port, in
// traversal order (each section's members, its failover proxies while its
// failover is active, then every chain proxy); proxies staying on sing-box
// end with no port. Sets *needs_xray when some proxy runs on xray; counts in
// *overflow the ones the pool had no port left for. Returns 1.
int section_proxy_runtime_assign_xray_ports(const config_record *config, apply_build &build, standalone_section *extra,
                                            uint32_t *next_port, bool *needs_xray, int *overflow);
// 1 when every assigned port lies in the pool and is used once; each fault
// is logged and the rest is still checked.
int section_proxy_runtime_check_xray_ports(const config_record *config, apply_build &build, standalone_section *extra);

// ---- chain artifacts -----------------------------------------------------------

enum : int { CHAIN_ROUTE_SINGBOX = 0, CHAIN_ROUTE_XRAY = 1 };
enum : int32_t { CHAIN_ARTIFACT_NONE = 0, CHAIN_ARTIFACT_READY = 1, CHAIN_ARTIFACT_UNAVAILABLE = 2 };
// Drops both artifacts with their states and failure codes.
void section_proxy_runtime_clear_chain_artifacts(const section_record *section, section_build &b);
// For an enabled section chaining through a parsed proxy link: the sing-box
// artifact, then the xray one.
void section_proxy_runtime_prepare_chain_artifacts(const section_record *section, section_build &b);
// One artifact: a ready outbound under "__chain_sing_cache" or
// "__chain_xray_cache", or the state "unavailable" with a failure code.
void section_proxy_runtime_prepare_chain_artifact(const section_record *section, section_build &b, int route);
