// The proxy record: one outbound proxy server with its protocol, address,
// credentials, transport, TLS and protocol options, most of them held as a
// value with a state so that "not given", "given empty", "set" and "given but
// unusable" stay apart. Also the record's state accessors, derived views and
// the small numeric and endpoint checks every parser shares.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/proxy_field.h"
#include "proxy/proxy_group.h"

using proxy_type_t = uint32_t;
enum : proxy_type_t {
  PROXY_TYPE_UNSET = 0,
  PROXY_TYPE_SOCKS = 1,
  PROXY_TYPE_SOCKS4 = 2,
  PROXY_TYPE_SOCKS4A = 3,
  PROXY_TYPE_SOCKS5 = 4,
  PROXY_TYPE_HTTP = 5,
  PROXY_TYPE_HTTPS = 6,
  PROXY_TYPE_SHADOWSOCKS = 7,
  PROXY_TYPE_VLESS = 8,
  PROXY_TYPE_VMESS = 9,
  PROXY_TYPE_TROJAN = 10,
  PROXY_TYPE_HYSTERIA = 11,
  PROXY_TYPE_HYSTERIA2 = 12,
  PROXY_TYPE_TUIC = 13,
  PROXY_TYPE_ANYTLS = 14,
  PROXY_TYPE_MIERU = 15,
  PROXY_TYPE_NAIVE = 16,
  PROXY_TYPE_SNELL = 17,
  PROXY_TYPE_SUDOKU = 18,
};

// Roles for log and status descriptions.
enum : uint32_t { PROXY_ROLE_PLAIN = 0, PROXY_ROLE_CHAIN = 1, PROXY_ROLE_FAILOVER = 2 };

// Field groups held out of line (see proxy_group.h): most records use few
// of them, and a record pays for a group only once it is written.

// WebSocket transport.
struct ProxyWsOptions {
  proxy_field<std::string> path;
  proxy_field<std::string> host;
  proxy_field<std::string> headers;
  proxy_field<int32_t> max_early_data;
  proxy_field<std::string> early_data_header;
  proxy_field<bool> accept_proxy_protocol;
  proxy_field<int32_t> heartbeat_period;
  bool operator==(const ProxyWsOptions &) const = default;
};

// HTTP transport.
struct ProxyHttpOptions {
  proxy_field<std::string> path;
  proxy_field<std::string> host;
  proxy_field<std::string> method;
  proxy_field<std::string> headers;
  bool operator==(const ProxyHttpOptions &) const = default;
};

// HTTP/2 transport.
struct ProxyH2Options {
  proxy_field<std::string> path;
  proxy_field<std::string> host;
  bool operator==(const ProxyH2Options &) const = default;
};

// HTTPUpgrade transport.
struct ProxyHttpUpgradeOptions {
  proxy_field<std::string> path;
  proxy_field<std::string> host;
  proxy_field<std::string> headers;
  bool operator==(const ProxyHttpUpgradeOptions &) const = default;
};

// gRPC transport.
struct ProxyGrpcOptions {
  proxy_field<std::string> service_name;
  proxy_field<std::string> mode;
  proxy_field<std::string> authority;
  proxy_field<std::string> idle_timeout;
  int32_t idle_timeout_seconds = 0;
  proxy_field<std::string> health_check_timeout;
  int32_t health_check_timeout_seconds = 0;
  proxy_field<bool> permit_without_stream;
  // The extended options as one block: absent, given (empty), or invalid.
  proxy_field_state extended_state = proxy_field_state::absent;
  bool operator==(const ProxyGrpcOptions &) const = default;
};

// XHTTP transport.
struct ProxyXhttpOptions {
  proxy_field<std::string> path;
  proxy_field<std::string> host;
  proxy_field<std::string> mode;
  proxy_field<std::string> extra;
  bool operator==(const ProxyXhttpOptions &) const = default;
};

