// The fact catalogue and the fact-set builder.
#include "proxy/proxy_facts.h"

#include "proxy/xhttp_extra.h"

#include <cstring>

const proxy_fact_row proxy_fact_catalog[PROXY_FACT_COUNT] = {
    {0, "proxy.protocol", 0, 1},
    {1, "proxy.transport", 0, 1},
    {2, "proxy.security", 0, 1},
    {3, "proxy.flow", 0, 1},
    {4, "proxy.transport.has_packet_encoding", 0, 0},
    {5, "proxy.transport.packet_encoding", 0, 1},
    {6, "proxy.transport.has_tcp_fast_open", 0, 0},
    {7, "proxy.tls.has_fingerprint", 0, 0},
    {8, "proxy.tls.has_cert_pin_sha256", 0, 0},
    {9, "proxy.tls.cert_pin_kind", 0, 1},
    {10, "proxy.tls.has_utls", 0, 0},
    {11, "proxy.tls.utls_disabled", 0, 0},
    {12, "proxy.tls.has_ech", 0, 0},
    {13, "proxy.tls.ech_disabled", 0, 0},
    {14, "proxy.tls.has_ech_query_server_name", 0, 0},
    {15, "proxy.tls.insecure", 0, 0},
    {16, "proxy.reality.has_spider_x", 0, 0},
    {17, "proxy.reality.has_pqv", 0, 0},
    {18, "proxy.hy2.has_finalmask", 0, 0},
    {19, "proxy.hy2.has_realm", 0, 0},
    {20, "proxy.hy2.obfs", 0, 1},
    {21, "proxy.ws.has_path", 0, 0},
    {22, "proxy.ws.has_host", 0, 0},
    {23, "proxy.ws.has_headers", 0, 0},
    {24, "proxy.ws.has_early_data", 0, 0},
    {25, "proxy.ws.has_accept_proxy_protocol", 0, 0},
    {26, "proxy.ws.has_heartbeat_period", 0, 0},
    {27, "proxy.http.has_path", 0, 0},
    {28, "proxy.http.has_host", 0, 0},
    {29, "proxy.http.has_method", 0, 0},
    {30, "proxy.http.has_headers", 0, 0},
    {31, "proxy.h2.has_path", 0, 0},
    {32, "proxy.h2.has_host", 0, 0},
    {33, "proxy.httpupgrade.has_path", 0, 0},
    {34, "proxy.httpupgrade.has_host", 0, 0},
    {35, "proxy.httpupgrade.has_headers", 0, 0},
    {36, "proxy.kcp.has_seed", 0, 0},
    {37, "proxy.kcp.has_header", 0, 0},
    {38, "proxy.kcp.header", 0, 1},
    {39, "proxy.kcp.has_mtu", 0, 0},
    {40, "proxy.kcp.has_tti", 0, 0},
    {41, "proxy.kcp.has_capacity", 0, 0},
    {42, "proxy.kcp.has_uplink_capacity", 0, 0},
    {43, "proxy.kcp.has_downlink_capacity", 0, 0},
    {44, "proxy.kcp.has_congestion", 0, 0},
    {45, "proxy.kcp.has_buffers", 0, 0},
    {46, "proxy.kcp.has_read_buffer_size", 0, 0},
    {47, "proxy.kcp.has_write_buffer_size", 0, 0},
    {48, "proxy.xhttp.has_path", 0, 0},
    {49, "proxy.xhttp.has_host", 0, 0},
    {50, "proxy.xhttp.has_extra", 0, 0},
    {51, "proxy.xhttp.has_headers", 0, 0},
    {52, "proxy.xhttp.has_padding", 0, 0},
    {53, "proxy.xhttp.has_padding_bytes", 0, 0},
    {54, "proxy.xhttp.has_padding_obfs_mode", 0, 0},
    {55, "proxy.xhttp.has_no_grpc_header", 0, 0},
    {56, "proxy.xhttp.has_no_sse_header", 0, 0},
    {57, "proxy.xhttp.has_padding_key", 0, 0},
    {58, "proxy.xhttp.has_padding_header", 0, 0},
    {59, "proxy.xhttp.has_padding_placement", 0, 0},
    {60, "proxy.xhttp.has_padding_method", 0, 0},
    {61, "proxy.xhttp.has_session", 0, 0},
    {62, "proxy.xhttp.has_session_placement", 0, 0},
    {63, "proxy.xhttp.has_session_key", 0, 0},
    {64, "proxy.xhttp.has_seq_placement", 0, 0},
    {65, "proxy.xhttp.has_seq_key", 0, 0},
    {66, "proxy.xhttp.has_uplink", 0, 0},
    {67, "proxy.xhttp.has_uplink_data_placement", 0, 0},
    {68, "proxy.xhttp.has_uplink_data_key", 0, 0},
    {69, "proxy.xhttp.has_uplink_http_method", 0, 0},
    {70, "proxy.xhttp.has_uplink_chunk_size", 0, 0},
    {71, "proxy.xhttp.has_stream", 0, 0},
    {72, "proxy.xhttp.has_sc_max_each_post_bytes", 0, 0},
    {73, "proxy.xhttp.has_sc_min_posts_interval_ms", 0, 0},
    {74, "proxy.xhttp.has_sc_stream_up_server_secs", 0, 0},
    {75, "proxy.xhttp.has_sc_max_buffered_posts", 0, 0},
    {76, "proxy.xhttp.has_server_max_header_bytes", 0, 0},
    {77, "proxy.xhttp.has_xmux", 0, 0},
    {78, "proxy.xhttp.has_xmux_max_concurrency", 0, 0},
    {79, "proxy.xhttp.has_xmux_c_max_reuse_times", 0, 0},
    {80, "proxy.xhttp.has_xmux_h_max_request_times", 0, 0},
    {81, "proxy.xhttp.has_xmux_h_max_reusable_secs", 0, 0},
    {82, "proxy.xhttp.has_xmux_h_keep_alive_period", 0, 0},
    {83, "proxy.xhttp.has_xmux_max_connections", 0, 0},
    {84, "proxy.xhttp.has_download", 0, 0},
    {85, "proxy.xhttp.download.is_wrapper", 0, 0},
    {86, "proxy.xhttp.download.has_network", 0, 0},
    {87, "proxy.xhttp.download.has_address", 0, 0},
    {88, "proxy.xhttp.download.has_port", 0, 0},
    {89, "proxy.xhttp.download.has_security", 0, 0},
    {90, "proxy.xhttp.download.has_finalmask", 0, 0},
    {91, "proxy.xhttp.download.has_tls_settings", 0, 0},
    {92, "proxy.xhttp.download.has_utls_settings", 0, 0},
    {93, "proxy.xhttp.download.has_reality_settings", 0, 0},
    {94, "proxy.xhttp.download.has_sockopt", 0, 0},
    {95, "proxy.xhttp.download.has_raw_settings", 0, 0},
    {96, "proxy.xhttp.download.has_tcp_settings", 0, 0},
    {97, "proxy.xhttp.download.has_kcp_settings", 0, 0},
    {98, "proxy.xhttp.download.has_grpc_settings", 0, 0},
    {99, "proxy.xhttp.download.has_ws_settings", 0, 0},
    {100, "proxy.xhttp.download.has_http_settings", 0, 0},
    {101, "proxy.xhttp.download.has_httpupgrade_settings", 0, 0},
    {102, "proxy.xhttp.download.has_quic_settings", 0, 0},
    {103, "proxy.xhttp.download.has_ds_settings", 0, 0},
    {104, "proxy.xhttp.download.has_gun_settings", 0, 0},
    {105, "proxy.xhttp.download.has_meek_settings", 0, 0},
    {106, "proxy.xhttp.download.has_hy2_settings", 0, 0},
    {107, "proxy.xhttp.download.has_hysteria_settings", 0, 0},
    {108, "proxy.xhttp.download.has_mekya_settings", 0, 0},
    {109, "proxy.xhttp.download.has_path", 0, 0},
    {110, "proxy.xhttp.download.has_host", 0, 0},
    {111, "proxy.xhttp.download.has_headers", 0, 0},
    {112, "proxy.xhttp.download.has_padding", 0, 0},
    {113, "proxy.xhttp.download.has_padding_bytes", 0, 0},
    {114, "proxy.xhttp.download.has_padding_obfs_mode", 0, 0},
    {115, "proxy.xhttp.download.has_no_grpc_header", 0, 0},
    {116, "proxy.xhttp.download.has_no_sse_header", 0, 0},
    {117, "proxy.xhttp.download.has_padding_key", 0, 0},
    {118, "proxy.xhttp.download.has_padding_header", 0, 0},
    {119, "proxy.xhttp.download.has_padding_placement", 0, 0},
    {120, "proxy.xhttp.download.has_padding_method", 0, 0},
    {121, "proxy.xhttp.download.has_session", 0, 0},
    {122, "proxy.xhttp.download.has_session_placement", 0, 0},
    {123, "proxy.xhttp.download.has_session_key", 0, 0},
    {124, "proxy.xhttp.download.has_seq_placement", 0, 0},
    {125, "proxy.xhttp.download.has_seq_key", 0, 0},
    {126, "proxy.xhttp.download.has_uplink", 0, 0},
    {127, "proxy.xhttp.download.has_uplink_data_placement", 0, 0},
    {128, "proxy.xhttp.download.has_uplink_data_key", 0, 0},
    {129, "proxy.xhttp.download.has_uplink_http_method", 0, 0},
    {130, "proxy.xhttp.download.has_uplink_chunk_size", 0, 0},
    {131, "proxy.xhttp.download.has_stream", 0, 0},
    {132, "proxy.xhttp.download.has_sc_max_each_post_bytes", 0, 0},
    {133, "proxy.xhttp.download.has_sc_min_posts_interval_ms", 0, 0},
    {134, "proxy.xhttp.download.has_sc_stream_up_server_secs", 0, 0},
    {135, "proxy.xhttp.download.has_sc_max_buffered_posts", 0, 0},
    {136, "proxy.xhttp.download.has_server_max_header_bytes", 0, 0},
    {137, "proxy.xhttp.download.has_xmux", 0, 0},
    {138, "proxy.xhttp.download.has_xmux_max_concurrency", 0, 0},
    {139, "proxy.xhttp.download.has_xmux_c_max_reuse_times", 0, 0},
    {140, "proxy.xhttp.download.has_xmux_h_max_request_times", 0, 0},
    {141, "proxy.xhttp.download.has_xmux_h_max_reusable_secs", 0, 0},
    {142, "proxy.xhttp.download.has_xmux_h_keep_alive_period", 0, 0},
    {143, "proxy.xhttp.download.has_xmux_max_connections", 0, 0},
    {144, "proxy.xhttp.mode", 0, 1},
    {145, "proxy.xhttp.download.mode", 0, 1},
    {146, "proxy.grpc.has_service_name", 0, 0},
    {147, "proxy.grpc.has_mode", 0, 0},
    {148, "proxy.grpc.has_authority", 0, 0},
    {149, "proxy.grpc.has_idle_timeout", 0, 0},
    {150, "proxy.grpc.has_health_check_timeout", 0, 0},
    {151, "proxy.grpc.has_permit_without_stream", 0, 0},
    {152, "runtime.singbox.native_xhttp", 1, 0},
    {153, "runtime.singbox.native_mkcp", 1, 0},
    {154, "runtime.singbox.native_tuic", 1, 0},
    {155, "runtime.singbox.native_mieru", 1, 0},
    {156, "runtime.singbox.native_snell", 1, 0},
    {157, "runtime.singbox.native_sudoku", 1, 0},
    {158, "runtime.singbox.xhttp_extra_supported", 1, 0},
    {159, "route.requires_native_xhttp", 2, 0},
    {160, "route.requires_native_mkcp", 2, 0},
    {161, "route.xhttp_profile", 2, 1},
    {162, "route.xhttp_has_extra", 2, 0},
    {163, "route.xhttp_has_download", 2, 0},
    {164, "route.transport_semantics_locked", 2, 0},
};

