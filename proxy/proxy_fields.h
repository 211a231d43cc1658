// One walk over every field of the proxy record, its out-of-line groups
// included, in declared order. Whatever must see the whole record (the
// change fingerprint of the running proxies) walks it here instead of
// keeping a list of its own. The visitor is called as v(name, value) with
// value an int32_t, uint32_t, bool or std::string; groups are read through
// a const record, so the walk never allocates one.
//
// Each record type's field count is checked at compile time below: a field
// added to a record fails the build until the walk names it too.
#pragma once

#include <cstddef>

#include "proxy/proxy_config.h"

namespace proxy_fields_detail {

// Converts to any member type, so T{field, field, ...} tells how many
// members an aggregate has (never called: unevaluated only).
struct any_member {
  template <class T>
  operator T() const;
};

template <class T, class... Members>
constexpr size_t member_count() {
  if constexpr (requires { T{Members{}..., any_member{}}; })
    return member_count<T, Members..., any_member>();
  else
    return sizeof...(Members);
}

}  // namespace proxy_fields_detail

#define KX_PROXY_FIELD(v, record, field) v(#field, record.field)
// A value with a state is walked as the value and, under the name
// "<field>_state", the state's number (0..3): the change fingerprint hashes
// exactly the bytes it did when the two were separate members, so a record
// that did not change keeps its fingerprint.
#define KX_PROXY_FIELD_VALUE(v, record, field) v(#field, record.field.value)
#define KX_PROXY_FIELD_STATE(v, record, field) v(#field "_state", proxy_field_state_code(record.field.state))
#define KX_PROXY_FIELD_WITH_STATE(v, record, field) \
  KX_PROXY_FIELD_VALUE(v, record, field);           \
  KX_PROXY_FIELD_STATE(v, record, field)
#define KX_PROXY_STATE(v, record, field) v(#field, proxy_field_state_code(record.field))
#define KX_PROXY_TOGGLE(v, record, field) v(#field, proxy_toggle_code(record.field))

template <class V>
void proxy_fields_walk(const ProxyWsOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, path);
  KX_PROXY_FIELD_WITH_STATE(v, r, host);
  KX_PROXY_FIELD_WITH_STATE(v, r, headers);
  KX_PROXY_FIELD_WITH_STATE(v, r, max_early_data);
  KX_PROXY_FIELD_WITH_STATE(v, r, early_data_header);
  KX_PROXY_FIELD_WITH_STATE(v, r, accept_proxy_protocol);
  KX_PROXY_FIELD_WITH_STATE(v, r, heartbeat_period);
}
static_assert(proxy_fields_detail::member_count<ProxyWsOptions>() == 7, "walk every ProxyWsOptions field");

template <class V>
void proxy_fields_walk(const ProxyHttpOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, path);
  KX_PROXY_FIELD_WITH_STATE(v, r, host);
  KX_PROXY_FIELD_WITH_STATE(v, r, method);
  KX_PROXY_FIELD_WITH_STATE(v, r, headers);
}
static_assert(proxy_fields_detail::member_count<ProxyHttpOptions>() == 4, "walk every ProxyHttpOptions field");

template <class V>
void proxy_fields_walk(const ProxyH2Options &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, path);
  KX_PROXY_FIELD_WITH_STATE(v, r, host);
}
static_assert(proxy_fields_detail::member_count<ProxyH2Options>() == 2, "walk every ProxyH2Options field");

template <class V>
void proxy_fields_walk(const ProxyHttpUpgradeOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, path);
  KX_PROXY_FIELD_WITH_STATE(v, r, host);
  KX_PROXY_FIELD_WITH_STATE(v, r, headers);
}
static_assert(proxy_fields_detail::member_count<ProxyHttpUpgradeOptions>() == 3,
              "walk every ProxyHttpUpgradeOptions field");

template <class V>
void proxy_fields_walk(const ProxyGrpcOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, service_name);
  KX_PROXY_FIELD_WITH_STATE(v, r, mode);
  KX_PROXY_FIELD_WITH_STATE(v, r, authority);
  KX_PROXY_FIELD_WITH_STATE(v, r, idle_timeout);
  KX_PROXY_FIELD(v, r, idle_timeout_seconds);
  KX_PROXY_FIELD_WITH_STATE(v, r, health_check_timeout);
  KX_PROXY_FIELD(v, r, health_check_timeout_seconds);
  KX_PROXY_FIELD_WITH_STATE(v, r, permit_without_stream);
  KX_PROXY_STATE(v, r, extended_state);
}
static_assert(proxy_fields_detail::member_count<ProxyGrpcOptions>() == 9, "walk every ProxyGrpcOptions field");

template <class V>
void proxy_fields_walk(const ProxyXhttpOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, path);
  KX_PROXY_FIELD_WITH_STATE(v, r, host);
  KX_PROXY_FIELD_WITH_STATE(v, r, mode);
  KX_PROXY_FIELD_WITH_STATE(v, r, extra);
}
static_assert(proxy_fields_detail::member_count<ProxyXhttpOptions>() == 4, "walk every ProxyXhttpOptions field");

