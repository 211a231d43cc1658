// The per-protocol sing-box outbounds.
#include "singbox/singbox_emit_outbound.h"

#include "proxy/link_shadowsocks_hysteria.h"
#include "proxy/snell_sudoku_source.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kTuicCongestion[] = {"cubic", "new_reno", "bbr", nullptr};
constexpr const char *kTuicRelay[] = {"native", "quic", nullptr};
constexpr const char *kMieruMultiplexing[] = {"MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW",
                                              "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH", nullptr};
constexpr const char *kSudokuMuxModes[] = {"stream", "poll", "auto", "ws", nullptr};

bool in_range(int32_t port) { return port >= 1 && port <= 65535; }

json_ptr begin(const char *type, const char *tag) {
  json_ptr out(json_object_new_object());
  if (!out || !sb_put_string(out.get(), "type", type) || !sb_put_string(out.get(), "tag", tag)) return nullptr;
  return out;
}

bool put_endpoint(json_object *out, const ProxyConfig *p) {
  return sb_put_string(out, "server", p->server) && sb_put_int(out, "server_port", p->port);
}

bool put_tfo(json_object *out, const ProxyConfig *p) { return !p->tcp_fast_open || sb_put_bool(out, "tcp_fast_open", true); }

// Items of a comma list with a per-item conversion; false when an item fails.
template <typename F>
bool split_items(const std::string &text, bool trim, F &&each) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    if (trim) {
      size_t b = item.find_first_not_of(" \t\r\n");
      size_t e = item.find_last_not_of(" \t\r\n");
      item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
    }
    if (!item.empty() && !each(item)) return false;
    start = comma + 1;
  }
  return true;
}

bool put_packet_encoding(json_object *out, const ProxyConfig *p) {
  const char *value = singbox_packet_encoding_value(p->extra->packet_encoding.value);
  return !value || sb_put_string(out, "packet_encoding", value);
}

// transport and tls close every stream protocol.
json_ptr finish_stream(singbox_emit_context *ctx, json_ptr out, const ProxyConfig *p, bool reality) {
  if (!put_tfo(out.get(), p) || !singbox_emit_transport(ctx, out.get())) return nullptr;
  if (singbox_emit_tls(ctx, out.get(), reality) == 0) return nullptr;
  return out;
}

json_ptr emit_vless(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (p->server.empty() || p->port <= 0 || p->uuid.empty()) return nullptr;
  if (proxy_config_flow_state(p) == proxy_field_state::invalid)
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_vless_invalid_flow_state"), nullptr;
  if (proxy_config_vless_encryption_state(p) == proxy_field_state::invalid)
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_vless_invalid_encryption_state"), nullptr;
  if (proxy_config_packet_encoding_state(p) == proxy_field_state::invalid)
    return singbox_emit_reject(ctx, REASON_PACKET_ENCODING_UNSUPPORTED, "singbox_vless_invalid_packet_encoding_state"),
           nullptr;
  const char *flow = proxy_config_flow(p);
  if (flow && strcmp(flow, "xtls-rprx-vision-udp443") == 0)
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_vless_flow_udp443_requires_xray"), nullptr;
  json_ptr out = begin("vless", ctx->tag);
  if (!out || !put_endpoint(out.get(), p) || !sb_put_string(out.get(), "uuid", p->uuid)) return nullptr;
  if (!p->extra->vless_encryption.value.empty() && p->extra->vless_encryption.value != "none" &&
      !sb_put_string(out.get(), "encryption", p->extra->vless_encryption.value))
    return nullptr;
  if (flow && !sb_put_string(out.get(), "flow", flow)) return nullptr;
  if (!put_packet_encoding(out.get(), p)) return nullptr;
  return finish_stream(ctx, std::move(out), p, true);
}