namespace {

const char *const kPresenceKeys[XHTTP_PRESENCE_FLAGS] = {
    "path", "host", "headers",
    "x_padding_bytes", "x_padding_obfs_mode", "no_grpc_header", "no_sse_header", "x_padding_key",
    "x_padding_header", "x_padding_placement", "x_padding_method",
    "session_placement", "session_key", "seq_placement", "seq_key",
    "uplink_data_placement", "uplink_data_key", "uplink_http_method", "uplink_chunk_size",
    "sc_max_each_post_bytes", "sc_min_posts_interval_ms", "sc_stream_up_server_secs", "sc_max_buffered_posts",
    "server_max_header_bytes",
    "max_concurrency", "c_max_reuse_times", "h_max_request_times", "h_max_reusable_secs", "h_keep_alive_period",
    "max_connections",
};
constexpr size_t kXmuxFirst = 24;

const char *const kDownloadKeys[] = {
    "network", "address", "port", "security", "finalmask", "tls_settings", "utls_settings", "reality_settings",
    "sockopt", "raw_settings", "tcp_settings", "kcp_settings", "grpc_settings", "ws_settings", "http_settings",
    "httpupgrade_settings", "quic_settings", "ds_settings", "gun_settings", "meek_settings", "hy2_settings",
    "hysteria_settings", "mekya_settings",
};

bool any(const XhttpSettingsPresence &p, size_t from, size_t to) {
  for (size_t i = from; i <= to; ++i)
    if (p.flags[i]) return true;
  return false;
}

// Facts base..base+31 from one presence record: padding, session, uplink,
// stream and xmux groups, each an "any" fact followed by one fact per key.
void fill_groups(ProxyFactSet *set, uint32_t base, const XhttpSettingsPresence &p) {
  struct group {
    size_t first, last;
  } groups[] = {{3, 10}, {11, 14}, {15, 18}, {19, 23}, {24, 29}};
  uint32_t id = base;
  for (const group &g : groups) {
    proxy_fact_set_bool(set, id++, any(p, g.first, g.last));
    for (size_t i = g.first; i <= g.last; ++i) proxy_fact_set_bool(set, id++, p.flags[i] != 0);
  }
}

const char *canonical_mode(const char *m) {
  if (!m) return nullptr;
  for (const char *c : {"auto", "packet-up", "stream-up", "stream-one"})
    if (std::strcmp(m, c) == 0) return c;
  return nullptr;
}

}  // namespace

