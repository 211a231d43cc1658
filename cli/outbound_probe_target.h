// The endpoint one routing section's traffic leaves through (main outbound,
// its chain upstream or its failover backup) and how to find it: from the
// status document's recorded probe targets, the running engine's outbounds,
// the Clash API's selector choices, or the section's own options and links.
#pragma once

#include <json-c/json.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/netlink_utils.h"

constexpr int PROBE_SOCKTYPE_TCP = 1;
constexpr int PROBE_SOCKTYPE_UDP = 2;
constexpr int PROBE_NOT_PROBED = -1;
constexpr int PROBE_UNREACHABLE = 0;
constexpr int PROBE_REACHABLE = 1;

struct outbound_probe_address {
  sockaddr_storage addr{};
  socklen_t length = 0;  // 16 IPv4, 28 IPv6
  int family = 0;
};

struct outbound_probe_target {
  std::string section;      // 63
  std::string type;         // 15: "proxy", "vpn", "block" or the connection type
  std::string protocol;     // 31
  std::string tls_profile;  // 15
  std::string server;       // 255
  int32_t port = 0;
  int32_t socktype = PROBE_SOCKTYPE_TCP;
  std::string interface;    // 31
  std::string vpn_kind;     // 15
  int32_t mtu_configured = -1;
  int32_t mtu_live = -1;
  int32_t reachable = PROBE_NOT_PROBED;
  int32_t latency_ms = -1;
  int fd = -1;                  // the current connect attempt
  int64_t attempt_start_ns = 0; // monotonic
  int64_t batch_start_ns = 0;   // monotonic
  std::vector<outbound_probe_address> addrs;
  size_t cursor = 0;            // next address not yet tried
  // The name found no free resolver thread: nothing was tried.
  bool resolve_skipped = false;
};

void outbound_probe_target_init(outbound_probe_target *target, const char *section);
void outbound_probe_target_free_addrs(outbound_probe_target *target);

struct ProxyConfig;
int proxy_probe_socktype(const ProxyConfig *proxy);
int outbound_json_probe_socktype(json_object *outbound);

// The member a selector group currently uses, followed through nested
// selectors (16 names at most); "" when the group has no choice.
std::string clash_selector_resolve_chain(json_object *proxies_doc, const char *group);

struct probe_endpoint {
  std::string server;
  int32_t port = 0;
  std::string protocol;
  std::string interface;
  int32_t socktype = PROBE_SOCKTYPE_TCP;
};
// 1 when the outbound tagged `tag` (followed through selectors and URL
// tests, nine levels at most) leads to a server or a bound interface.
int singbox_outbound_endpoint_walk(json_object *outbounds, const char *tag, int depth, probe_endpoint *out);
// 1 when the status document records a probe target for the section's tag.
int status_probe_target_lookup(json_object *status, const char *section, const char *tag, probe_endpoint *out);
// The main endpoint of a section the engine runs; `type` becomes "proxy" or
// "vpn" when found, stays empty otherwise.
void fptn_client_socket_probe(json_object *proxies_doc, json_object *status, json_object *outbounds,
                              const char *section, std::string *type, probe_endpoint *out);
int outbound_probe_target_from_section(json_object *status, json_object *outbounds, const char *section,
                                       outbound_probe_target *target);
int outbound_probe_target_failover_backup(json_object *status, json_object *outbounds, const char *section,
                                          outbound_probe_target *target);
void outbound_probe_target_from_link(const char *link, const char *section, probe_endpoint *out);
void outbound_probe_target_from_outbound_json(const char *text, probe_endpoint *out);
void outbound_probe_target_vpn_details(outbound_probe_target *target, const nl_interface_t *entries, int count);
json_object *outbound_probe_target_to_json(const outbound_probe_target *target);
// "udp_unchecked" for a UDP endpoint left unprobed, else "default".
const char *outbound_probe_mode(const outbound_probe_target *target);