json_ptr emit_vmess(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (p->server.empty() || p->port <= 0 || p->uuid.empty()) return nullptr;
  if (p->vmess_no_termination_signal_set && p->vmess_no_termination_signal)
    return singbox_emit_reject(ctx, REASON_VMESS_NO_TERMINATION_SIGNAL_UNSUPPORTED,
                               "singbox_vmess_no_termination_signal_survived_emit"),
           nullptr;
  if (proxy_config_cipher_state(p) == proxy_field_state::invalid)
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_vmess_invalid_method_state"), nullptr;
  if (proxy_config_packet_encoding_state(p) == proxy_field_state::invalid)
    return singbox_emit_reject(ctx, REASON_PACKET_ENCODING_UNSUPPORTED, "singbox_vmess_invalid_packet_encoding_state"),
           nullptr;
  json_ptr out = begin("vmess", ctx->tag);
  if (!out || !put_endpoint(out.get(), p) || !sb_put_string(out.get(), "uuid", p->uuid) ||
      !sb_put_int(out.get(), "alter_id", p->alter_id) || !put_packet_encoding(out.get(), p) || !put_tfo(out.get(), p))
    return nullptr;
  if (p->vmess_global_padding_set && p->vmess_global_padding && !sb_put_bool(out.get(), "global_padding", true))
    return nullptr;
  if (p->vmess_authenticated_length_set && p->vmess_authenticated_length &&
      !sb_put_bool(out.get(), "authenticated_length", true))
    return nullptr;
  const char *security = p->cipher.value.empty() ? "auto" : p->cipher.value == "null" ? "none" : p->cipher.value.c_str();
  if (!sb_put_string(out.get(), "security", security)) return nullptr;
  if (!singbox_emit_transport(ctx, out.get()) || singbox_emit_tls(ctx, out.get(), false) == 0) return nullptr;
  return out;
}

json_ptr emit_trojan(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (p->server.empty() || p->port <= 0 || p->password.empty()) return nullptr;
  json_ptr out = begin("trojan", ctx->tag);
  if (!out || !put_endpoint(out.get(), p) || !sb_put_string(out.get(), "password", p->password)) return nullptr;
  return finish_stream(ctx, std::move(out), p, false);
}

json_ptr emit_shadowsocks(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (p->server.empty() || p->port <= 0 || p->cipher.value.empty() || p->password.empty()) return nullptr;
  std::string method(ss_cipher_normalize(p->cipher.value));
  if (method.empty() || !ss_cipher_is_supported(method))
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "unsupported_shadowsocks_method"), nullptr;
  json_ptr out = begin("shadowsocks", ctx->tag);
  if (!out || !put_endpoint(out.get(), p) || !sb_put_string(out.get(), "method", method) ||
      !sb_put_string(out.get(), "password", p->password) || !put_tfo(out.get(), p))
    return nullptr;
  return out;
}

json_ptr emit_socks(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (p->server.empty() || p->port <= 0) return nullptr;
  json_ptr out = begin("socks", ctx->tag);
  if (!out || !put_endpoint(out.get(), p)) return nullptr;
  const char *version = p->type == PROXY_TYPE_SOCKS4    ? "4"
                        : p->type == PROXY_TYPE_SOCKS4A ? "4a"
                        : p->type == PROXY_TYPE_SOCKS5  ? "5"
                                                        : nullptr;
  if (version && !sb_put_string(out.get(), "version", version)) return nullptr;
  if (!p->username.empty() && !sb_put_string(out.get(), "username", p->username)) return nullptr;
  if (!p->password.empty() && !sb_put_string(out.get(), "password", p->password)) return nullptr;
  return put_tfo(out.get(), p) ? std::move(out) : nullptr;
}

bool hy2_realm(singbox_emit_context *ctx, json_object *out, const ProxyConfig *p, bool *refused) {
  if (!p->hysteria->hop_ports.empty() || p->hysteria->hop_interval.value > 0) return false;
  bool lport_set = p->states_final ? p->protocol->realm_local_port.present()
                                   : (p->protocol->realm_local_port.present() || p->protocol->realm_local_port.value > 0);
  if (lport_set) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_hy2_realm_lport_unsupported");
    *refused = true;
    return false;
  }
  json_ptr realm(json_object_new_object());
  if (!realm || !sb_put_string(realm.get(), "server_url", p->protocol->realm_server_url)) return false;
  if (!p->protocol->realm_token.empty() && !sb_put_string(realm.get(), "token", p->protocol->realm_token)) return false;
  if (!p->protocol->realm_id.empty() && !sb_put_string(realm.get(), "realm_id", p->protocol->realm_id)) return false;
  if (!p->protocol->realm_stun_servers.empty()) {
    json_ptr stun(json_object_new_array());
    if (!stun) return false;
    split_items(p->protocol->realm_stun_servers, false, [&](const std::string &item) {
      return json_object_array_add(stun.get(), json_object_new_string(item.c_str())) == 0;
    });
    if (json_object_array_length(stun.get()) == 0) return false;
    if (!sb_put(realm.get(), "stun_servers", stun.release())) return false;
  }
  return sb_put(out, "realm", realm.release());
}