const proxy_fact_row *proxy_fact_lookup(uint32_t id) {
  return id < PROXY_FACT_COUNT ? &proxy_fact_catalog[id] : nullptr;
}

const proxy_fact_row *proxy_fact_lookup_name(std::string_view name) {
  for (const proxy_fact_row &row : proxy_fact_catalog)
    if (name == row.name) return &row;
  return nullptr;
}

void proxy_fact_set_bool(ProxyFactSet *set, uint32_t id, bool value) {
  if (!set || id >= PROXY_FACT_COUNT) return;
  ProxyFactEntry &e = set->entries[id];
  e.present = 1;
  e.value_type = proxy_fact_catalog[id].value_type;
  e.bool_value = value ? 1 : 0;
  e.string_value = nullptr;
}

void proxy_fact_set_string(ProxyFactSet *set, uint32_t id, const char *text) {
  if (!set || id >= PROXY_FACT_COUNT) return;
  ProxyFactEntry &e = set->entries[id];
  e = ProxyFactEntry();
  e.value_type = proxy_fact_catalog[id].value_type;
  if (text_is_set(text)) {
    e.present = 1;
    e.string_value = text;
  }
}

int text_is_set(const char *text) { return text && *text; }

int json_object_has_member(json_object *value, const char *key) {
  if (!value || !key || !*key || json_object_get_type(value) != json_type_object) return 0;
  json_object *m = nullptr;
  return json_object_object_get_ex(value, key, &m) && m != nullptr;
}

