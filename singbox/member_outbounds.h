// One member outbound of a routing section from one source: a parsed proxy
// (native sing-box, or the local SOCKS hop to its xray bridge or helper), a
// helper program's local port, a network interface or the user's outbound
// JSON; with the adjustments every section outbound gets (UDP over TCP, TLS
// fragmentation, routing mark).
#pragma once

#include <json-c/json.h>

#include <string>

#include "config/config_record.h"
#include "engine/emit_result.h"
#include "platform/json_ptr.h"
#include "proxy/proxy_config.h"
#include "singbox/singbox_config_model.h"

// The loopback address of helper processes and xray bridges.
inline constexpr const char *SECTION_LOCAL_SOCKS_SERVER = "127.0.0.2";

enum : int {
  MEMBER_BUILT = 0,
  MEMBER_SKIPPED = 1,        // native member of a section whose chain cannot be built
  MEMBER_NEEDS_XRAY = 2,     // must run on xray, no ready bridge
  MEMBER_NAIVE_NO_PORT = 3,  // NaiveProxy helper port not assigned
  MEMBER_REJECTED = 4,       // refused by the emitter (it logged why)
  MEMBER_FAILED = 5,
};

struct member_outbound_result {
  int status = MEMBER_FAILED;
  json_ptr outbound;
  bool via_xray_bridge = false;
  // The emitter's decision record (its outbound always empty), when asked.
  EmitResult details;
};

// {"type":"socks","tag":…,"server":"127.0.0.2","server_port":port,"version":"5"}.
json_ptr singbox_sections_local_socks_outbound(const char *tag, int port);
json_ptr singbox_sections_xray_bridge_outbound(const ProxyConfig *proxy, const char *tag, const char *label);
// The native outbound of a proxy, carrying the proxy routing mark.
json_ptr singbox_sections_emit_proxy_outbound(const config_record *config, const section_record *section,
                                              const ProxyConfig *proxy, const char *tag, const char *label,
                                              member_outbound_result *details);
member_outbound_result singbox_sections_member_outbound(const config_record *config, const section_record *section, const section_build &b,
                                                        const ProxyConfig *proxy, const char *tag,
                                                        const char *label);
// 0 added, 1 skipped, -1 failed.
int singbox_sections_add_member_outbound(singbox_config *doc, const config_record *config,
                                         const section_record *section, const section_build &b, const ProxyConfig *proxy, const char *tag,
                                         const char *desync_mark, bool lenient, bool skip_allowed);
enum : int { SECTION_ROLE_MAIN = 0, SECTION_ROLE_FAILOVER = 2 };
json_ptr singbox_sections_role_outbound(const config_record *config, const section_record *section, section_build &b, int role,
                                        const char *type, const char *tag, const char *desync_mark,
                                        const char *label);
int singbox_sections_add_role_outbound(singbox_config *doc, const config_record *config, const section_record *section, section_build &b,
                                       int role, const char *type, const char *tag, const char *desync_mark,
                                       const char *label);
// The outbound of a user's sing-box JSON (an outbound, or a configuration
// whose first outbound is taken) under `tag`; none when the text is no such
// JSON, with `refusal` saying why.
json_ptr singbox_outbound_json_extract(const char *text, const char *tag, std::string &refusal);
// As above, the refusal logged under `label` (the tag when none).
json_ptr singbox_sections_parse_outbound_json(const char *text, const char *tag, const char *label);
void singbox_sections_apply_udp_over_tcp(json_object *outbound, const section_record *section, const char *tag);
void singbox_sections_apply_tls_fragment(json_object *outbound, const config_record *config,
                                         const ProxyConfig *proxy, const char *tag);
// The local SOCKS outbound to a helper's port (TrustTunnel, OpenFlux), with
// the desync mark; -1 for a missing argument or a port below 1.
int singbox_sections_add_helper_outbound(singbox_config *doc, const section_record *section, const char *tag,
                                         int port, const char *desync_mark);
int singbox_sections_add_interface_outbound(singbox_config *doc, const section_record *section, const char *tag,
                                            const char *interface_name, const char *desync_mark);