bool hy2_server(json_object *out, const ProxyConfig *p) {
  if (!put_endpoint(out, p)) return false;
  if (!p->hysteria->hop_ports.empty()) {
    json_ptr ports(json_object_new_array());
    if (!ports) return false;
    bool ok = split_items(p->hysteria->hop_ports, true, [&](const std::string &item) {
      size_t dash = item.find('-');
      std::string lo = dash == std::string::npos ? item : item.substr(0, dash);
      std::string hi = dash == std::string::npos ? item : item.substr(dash + 1);
      char buf[32];
      int n = snprintf(buf, sizeof buf, "%s:%s", lo.c_str(), hi.c_str());
      if (n < 0 || n >= static_cast<int>(sizeof buf)) return false;
      return json_object_array_add(ports.get(), json_object_new_string(buf)) == 0;
    });
    if (!ok || json_object_array_length(ports.get()) == 0) return false;
    if (!sb_put(out, "server_ports", ports.release())) return false;
  }
  if (p->hysteria->hop_interval.value > 0) {
    char buf[24];
    snprintf(buf, sizeof buf, "%ds", p->hysteria->hop_interval.value);
    if (!sb_put_string(out, "hop_interval", buf)) return false;
  }
  return true;
}

json_ptr emit_hysteria2(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (p->server.empty() || p->port <= 0) return nullptr;
  if (p->hysteria->obfs.is_invalid() || p->hysteria->obfs_password.is_invalid() || p->hysteria->obfs.value.empty() != p->hysteria->obfs_password.value.empty())
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_hy2_obfs_surface_invalid"), nullptr;
  if (!ctx->singbox_1_14 && p->hysteria->obfs.value == "gecko")
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_hy2_gecko_not_supported_yet"), nullptr;
  if (!p->extra->finalmask.value.empty())
    return singbox_emit_reject(ctx, REASON_HY2_FINALMASK_REQUIRES_XRAY, "singbox_hy2_finalmask_survived_emit"), nullptr;
  json_ptr out = begin("hysteria2", ctx->tag);
  if (!out) return nullptr;
  if (!p->protocol->realm_server_url.empty()) {
    bool refused = false;
    if (!hy2_realm(ctx, out.get(), p, &refused)) return nullptr;
  } else if (!hy2_server(out.get(), p)) {
    return nullptr;
  }
  if (!p->password.empty() && !sb_put_string(out.get(), "password", p->password)) return nullptr;
  if (!p->hysteria->obfs.value.empty()) {
    json_ptr obfs(json_object_new_object());
    if (!obfs || !sb_put_string(obfs.get(), "type", p->hysteria->obfs.value) ||
        !sb_put_string(obfs.get(), "password", p->hysteria->obfs_password.value) || !sb_put(out.get(), "obfs", obfs.release()))
      return nullptr;
  }
  if (proxy_config_up_mbps_state(p) == proxy_field_state::set && !sb_put_int(out.get(), "up_mbps", p->hysteria->up_mbps.value)) return nullptr;
  if (proxy_config_down_mbps_state(p) == proxy_field_state::set && !sb_put_int(out.get(), "down_mbps", p->hysteria->down_mbps.value)) return nullptr;
  if (!put_tfo(out.get(), p)) return nullptr;
  // Only builds that know the member decode it; upstream refuses the whole
  // configuration over it.
  const bool parrot = ctx->singbox_1_14 && ctx->caps && ctx->caps->hysteria2_chrome_parrot;
  if (parrot && !sb_put_bool(out.get(), "disable_chrome_parrot", true)) return nullptr;
  if (!singbox_emit_quic_tls(ctx, out.get(), false, "singbox_hy2_utls_survived_emit",
                             "singbox_hy2_peer_cert_pin_survived_emit", "singbox_hy2_pubkey_pin_invalid"))
    return nullptr;
  return out;
}