int xhttp_extra_xmux_has(json_object *extra, const char *key) {
  if (!key || !*key) return json_object_has_member(extra, "xmux");
  json_object *xmux = nullptr;
  if (!extra || json_object_get_type(extra) != json_type_object || !json_object_object_get_ex(extra, "xmux", &xmux))
    return 0;
  if (!xmux || json_object_get_type(xmux) != json_type_object) return 0;
  return json_object_has_member(xmux, key);
}

void xhttp_settings_scan_keys(json_object *value, XhttpSettingsPresence *out) {
  if (!out) return;
  *out = XhttpSettingsPresence();
  if (!value || json_object_get_type(value) != json_type_object) return;
  for (size_t i = 0; i < XHTTP_PRESENCE_FLAGS; ++i)
    out->flags[i] = i >= kXmuxFirst ? xhttp_extra_xmux_has(value, kPresenceKeys[i])
                                    : json_object_has_member(value, kPresenceKeys[i]);
  json_object *mode = nullptr;
  if (json_object_object_get_ex(value, "mode", &mode) && mode && json_object_get_type(mode) == json_type_string)
    out->mode = json_object_get_string(mode);
}

int xhttp_extra_parse_with_mode(const ProxyConfig *record, json_ptr *extra, const char **mode) {
  json_ptr parsed = xhttp_extra_begin(record, extra, mode);
  if (!parsed) return 0;
  const char *m = record->xhttp->mode.value.empty() ? nullptr : xhttp_mode_normalize(record->xhttp->mode.value);
  json_object *em = nullptr;
  if (json_object_object_get_ex(parsed.get(), "mode", &em)) {
    if (em && json_object_get_type(em) == json_type_string) {
      if (json_object_get_string_len(em) > 0)
        m = xhttp_mode_normalize(json_object_get_string(em));
      else if (!m)
        m = "auto";
    } else {
      m = nullptr;
    }
  } else if (!m) {
    m = "auto";
  }
  if (extra) *extra = std::move(parsed);
  if (mode) *mode = m;
  return 1;
}

