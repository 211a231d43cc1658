// The in-memory sing-box configuration document and the small set of
// operations every generator builds it with: containers made on demand,
// members written in a fixed order, one log line per operation, and a tag
// index that keeps outbound lookups cheap in documents with many outbounds.
//
// Ownership: the document owns everything attached to it. Operations handed
// a json_ptr take it (it is released when it cannot be attached); getters
// return borrowed values that live as long as the document and the element.
#pragma once

#include <json-c/json.h>

#include <cstdint>

#include "config/singbox_version.h"
#include "engine/config_file_save.h"
#include "platform/json_ptr.h"

// The document: a json-c object with log, dns, inbounds, outbounds and route
// (experimental and ntp come later when a build adds them).
using singbox_config = json_object;

constexpr int64_t SING_BOX_PROXY_ROUTING_MARK = 0x40000000;
inline constexpr const char *SING_BOX_DIRECT_OUT_TAG = "direct-out";
inline constexpr const char *SING_BOX_MIXED_LISTEN = "127.0.0.2";
inline constexpr const char *SING_BOX_DEFAULT_RULESET_FORMAT = "binary";
inline constexpr const char *SING_BOX_DEFAULT_DOH_PATH = "/dns-query";
// The address ranges the FakeIP DNS server hands out.
inline constexpr const char *SING_BOX_FAKEIP_INET4_RANGE = "198.18.0.0/15";
inline constexpr const char *SING_BOX_FAKEIP_INET6_RANGE = "2001:2::/48";

// ---- document and helpers ---------------------------------------------------

// {"log":{"level":"info","timestamp":true},"dns":{},"inbounds":[],
//  "outbounds":[],"route":{}}, or none.
json_ptr sing_box_config_init();
void sing_box_cm_configure_log(singbox_config *config, const char *level, bool timestamp);
int sing_box_cm_set_string(json_object *obj, const char *key, const char *value);
int sing_box_cm_set_server_port(json_object *obj, int port);
bool sing_box_str_empty(const char *text);
bool sing_box_is_valid_nat_behavior(const char *text);
// The member under the key unchanged when present (whatever its type), else a
// new empty object / array attached under the key. None for a non-object.
json_object *sing_box_cm_get_or_create_object(json_object *parent, const char *key);
json_object *sing_box_cm_get_or_create_array(json_object *parent, const char *key);

// ---- inbounds -----------------------------------------------------------------

int sing_box_cm_add_direct_inbound(singbox_config *config, const char *tag, const char *listen, int port);
int sing_box_cm_add_mixed_inbound(singbox_config *config, const char *tag, int port);
void sing_box_cm_add_tproxy_inbound_full(singbox_config *config, const char *tag, const char *listen, int port,
                                         bool udp_options, const char *udp_mapping, const char *udp_filtering,
                                         int udp_nat_max);
json_object *sing_box_cm_get_inbound(singbox_config *config, const char *tag);

// ---- outbounds ----------------------------------------------------------------

int sing_box_cm_add_direct_outbound(singbox_config *config, int64_t routing_mark);
int sing_box_cm_add_interface_outbound(singbox_config *config, const char *tag, const char *interface_name);
int sing_box_cm_add_selector_outbound_full(singbox_config *config, const char *tag, json_ptr members,
                                           const char *default_tag, bool interrupt);
int sing_box_cm_add_raw_outbound(singbox_config *config, json_ptr outbound);
void sing_box_cm_add_socks_outbound(singbox_config *config, const char *tag, const char *server, int port);
void sing_box_cm_add_shadowsocks_outbound(singbox_config *config, const char *tag, const char *server, int port,
                                          const char *password);
void sing_box_cm_add_anytls_outbound(singbox_config *config, const char *tag, const char *server, int port,
                                     const char *password);
void sing_box_cm_add_trojan_outbound(singbox_config *config, const char *tag, const char *server, int port,
                                     const char *password);
void sing_box_cm_add_vless_outbound(singbox_config *config, const char *tag, const char *server, int port,
                                    const char *uuid, const char *flow);