// mKCP transport.
struct ProxyKcpOptions {
  proxy_field<std::string> seed;
  proxy_field<std::string> header;
  proxy_field<int32_t> mtu;
  proxy_field<int32_t> tti;
  proxy_field<int32_t> uplink_capacity;
  proxy_field<int32_t> downlink_capacity;
  proxy_field<bool> congestion;
  proxy_field<int32_t> read_buffer_size;
  proxy_field<int32_t> write_buffer_size;
  bool operator==(const ProxyKcpOptions &) const = default;
};

// TLS options beyond the security word, the server name and the insecure
// flag: ALPN, uTLS fingerprint, certificate pins, ECH.
struct ProxyTlsOptions {
  std::string alpn;
  proxy_field<std::string> fingerprint;
  proxy_field<std::string> cert_public_key_sha256;
  proxy_field<std::string> cert_pin_sha256;
  std::string ech_config;
  std::string ech_query_server_name;
  proxy_toggle ech_state = proxy_toggle::unset;
  proxy_field<std::string> utls_force_alpn;
  bool operator==(const ProxyTlsOptions &) const = default;
};

// REALITY.
struct ProxyRealityOptions {
  proxy_field<std::string> public_key;
  proxy_field<std::string> short_id;
  proxy_field<std::string> spider_x;
  proxy_field<std::string> pqv;
  bool operator==(const ProxyRealityOptions &) const = default;
};

// Hysteria family: obfuscation, bandwidth, port hopping.
struct ProxyHysteriaOptions {
  proxy_field<std::string> obfs;
  proxy_field<std::string> obfs_password;
  proxy_field<int32_t> up_mbps;
  proxy_field<int32_t> down_mbps;
  std::string hop_ports;
  proxy_field<int32_t> hop_interval;
  bool operator==(const ProxyHysteriaOptions &) const = default;
};

// Options of the less common protocols: TUIC, Hysteria realm, mieru, Snell,
// Sudoku, naive and the Shadowsocks plugin.
struct ProxyProtocolOptions {
  std::string tuic_congestion_control;
  std::string tuic_udp_relay_mode;
  std::string realm_server_url;
  std::string realm_token;
  std::string realm_id;
  std::string realm_stun_servers;
  proxy_field<int32_t> realm_local_port;
  std::string naive_scheme;
  std::string mieru_port_ranges;
  std::string mieru_transport;
  std::string mieru_multiplexing;
  std::string mieru_traffic_pattern;
  std::string snell_psk;
  proxy_field<int32_t> snell_version;
  proxy_field<bool> snell_udp;
  proxy_field<bool> snell_reuse;
  std::string snell_obfs_mode;
  std::string snell_obfs_host;
  std::string sudoku_key;
  std::string sudoku_aead_method;
  int32_t sudoku_padding_min = 0;
  int32_t sudoku_padding_max = 0;
  std::string sudoku_table_type;
  bool sudoku_enable_pure_downlink = false;
  std::string sudoku_custom_table;
  std::string sudoku_custom_tables;
  bool sudoku_http_mask_enabled = false;
  std::string sudoku_http_mask_mode;
  bool sudoku_http_mask_tls = false;
  std::string sudoku_http_mask_host;
  std::string sudoku_http_mask_path_root;
  std::string sudoku_multiplex;
  std::string ss_plugin;
  std::string ss_plugin_opts;
  bool operator==(const ProxyProtocolOptions &) const = default;
};

// VLESS flow and encryption, packet encoding, the raw TCP header, finalmask
// and a raw engine outbound.
struct ProxyExtraOptions {
  proxy_field<std::string> flow;
  proxy_field<std::string> raw_tcp_header;
  proxy_field<std::string> vless_encryption;
  proxy_field<std::string> finalmask;
  std::string raw_xray_outbound;
  std::string raw_singbox_outbound;
  proxy_field<std::string> packet_encoding;
  bool operator==(const ProxyExtraOptions &) const = default;
};

// The subscription a record came from.
struct ProxySubscriptionInfo {
  std::string name;
  int32_t url_index = 0;
  int32_t url_count = 0;
  bool operator==(const ProxySubscriptionInfo &) const = default;
};