template <class V>
void proxy_fields_walk(const ProxyKcpOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, seed);
  KX_PROXY_FIELD_WITH_STATE(v, r, header);
  KX_PROXY_FIELD_WITH_STATE(v, r, mtu);
  KX_PROXY_FIELD_WITH_STATE(v, r, tti);
  KX_PROXY_FIELD_WITH_STATE(v, r, uplink_capacity);
  KX_PROXY_FIELD_WITH_STATE(v, r, downlink_capacity);
  KX_PROXY_FIELD_WITH_STATE(v, r, congestion);
  KX_PROXY_FIELD_WITH_STATE(v, r, read_buffer_size);
  KX_PROXY_FIELD_WITH_STATE(v, r, write_buffer_size);
}
static_assert(proxy_fields_detail::member_count<ProxyKcpOptions>() == 9, "walk every ProxyKcpOptions field");

template <class V>
void proxy_fields_walk(const ProxyTlsOptions &r, V &v) {
  KX_PROXY_FIELD(v, r, alpn);
  KX_PROXY_FIELD_WITH_STATE(v, r, fingerprint);
  KX_PROXY_FIELD_WITH_STATE(v, r, cert_public_key_sha256);
  KX_PROXY_FIELD_WITH_STATE(v, r, cert_pin_sha256);
  KX_PROXY_FIELD(v, r, ech_config);
  KX_PROXY_FIELD(v, r, ech_query_server_name);
  KX_PROXY_TOGGLE(v, r, ech_state);
  KX_PROXY_FIELD_WITH_STATE(v, r, utls_force_alpn);
}
static_assert(proxy_fields_detail::member_count<ProxyTlsOptions>() == 8, "walk every ProxyTlsOptions field");

template <class V>
void proxy_fields_walk(const ProxyRealityOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, public_key);
  KX_PROXY_FIELD_WITH_STATE(v, r, short_id);
  KX_PROXY_FIELD_WITH_STATE(v, r, spider_x);
  KX_PROXY_FIELD_WITH_STATE(v, r, pqv);
}
static_assert(proxy_fields_detail::member_count<ProxyRealityOptions>() == 4, "walk every ProxyRealityOptions field");

template <class V>
void proxy_fields_walk(const ProxyHysteriaOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, obfs);
  KX_PROXY_FIELD_WITH_STATE(v, r, obfs_password);
  KX_PROXY_FIELD_WITH_STATE(v, r, up_mbps);
  KX_PROXY_FIELD_WITH_STATE(v, r, down_mbps);
  KX_PROXY_FIELD(v, r, hop_ports);
  KX_PROXY_FIELD_WITH_STATE(v, r, hop_interval);
}
static_assert(proxy_fields_detail::member_count<ProxyHysteriaOptions>() == 6, "walk every ProxyHysteriaOptions field");

template <class V>
void proxy_fields_walk(const ProxyProtocolOptions &r, V &v) {
  KX_PROXY_FIELD(v, r, tuic_congestion_control);
  KX_PROXY_FIELD(v, r, tuic_udp_relay_mode);
  KX_PROXY_FIELD(v, r, realm_server_url);
  KX_PROXY_FIELD(v, r, realm_token);
  KX_PROXY_FIELD(v, r, realm_id);
  KX_PROXY_FIELD(v, r, realm_stun_servers);
  KX_PROXY_FIELD_WITH_STATE(v, r, realm_local_port);
  KX_PROXY_FIELD(v, r, naive_scheme);
  KX_PROXY_FIELD(v, r, mieru_port_ranges);
  KX_PROXY_FIELD(v, r, mieru_transport);
  KX_PROXY_FIELD(v, r, mieru_multiplexing);
  KX_PROXY_FIELD(v, r, mieru_traffic_pattern);
  KX_PROXY_FIELD(v, r, snell_psk);
  KX_PROXY_FIELD_WITH_STATE(v, r, snell_version);
  KX_PROXY_FIELD_WITH_STATE(v, r, snell_udp);
  KX_PROXY_FIELD_WITH_STATE(v, r, snell_reuse);
  KX_PROXY_FIELD(v, r, snell_obfs_mode);
  KX_PROXY_FIELD(v, r, snell_obfs_host);
  KX_PROXY_FIELD(v, r, sudoku_key);
  KX_PROXY_FIELD(v, r, sudoku_aead_method);
  KX_PROXY_FIELD(v, r, sudoku_padding_min);
  KX_PROXY_FIELD(v, r, sudoku_padding_max);
  KX_PROXY_FIELD(v, r, sudoku_table_type);
  KX_PROXY_FIELD(v, r, sudoku_enable_pure_downlink);
  KX_PROXY_FIELD(v, r, sudoku_custom_table);
  KX_PROXY_FIELD(v, r, sudoku_custom_tables);
  KX_PROXY_FIELD(v, r, sudoku_http_mask_enabled);
  KX_PROXY_FIELD(v, r, sudoku_http_mask_mode);
  KX_PROXY_FIELD(v, r, sudoku_http_mask_tls);
  KX_PROXY_FIELD(v, r, sudoku_http_mask_host);
  KX_PROXY_FIELD(v, r, sudoku_http_mask_path_root);
  KX_PROXY_FIELD(v, r, sudoku_multiplex);
  KX_PROXY_FIELD(v, r, ss_plugin);
  KX_PROXY_FIELD(v, r, ss_plugin_opts);
}
static_assert(proxy_fields_detail::member_count<ProxyProtocolOptions>() == 34, "walk every ProxyProtocolOptions field");