json_object *sing_box_cm_get_outbound(singbox_config *config, const char *tag);
void sing_box_cm_remove_outbound(singbox_config *config, const char *tag);

// The tag index of an outbounds array: the first object element whose `tag`
// equals, found through an index built incrementally on the array.
json_object *sing_box_cm_find_by_tag(json_object *array, const char *tag);
// Whoever deletes elements of an indexed array or changes a tag calls this.
void sing_box_cm_mark_tag_index_dirty(json_object *array);

// ---- transport and TLS ---------------------------------------------------------

void sing_box_cm_set_tls(singbox_config *config, const char *tag, const char *server_name, bool insecure);
void sing_box_cm_set_tls_full(singbox_config *config, const char *tag, const char *server_name, bool insecure,
                              const char *public_key, const char *short_id);
void sing_box_cm_set_grpc_transport(singbox_config *config, const char *tag, const char *service_name);
void sing_box_cm_set_ws_transport(singbox_config *config, const char *tag, const char *path, json_ptr headers);

// ---- DNS ------------------------------------------------------------------------

int sing_box_cm_add_typed_dns_server(singbox_config *config, const char *type, const char *tag, const char *server,
                                     int port, const char *path, const char *domain_resolver, const char *detour);
int sing_box_cm_add_udp_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                   const char *domain_resolver, const char *detour);
int sing_box_cm_add_tcp_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                   const char *domain_resolver, const char *detour);
int sing_box_cm_add_tls_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                   const char *domain_resolver, const char *detour);
int sing_box_cm_add_https_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                     const char *path, const char *domain_resolver, const char *detour);
int sing_box_cm_add_h3_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                  const char *path, const char *domain_resolver, const char *detour);
int sing_box_cm_add_quic_dns_server(singbox_config *config, const char *tag, const char *server, int port,
                                    const char *domain_resolver, const char *detour);
// A configuration DNS type word ("udp", "tcp", "dot", "doh", "doq", "h3") and
// a server spec, normalised into host, port and path, added through its row.
int sing_box_cf_add_dns_server(singbox_config *config, const char *type, const char *tag, const char *server,
                               const char *domain_resolver, const char *detour, bool strict);
void sing_box_cm_add_fakeip_dns_server(singbox_config *config, bool ipv6);
int sing_box_cm_add_dns_rule_with_action(singbox_config *config, json_ptr rule, const char *action,
                                         const char *server);
int sing_box_cm_add_dns_route_rule(singbox_config *config, json_ptr rule, const char *server);
void sing_box_cm_add_dns_reject_rule(singbox_config *config, json_ptr rule);
void sing_box_cm_configure_dns_full(singbox_config *config, const char *final_tag, const char *strategy,
                                    bool disable_cache, bool independent_cache, bool optimistic_capable,
                                    bool optimistic);

// ---- route ----------------------------------------------------------------------

void sing_box_cm_configure_route_full(singbox_config *config, const char *final_tag, bool auto_detect,
                                      const char *default_interface, const char *default_domain_resolver);
int sing_box_cm_add_route_rule(singbox_config *config, json_ptr rule, const char *outbound);
int sing_box_cm_add_reject_route_rule(singbox_config *config, json_ptr rule);
int sing_box_cm_add_hijack_dns_route_rule(singbox_config *config, json_ptr rule);
json_object *sing_box_cm_get_route_rule(singbox_config *config, int index);
int sing_box_cm_insert_route_rule_at(singbox_config *config, json_ptr rule, int index, const char *outbound);
void sing_box_cm_patch_route_rule(singbox_config *config, int index, const char *key, json_ptr value);
int sing_box_cm_add_local_ruleset(singbox_config *config, const char *tag, const char *format, const char *path);
void sing_box_cm_add_inline_ruleset(singbox_config *config, const char *tag, json_ptr rules);
// Appends new references of the items' elements to the `rule_set` of the
// rule at the index (or of the sub-rule a logical rule chooses); the caller
// keeps its array.
void sing_box_cm_append_to_route_rule_array(singbox_config *config, int index, json_object *items,
                                            bool to_inverted);