json_ptr emit_tuic(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (p->server.empty() || !in_range(p->port) || p->uuid.empty() || p->password.empty() ||
      !text_in_list(p->protocol->tuic_congestion_control, kTuicCongestion) || !text_in_list(p->protocol->tuic_udp_relay_mode, kTuicRelay))
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_tuic_surface_invalid"), nullptr;
  json_ptr out = begin("tuic", ctx->tag);
  if (!out || !put_endpoint(out.get(), p) || !sb_put_string(out.get(), "uuid", p->uuid) ||
      !sb_put_string(out.get(), "password", p->password))
    return nullptr;
  if (!p->protocol->tuic_congestion_control.empty() &&
      !sb_put_string(out.get(), "congestion_control", p->protocol->tuic_congestion_control))
    return nullptr;
  if (!p->protocol->tuic_udp_relay_mode.empty() && !sb_put_string(out.get(), "udp_relay_mode", p->protocol->tuic_udp_relay_mode))
    return nullptr;
  if (!singbox_emit_quic_tls(ctx, out.get(), true, "singbox_tuic_utls_survived_emit",
                             "singbox_tuic_peer_cert_pin_survived_emit", "singbox_tuic_pubkey_pin_invalid"))
    return nullptr;
  return out;
}

json_ptr emit_mieru(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (!p->protocol->mieru_traffic_pattern.empty() && (!ctx->caps || !ctx->caps->mieru_traffic_pattern))
    return singbox_emit_reject(ctx, REASON_SINGBOX_RUNTIME_LACKS_MIERU_TRAFFIC_PATTERN,
                               "runtime_lacks_mieru_traffic_pattern"),
           nullptr;
  if (p->server.empty() || p->port > 65535 || p->username.empty() || p->password.empty() ||
      (p->protocol->mieru_transport != "TCP" && p->protocol->mieru_transport != "UDP") ||
      !text_in_list(p->protocol->mieru_multiplexing, kMieruMultiplexing))
    return nullptr;
  json_ptr ranges(json_object_new_array());
  if (!ranges) return nullptr;
  bool ok = split_items(p->protocol->mieru_port_ranges, true, [&](const std::string &item) {
    int lo = 0, hi = 0, used = 0;
    if (sscanf(item.c_str(), "%d-%d%n", &lo, &hi, &used) != 2 || static_cast<size_t>(used) != item.size())
      return false;
    if (lo < 1 || lo > hi || hi > 65535) return false;
    return json_object_array_add(ranges.get(), json_object_new_string(item.c_str())) == 0;
  });
  if (!ok) return nullptr;
  bool has_ranges = json_object_array_length(ranges.get()) > 0;
  if (p->port <= 0 && !has_ranges) return nullptr;
  json_ptr out = begin("mieru", ctx->tag);
  if (!out || !sb_put_string(out.get(), "server", p->server)) return nullptr;
  if (p->port > 0 && !sb_put_int(out.get(), "server_port", p->port)) return nullptr;
  if (has_ranges && !sb_put(out.get(), "server_ports", ranges.release())) return nullptr;
  if (!sb_put_string(out.get(), "transport", p->protocol->mieru_transport) ||
      !sb_put_string(out.get(), "username", p->username) || !sb_put_string(out.get(), "password", p->password))
    return nullptr;
  if (!p->protocol->mieru_multiplexing.empty() && !sb_put_string(out.get(), "multiplexing", p->protocol->mieru_multiplexing))
    return nullptr;
  if (!p->protocol->mieru_traffic_pattern.empty() && !sb_put_string(out.get(), "traffic_pattern", p->protocol->mieru_traffic_pattern))
    return nullptr;
  return out;
}

json_ptr emit_anytls(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (p->server.empty() || !in_range(p->port) || p->password.empty())
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_anytls_surface_invalid"), nullptr;
  json_ptr out = begin("anytls", ctx->tag);
  if (!out || !put_endpoint(out.get(), p) || !sb_put_string(out.get(), "password", p->password)) return nullptr;
  return singbox_emit_tls(ctx, out.get(), false) == 2 ? std::move(out) : nullptr;
}