template <class V>
void proxy_fields_walk(const ProxyExtraOptions &r, V &v) {
  KX_PROXY_FIELD_WITH_STATE(v, r, flow);
  KX_PROXY_FIELD_WITH_STATE(v, r, raw_tcp_header);
  KX_PROXY_FIELD_WITH_STATE(v, r, vless_encryption);
  KX_PROXY_FIELD_WITH_STATE(v, r, finalmask);
  KX_PROXY_FIELD(v, r, raw_xray_outbound);
  KX_PROXY_FIELD(v, r, raw_singbox_outbound);
  KX_PROXY_FIELD_WITH_STATE(v, r, packet_encoding);
}
static_assert(proxy_fields_detail::member_count<ProxyExtraOptions>() == 7, "walk every ProxyExtraOptions field");

template <class V>
void proxy_fields_walk(const ProxySubscriptionInfo &r, V &v) {
  KX_PROXY_FIELD(v, r, name);
  KX_PROXY_FIELD(v, r, url_index);
  KX_PROXY_FIELD(v, r, url_count);
}
static_assert(proxy_fields_detail::member_count<ProxySubscriptionInfo>() == 3,
              "walk every ProxySubscriptionInfo field");

// The whole record: the inline fields, then each group's fields.
template <class V>
void proxy_fields_walk(const ProxyConfig &r, V &v) {
  KX_PROXY_FIELD(v, r, type);
  KX_PROXY_FIELD(v, r, role);
  KX_PROXY_FIELD(v, r, port);
  KX_PROXY_FIELD_STATE(v, r, cipher);
  KX_PROXY_FIELD_STATE(v, r, transport);
  KX_PROXY_FIELD_STATE(v, r, security);
  KX_PROXY_FIELD(v, r, alter_id);
  KX_PROXY_TOGGLE(v, r, utls_state);
  KX_PROXY_FIELD(v, r, xray_bridge_port);
  KX_PROXY_FIELD(v, r, xray_bridge_state);
  KX_PROXY_FIELD(v, r, helper_local_port);
  KX_PROXY_FIELD(v, r, vmess_global_padding);
  KX_PROXY_FIELD(v, r, vmess_global_padding_set);
  KX_PROXY_FIELD(v, r, vmess_authenticated_length);
  KX_PROXY_FIELD(v, r, vmess_authenticated_length_set);
  KX_PROXY_FIELD(v, r, vmess_no_termination_signal);
  KX_PROXY_FIELD(v, r, vmess_no_termination_signal_set);
  KX_PROXY_FIELD(v, r, insecure);
  KX_PROXY_FIELD(v, r, utls_enabled);
  KX_PROXY_FIELD(v, r, tcp_fast_open);
  KX_PROXY_FIELD(v, r, disable_sni);
  KX_PROXY_FIELD(v, r, force_xray);
  KX_PROXY_FIELD(v, r, force_singbox);
  KX_PROXY_FIELD(v, r, states_final);
  KX_PROXY_FIELD(v, r, name);
  KX_PROXY_FIELD(v, r, server);
  KX_PROXY_FIELD(v, r, username);
  KX_PROXY_FIELD(v, r, password);
  KX_PROXY_FIELD(v, r, uuid);
  KX_PROXY_FIELD_VALUE(v, r, cipher);
  KX_PROXY_FIELD_VALUE(v, r, transport);
  KX_PROXY_FIELD_VALUE(v, r, security);
  KX_PROXY_FIELD(v, r, sni);
  proxy_fields_walk(*r.ws, v);
  proxy_fields_walk(*r.http, v);
  proxy_fields_walk(*r.h2, v);
  proxy_fields_walk(*r.httpupgrade, v);
  proxy_fields_walk(*r.grpc, v);
  proxy_fields_walk(*r.xhttp, v);
  proxy_fields_walk(*r.kcp, v);
  proxy_fields_walk(*r.tls, v);
  proxy_fields_walk(*r.reality, v);
  proxy_fields_walk(*r.hysteria, v);
  proxy_fields_walk(*r.protocol, v);
  proxy_fields_walk(*r.extra, v);
  proxy_fields_walk(*r.subscription, v);
}
// 30 inline fields and 13 groups.
static_assert(proxy_fields_detail::member_count<ProxyConfig>() == 43, "walk every ProxyConfig field and group");

#undef KX_PROXY_FIELD
#undef KX_PROXY_FIELD_VALUE
#undef KX_PROXY_FIELD_STATE
#undef KX_PROXY_FIELD_WITH_STATE
#undef KX_PROXY_STATE
#undef KX_PROXY_TOGGLE