namespace {

bool is_set(const std::string &s) { return !s.empty(); }

// What the xhttp extra settings of a record hold: upload side, download side and their mode.
struct xhttp_extra_scan {
  XhttpSettingsPresence u, d;
  json_ptr extra;
  const char *parsed_mode = nullptr;
  bool download = false, wrapper = false;
  bool download_keys[sizeof kDownloadKeys / sizeof *kDownloadKeys] = {};
};

void scan_xhttp_extra(const ProxyConfig *r, xhttp_extra_scan *s) {
  XhttpSettingsPresence &u = s->u, &d = s->d;
  json_ptr &extra = s->extra;
  bool &download = s->download, &wrapper = s->wrapper;
  bool(&download_keys)[sizeof kDownloadKeys / sizeof *kDownloadKeys] = s->download_keys;
  if (!xhttp_extra_parse_with_mode(r, &extra, &s->parsed_mode)) return;
  xhttp_settings_scan_keys(extra.get(), &u);
  json_object *dl = nullptr;
  if (json_object_object_get_ex(extra.get(), "download", &dl) && dl && json_object_get_type(dl) == json_type_object) {
    download = true;
    json_object *settings = dl;
    json_object *xs = nullptr;
    if (json_object_object_get_ex(dl, "xhttp_settings", &xs) && xs && json_object_get_type(xs) == json_type_object) {
      settings = xs;
      wrapper = true;
    }
    for (size_t i = 0; i < sizeof kDownloadKeys / sizeof *kDownloadKeys; ++i)
      download_keys[i] = json_object_has_member(dl, kDownloadKeys[i]);
    xhttp_settings_scan_keys(settings, &d);
  }
}

const char *xhttp_effective_mode(const ProxyConfig *r, const char *parsed_mode) {
  const char *mode = nullptr;
  proxy_field_state mode_state = proxy_config_xhttp_mode_state(r);
  if (mode_state == proxy_field_state::invalid)
    mode = !r->xhttp->mode.value.empty() ? r->xhttp->mode.value.c_str() : parsed_mode ? parsed_mode : "auto";
  else if (mode_state == proxy_field_state::empty)
    mode = (parsed_mode && std::strcmp(parsed_mode, "auto") != 0) ? parsed_mode : nullptr;
  else
    mode = parsed_mode ? parsed_mode : "auto";
  return mode;
}

void set_identity_and_tls_facts(ProxyFactSet *set, const CanonicalProxy *proxy, const ProxyConfig *r) {
  const std::string &t = r->transport.value;
  proxy_fact_set_string(set, 0, proxy_canonical_kind_name(proxy->kind));
  proxy_fact_set_string(set, 1, t.c_str());
  proxy_fact_set_string(set, 2, proxy_config_effective_security(r));
  proxy_fact_set_string(set, 3, proxy_config_flow(r));
  proxy_fact_set_bool(set, 4, is_set(r->extra->packet_encoding.value));
  proxy_fact_set_string(set, 5, r->extra->packet_encoding.value.c_str());
  proxy_fact_set_bool(set, 6, r->tcp_fast_open);
  proxy_fact_set_bool(set, 7, proxy_config_has_fingerprint(r));
  bool pk = is_set(r->tls->cert_public_key_sha256.value), pin = is_set(r->tls->cert_pin_sha256.value);
  proxy_fact_set_bool(set, 8, pk || pin);
  proxy_fact_set_string(set, 9, pk && pin ? "mixed" : pk ? "pubkey" : pin ? "peer_cert" : nullptr);
  proxy_fact_set_bool(set, 10, proxy_config_utls_state(r) == proxy_toggle::on);
  proxy_fact_set_bool(set, 11, proxy_config_utls_state(r) == proxy_toggle::off);
  proxy_fact_set_bool(set, 12, proxy_config_ech_state(r) == proxy_toggle::on);
  proxy_fact_set_bool(set, 13, proxy_config_ech_state(r) == proxy_toggle::off);
  proxy_fact_set_bool(set, 14, is_set(r->tls->ech_query_server_name));
  proxy_fact_set_bool(set, 15, r->insecure);
  proxy_fact_set_bool(set, 16, is_set(r->reality->spider_x.value));
  proxy_fact_set_bool(set, 17, is_set(r->reality->pqv.value));
  proxy_fact_set_bool(set, 18, r->type == PROXY_TYPE_HYSTERIA2 && proxy_field_state_holds_value(proxy_config_finalmask_state(r)));
  proxy_fact_set_bool(set, 19, is_set(r->protocol->realm_server_url));
  proxy_fact_set_string(set, 20, r->hysteria->obfs.value.c_str());
}

void set_transport_facts(ProxyFactSet *set, const ProxyConfig *r) {
  const std::string &t = r->transport.value;
  const bool ws = t == "ws", http = t == "http", h2 = t == "h2", hu = t == "httpupgrade", kcp = t == "kcp";
  proxy_fact_set_bool(set, 21, ws && is_set(r->ws->path.value));
  proxy_fact_set_bool(set, 22, ws && is_set(r->ws->host.value));
  proxy_fact_set_bool(set, 23, ws && is_set(r->ws->headers.value));
  proxy_fact_set_bool(set, 24, ws && (proxy_field_state_holds_value(proxy_config_ws_max_early_data_state(r)) ||
                                      proxy_field_state_holds_value(proxy_config_ws_early_data_header_state(r))));
  proxy_fact_set_bool(set, 25, ws && proxy_field_state_holds_value(proxy_config_ws_accept_proxy_protocol_state(r)));
  proxy_fact_set_bool(set, 26, ws && proxy_field_state_holds_value(proxy_config_ws_heartbeat_period_state(r)));
  proxy_fact_set_bool(set, 27, http && is_set(r->http->path.value));
  proxy_fact_set_bool(set, 28, http && is_set(r->http->host.value));
  proxy_fact_set_bool(set, 29, http && is_set(r->http->method.value));
  proxy_fact_set_bool(set, 30, http && is_set(r->http->headers.value));
  proxy_fact_set_bool(set, 31, h2 && is_set(r->h2->path.value));
  proxy_fact_set_bool(set, 32, h2 && is_set(r->h2->host.value));
  proxy_fact_set_bool(set, 33, hu && is_set(r->httpupgrade->path.value));
  proxy_fact_set_bool(set, 34, hu && is_set(r->httpupgrade->host.value));
  proxy_fact_set_bool(set, 35, hu && is_set(r->httpupgrade->headers.value));
  proxy_fact_set_bool(set, 36, kcp && is_set(r->kcp->seed.value));
  proxy_fact_set_bool(set, 37, kcp && is_set(r->kcp->header.value));
  proxy_fact_set_string(set, 38, kcp ? r->kcp->header.value.c_str() : nullptr);
  proxy_fact_set_bool(set, 39, kcp && proxy_field_state_holds_value(proxy_config_kcp_mtu_state(r)));
  proxy_fact_set_bool(set, 40, kcp && proxy_field_state_holds_value(proxy_config_kcp_tti_state(r)));
  bool up = proxy_field_state_holds_value(proxy_config_kcp_uplink_capacity_state(r));
  bool down = proxy_field_state_holds_value(proxy_config_kcp_downlink_capacity_state(r));
  bool cong = proxy_field_state_holds_value(proxy_config_kcp_congestion_state(r));
  proxy_fact_set_bool(set, 41, kcp && (up || down || cong));
  proxy_fact_set_bool(set, 42, kcp && up);
  proxy_fact_set_bool(set, 43, kcp && down);
  proxy_fact_set_bool(set, 44, kcp && cong);
  bool rb = proxy_field_state_holds_value(proxy_config_kcp_read_buffer_size_state(r));
  bool wb = proxy_field_state_holds_value(proxy_config_kcp_write_buffer_size_state(r));
  proxy_fact_set_bool(set, 45, kcp && (rb || wb));
  proxy_fact_set_bool(set, 46, kcp && rb);
  proxy_fact_set_bool(set, 47, kcp && wb);
}

void set_xhttp_facts(ProxyFactSet *set, const ProxyConfig *r, const xhttp_extra_scan &scan) {
  const bool xhttp = r->transport.value == "xhttp";
  const XhttpSettingsPresence &u = scan.u, &d = scan.d;
  const bool download = scan.download, wrapper = scan.wrapper;
  const bool *download_keys = scan.download_keys;
  const char *mode = xhttp_effective_mode(r, scan.parsed_mode);
  const char *download_mode = canonical_mode(d.mode);
  if (!download_mode) download_mode = download ? mode : nullptr;
  proxy_fact_set_bool(set, 48, xhttp && is_set(r->xhttp->path.value));
  proxy_fact_set_bool(set, 49, xhttp && is_set(r->xhttp->host.value));
  proxy_fact_set_bool(set, 50, xhttp && proxy_field_state_holds_value(proxy_config_xhttp_extra_state(r)));
  proxy_fact_set_bool(set, 51, xhttp && u.flags[2]);
  fill_groups(set, 52, u);
  proxy_fact_set_bool(set, 84, download);
  proxy_fact_set_bool(set, 85, wrapper);
  for (size_t i = 0; i < sizeof kDownloadKeys / sizeof *kDownloadKeys; ++i)
    proxy_fact_set_bool(set, static_cast<uint32_t>(86 + i), download_keys[i]);
  proxy_fact_set_bool(set, 109, d.flags[0] != 0);
  proxy_fact_set_bool(set, 110, d.flags[1] != 0);
  proxy_fact_set_bool(set, 111, d.flags[2] != 0);
  fill_groups(set, 112, d);
  proxy_fact_set_string(set, 144, xhttp ? mode : nullptr);
  proxy_fact_set_string(set, 145, xhttp ? download_mode : nullptr);
}

void set_grpc_facts(ProxyFactSet *set, const ProxyConfig *r) {
  const bool grpc = r->transport.value == "grpc";
  proxy_fact_set_bool(set, 146, grpc && is_set(r->grpc->service_name.value));
  proxy_fact_set_bool(set, 147, grpc && is_set(r->grpc->mode.value));
  proxy_fact_set_bool(set, 148, grpc && is_set(r->grpc->authority.value));
  proxy_fact_set_bool(set, 149, grpc && (is_set(r->grpc->idle_timeout.value) || r->grpc->idle_timeout_seconds > 0));
  proxy_fact_set_bool(set, 150, grpc && (is_set(r->grpc->health_check_timeout.value) ||
                                         r->grpc->health_check_timeout_seconds > 0));
  proxy_fact_set_bool(set, 151, grpc && r->grpc->permit_without_stream.value);
}

}  // namespace

int proxy_fact_set_build(const CanonicalProxy *proxy, ProxyFactSet *set) {
  if (!proxy || !proxy->config || !set) return 0;
  const ProxyConfig *r = proxy->config.get();
  *set = ProxyFactSet();
  xhttp_extra_scan scan;
  if (r->transport.value == "xhttp") scan_xhttp_extra(r, &scan);
  set_identity_and_tls_facts(set, proxy, r);
  set_transport_facts(set, r);
  set_xhttp_facts(set, r, scan);
  set_grpc_facts(set, r);
  return 1;
}