bool snell_valid(const singbox_emit_context *ctx, const ProxyConfig *p) {
  int32_t v = p->protocol->snell_version.value;
  int32_t e = v > 0 ? v : 1;
  if (p->server.empty() || !in_range(p->port) || p->protocol->snell_psk.empty()) return false;
  if (ctx->singbox_1_14 ? (v != 4 && v != 6) : (e < 1 || e > 5)) return false;
  if (p->protocol->snell_udp.value && v < 3) return false;
  if (p->protocol->snell_reuse.value && v < 4) return false;
  if (ctx->singbox_1_14 && v == 6) {
    if (!p->protocol->snell_obfs_mode.empty() || !p->protocol->snell_obfs_host.empty()) return false;
  } else {
    if (!p->protocol->snell_obfs_mode.empty() && p->protocol->snell_obfs_mode != "http" && p->protocol->snell_obfs_mode != "tls") return false;
    if (!p->protocol->snell_obfs_host.empty() && p->protocol->snell_obfs_mode.empty()) return false;
  }
  return p->tls->fingerprint.value.empty() && !snell_unsupported_field(p);
}

json_ptr emit_snell(singbox_emit_context *ctx, const ProxyConfig *p) {
  if (!snell_valid(ctx, p))
    return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_snell_surface_invalid"), nullptr;
  int32_t v = p->protocol->snell_version.value;
  json_ptr out = begin("snell", ctx->tag);
  if (!out || !put_endpoint(out.get(), p) || !sb_put_string(out.get(), "psk", p->protocol->snell_psk)) return nullptr;
  if ((ctx->singbox_1_14 || v > 0) && !sb_put_int(out.get(), "version", v > 0 ? v : 1)) return nullptr;
  if ((p->protocol->snell_reuse.value || p->protocol->snell_reuse.present()) && !sb_put_bool(out.get(), "reuse", p->protocol->snell_reuse.value)) return nullptr;
  json_ptr network(json_object_new_array());
  if (!network) return nullptr;
  json_object_array_add(network.get(), json_object_new_string("tcp"));
  if (p->protocol->snell_udp.value) json_object_array_add(network.get(), json_object_new_string("udp"));
  if (!sb_put(out.get(), "network", network.release())) return nullptr;
  if (!p->protocol->snell_obfs_mode.empty()) {
    if (ctx->singbox_1_14) {
      if (!sb_put_string(out.get(), "obfs_mode", p->protocol->snell_obfs_mode)) return nullptr;
      if (!p->protocol->snell_obfs_host.empty() && !sb_put_string(out.get(), "obfs_host", p->protocol->snell_obfs_host)) return nullptr;
    } else {
      json_ptr obfs(json_object_new_object());
      if (!obfs || !sb_put_string(obfs.get(), "mode", p->protocol->snell_obfs_mode)) return nullptr;
      if (!p->protocol->snell_obfs_host.empty() && !sb_put_string(obfs.get(), "host", p->protocol->snell_obfs_host)) return nullptr;
      if (!sb_put(out.get(), "obfs", obfs.release())) return nullptr;
    }
  }
  return put_tfo(out.get(), p) ? std::move(out) : nullptr;
}

// The TLS server name of a Sudoku HTTP mask host: a bracketed address without
// brackets, a "host:port" without its port, anything else whole.
std::string sudoku_mask_server_name(const std::string &host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos) return host.substr(1, close - 1);
  }
  size_t colon = host.find(':');
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos && colon + 1 < host.size() &&
      host.find_first_not_of("0123456789", colon + 1) == std::string::npos)
    return host.substr(0, colon);
  return host;
}