// Text fields are owned strings; an empty string means "none" (a setter never
// stores an empty text: it records the empty state instead). The fields most
// records carry are held inline, packed by size; the rest in the groups below.
struct ProxyConfig {
  proxy_type_t type = 0;
  uint32_t role = 0;
  int32_t port = 0;
  int32_t alter_id = 0;
  proxy_toggle utls_state = proxy_toggle::unset;
  int32_t xray_bridge_port = 0;
  int32_t xray_bridge_state = 0;
  int32_t helper_local_port = 0;
  bool vmess_global_padding = false;
  bool vmess_global_padding_set = false;
  bool vmess_authenticated_length = false;
  bool vmess_authenticated_length_set = false;
  bool vmess_no_termination_signal = false;
  bool vmess_no_termination_signal_set = false;
  bool insecure = false;
  bool utls_enabled = false;
  bool tcp_fast_open = false;
  bool disable_sni = false;
  bool force_xray = false;
  bool force_singbox = false;
  bool states_final = false;
  std::string name;
  std::string server;
  std::string username;
  std::string password;
  std::string uuid;
  proxy_field<std::string> cipher;
  proxy_field<std::string> transport;
  proxy_field<std::string> security;
  std::string sni;
  // Out-of-line groups.
  proxy_group<ProxyWsOptions> ws;
  proxy_group<ProxyHttpOptions> http;
  proxy_group<ProxyH2Options> h2;
  proxy_group<ProxyHttpUpgradeOptions> httpupgrade;
  proxy_group<ProxyGrpcOptions> grpc;
  proxy_group<ProxyXhttpOptions> xhttp;
  proxy_group<ProxyKcpOptions> kcp;
  proxy_group<ProxyTlsOptions> tls;
  proxy_group<ProxyRealityOptions> reality;
  proxy_group<ProxyHysteriaOptions> hysteria;
  proxy_group<ProxyProtocolOptions> protocol;
  proxy_group<ProxyExtraOptions> extra;
  proxy_group<ProxySubscriptionInfo> subscription;
};

using ProxyConfigPtr = std::unique_ptr<ProxyConfig>;

// ---- life cycle ----------------------------------------------------------

// A zeroed record; none (after ERR "Failed to allocate ProxyConfig") when
// memory runs out.
ProxyConfigPtr proxy_config_new();
void proxy_config_free(ProxyConfig *record);
// Deep copy (states and the final flag included); none for none or when
// memory runs out.
ProxyConfigPtr proxy_config_clone(const ProxyConfig *record);
// Frees the record a pointer holds and leaves the pointer empty.
void proxy_config_release(ProxyConfigPtr *record);
// Frees the groups that hold only defaults (left by readers that went
// through a non-const record). The finalisers call it.
void proxy_config_drop_empty_groups(ProxyConfig *record);

// "socks" .. "sudoku" for 1..18, "unknown" for anything else.
const char *proxy_type_name(proxy_type_t type);

// Store a text option with its state: none -> absent (old value dropped);
// empty -> empty, no text; otherwise the text (ASCII-lower-cased when asked)
// as set. Returns 1.
int proxy_config_set_field(proxy_field<std::string> &field, std::optional<std::string_view> text, bool lower);
inline int proxy_config_set_field(proxy_field<std::string> &field, const char *text, bool lower) {
  return proxy_config_set_field(field, text ? std::optional<std::string_view>(text) : std::nullopt, lower);
}
void proxy_config_clear_finalmask(ProxyConfig *record);
// Copies the server into the SNI when the server is non-empty (1); else 0.
int proxy_config_sni_from_server(ProxyConfig *record);

// ---- state accessors (stored once final, derived before) ------------------