json_ptr emit_sudoku(singbox_emit_context *ctx, const ProxyConfig *p) {
  bool ok = !p->server.empty() && in_range(p->port) && !p->protocol->sudoku_key.empty() && !p->protocol->sudoku_aead_method.empty() &&
            p->protocol->sudoku_padding_min >= 0 && p->protocol->sudoku_padding_max <= 100 &&
            p->protocol->sudoku_padding_min <= p->protocol->sudoku_padding_max && !p->protocol->sudoku_table_type.empty() &&
            !p->protocol->sudoku_http_mask_mode.empty() && !p->protocol->sudoku_multiplex.empty();
  if (ok && p->protocol->sudoku_multiplex == "on" && p->protocol->sudoku_http_mask_enabled)
    ok = !p->protocol->sudoku_http_mask_mode.empty() && text_in_list(p->protocol->sudoku_http_mask_mode, kSudokuMuxModes);
  if (ok) ok = !proxy_sudoku_unsupported_field(p);
  if (!ok) return singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_sudoku_surface_invalid"), nullptr;
  json_ptr out = begin("sudoku", ctx->tag);
  if (!out || !put_endpoint(out.get(), p) || !sb_put_string(out.get(), "key", p->protocol->sudoku_key) ||
      !sb_put_string(out.get(), "aead_method", p->protocol->sudoku_aead_method) ||
      !sb_put_int(out.get(), "padding_min", p->protocol->sudoku_padding_min) ||
      !sb_put_int(out.get(), "padding_max", p->protocol->sudoku_padding_max) ||
      !sb_put_string(out.get(), "table_type", p->protocol->sudoku_table_type) ||
      !sb_put_bool(out.get(), "enable_pure_downlink", p->protocol->sudoku_enable_pure_downlink))
    return nullptr;
  if (!p->protocol->sudoku_custom_table.empty() && !sb_put_string(out.get(), "custom_table", p->protocol->sudoku_custom_table))
    return nullptr;
  if (!p->protocol->sudoku_custom_tables.empty()) {
    json_ptr tables = singbox_csv_to_array(p->protocol->sudoku_custom_tables);
    if (!tables || !sb_put(out.get(), "custom_tables", tables.release())) return nullptr;
  }
  json_ptr mask(json_object_new_object());
  if (!mask || !sb_put_bool(mask.get(), "enabled", p->protocol->sudoku_http_mask_enabled) ||
      !sb_put_string(mask.get(), "mode", p->protocol->sudoku_http_mask_mode) ||
      !sb_put_string(mask.get(), "multiplex", p->protocol->sudoku_multiplex))
    return nullptr;
  if (!p->protocol->sudoku_http_mask_host.empty() && !sb_put_string(mask.get(), "host", p->protocol->sudoku_http_mask_host)) return nullptr;
  if (!p->protocol->sudoku_http_mask_path_root.empty() &&
      !sb_put_string(mask.get(), "path_root", p->protocol->sudoku_http_mask_path_root))
    return nullptr;
  if (p->protocol->sudoku_http_mask_tls) {
    json_ptr tls(json_object_new_object());
    if (!tls || !sb_put_bool(tls.get(), "enabled", true)) return nullptr;
    if (!p->protocol->sudoku_http_mask_host.empty() &&
        !sb_put_string(tls.get(), "server_name", sudoku_mask_server_name(p->protocol->sudoku_http_mask_host)))
      return nullptr;
    if (!sb_put(mask.get(), "tls", tls.release())) return nullptr;
  }
  if (!sb_put(out.get(), "http_mask", mask.release())) return nullptr;
  return put_tfo(out.get(), p) ? std::move(out) : nullptr;
}

}  // namespace

json_ptr singbox_emit_outbound(singbox_emit_context *ctx) {
  if (!ctx || !ctx->model || !ctx->model->config || !ctx->tag || !*ctx->tag) return nullptr;
  const ProxyConfig *p = ctx->model->config.get();
  switch (ctx->model->kind) {
    case PROXY_KIND_VLESS: return emit_vless(ctx, p);
    case PROXY_KIND_VMESS: return emit_vmess(ctx, p);
    case PROXY_KIND_TROJAN: return emit_trojan(ctx, p);
    case PROXY_KIND_SHADOWSOCKS: return emit_shadowsocks(ctx, p);
    case PROXY_KIND_SOCKS: return emit_socks(ctx, p);
    case PROXY_KIND_HYSTERIA2: return emit_hysteria2(ctx, p);
    case PROXY_KIND_TUIC: return emit_tuic(ctx, p);
    case PROXY_KIND_MIERU: return emit_mieru(ctx, p);
    case PROXY_KIND_ANYTLS: return emit_anytls(ctx, p);
    case PROXY_KIND_SNELL: return emit_snell(ctx, p);
    case PROXY_KIND_SUDOKU: return emit_sudoku(ctx, p);
    default: return nullptr;  // NaiveProxy, HTTP(S), Hysteria v1: no sing-box builder
  }
}