proxy_field_state proxy_config_security_state(const ProxyConfig *r);
proxy_field_state proxy_config_transport_state(const ProxyConfig *r);
proxy_field_state proxy_config_cipher_state(const ProxyConfig *r);
proxy_field_state proxy_config_flow_state(const ProxyConfig *r);
proxy_field_state proxy_config_fingerprint_state(const ProxyConfig *r);
proxy_field_state proxy_config_reality_public_key_state(const ProxyConfig *r);
proxy_field_state proxy_config_reality_short_id_state(const ProxyConfig *r);
proxy_field_state proxy_config_reality_spider_x_state(const ProxyConfig *r);
proxy_field_state proxy_config_vless_encryption_state(const ProxyConfig *r);
proxy_field_state proxy_config_reality_pqv_state(const ProxyConfig *r);
proxy_field_state proxy_config_ws_early_data_header_state(const ProxyConfig *r);
proxy_field_state proxy_config_kcp_header_state(const ProxyConfig *r);
proxy_field_state proxy_config_packet_encoding_state(const ProxyConfig *r);
proxy_field_state proxy_config_finalmask_state(const ProxyConfig *r);
proxy_field_state proxy_config_xhttp_mode_state(const ProxyConfig *r);
proxy_field_state proxy_config_xhttp_extra_state(const ProxyConfig *r);
proxy_field_state proxy_config_ws_max_early_data_state(const ProxyConfig *r);
proxy_field_state proxy_config_ws_heartbeat_period_state(const ProxyConfig *r);
proxy_field_state proxy_config_kcp_mtu_state(const ProxyConfig *r);
proxy_field_state proxy_config_kcp_tti_state(const ProxyConfig *r);
proxy_field_state proxy_config_kcp_read_buffer_size_state(const ProxyConfig *r);
proxy_field_state proxy_config_kcp_write_buffer_size_state(const ProxyConfig *r);
proxy_field_state proxy_config_up_mbps_state(const ProxyConfig *r);
proxy_field_state proxy_config_down_mbps_state(const ProxyConfig *r);
proxy_field_state proxy_config_kcp_uplink_capacity_state(const ProxyConfig *r);
proxy_field_state proxy_config_kcp_downlink_capacity_state(const ProxyConfig *r);
proxy_field_state proxy_config_ws_accept_proxy_protocol_state(const ProxyConfig *r);
proxy_field_state proxy_config_kcp_congestion_state(const ProxyConfig *r);
proxy_toggle proxy_config_utls_state(const ProxyConfig *r);
proxy_toggle proxy_config_ech_state(const ProxyConfig *r);
proxy_field_state proxy_config_grpc_extended_state(const ProxyConfig *r);

// ---- derived views -------------------------------------------------------

// Texts returned here point into the record (or at constants); nullptr means
// none.
const char *proxy_config_security(const ProxyConfig *r);
const char *proxy_config_effective_security(const ProxyConfig *r);
const char *proxy_config_flow(const ProxyConfig *r);
int proxy_config_utls_specified(const ProxyConfig *r);
int proxy_config_has_fingerprint(const ProxyConfig *r);
int proxy_config_utls_enabled_without_fingerprint(const ProxyConfig *r);
int proxy_config_kcp_has_invalid_field(const ProxyConfig *r);

// The port a proxy's outbound connects to: the port when 1..65535; for a
// mieru record with a port-range list, the list's first port when usable;
// else 0.
int proxy_config_effective_port(const ProxyConfig *r);
// 1 when the record's port can reach an engine: 1..65535, or (mieru) a port
// range list whose first port is usable. A record that fails this (a VLESS
// link without a port keeps port 0) must be dropped before outbounds are built.
int proxy_config_has_usable_port(const ProxyConfig *r);

// ---- shared checks -------------------------------------------------------

// Non-empty, ASCII digits only, fits int32, and not 0 unless allowed.
int proxy_parse_decimal(std::string_view text, bool allow_zero, int32_t *out);
int proxy_json_positive_int(json_object *value, int32_t *out);
int proxy_json_nonnegative_int(json_object *value, int32_t *out);
int proxy_port_text_valid(std::string_view text);
int proxy_endpoint_text_valid(const char *text);
