// Shared blocks of sing-box outbounds: transport, TLS, ECH, durations.
#include "singbox/singbox_emit_blocks.h"

#include "core/json_helpers.h"
#include "core/logger.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_finalise.h"
#include "proxy/xhttp_extra.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kUtlsNames[] = {"chrome", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle",
                                      "chrome_pq", "chrome_pq_psk", "firefox", "safari", "edge", "360", "qq",
                                      "ios", "android", "random", "randomized"};

const ProxyConfig *proxy_of(const singbox_emit_context *ctx) {
  return ctx && ctx->model ? ctx->model->config.get() : nullptr;
}

// A headers object kept as text, into *out (none when the text is not an
// object). The text came from a subscription: the memory of its document is
// asked for first, and false tells a refusal (logged), which fails the emit
// without calling the headers invalid.
bool parse_headers(const std::string &text, json_ptr *out) {
  if (!json_parse_kept(text, "singbox_generator", "outbound headers", out)) return false;
  if (*out && !json_object_is_type(out->get(), json_type_object)) out->reset();
  return true;
}

// Early data written into a ws path as "?ed=<digits>" at its end.
bool ws_path_early_data(const std::string &path, std::string *base, int32_t *value) {
  size_t at = path.find("?ed=");
  if (at == std::string::npos) return false;
  std::string digits = path.substr(at + 4);
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  long long v = strtoll(digits.c_str(), nullptr, 10);
  if (v > INT32_MAX) return false;
  *base = at == 0 ? "/" : path.substr(0, at);
  *value = static_cast<int32_t>(v);
  return true;
}

bool emit_ws(singbox_emit_context *ctx, const ProxyConfig *p, json_object *t) {
  if (p->ws->accept_proxy_protocol.present() || p->ws->heartbeat_period.present()) {
    singbox_emit_reject(ctx, REASON_WS_XRAY_EXTRA_UNSUPPORTED, "singbox_ws_xray_extra_survived_emit");
    return false;
  }
  std::string path = p->ws->path.value;
  proxy_field<int32_t> max_early = p->ws->max_early_data;
  proxy_field<std::string> header = p->ws->early_data_header;
  std::string base;
  int32_t ed = 0;
  if (ws_path_early_data(p->ws->path.value, &base, &ed)) {
    path = base;
    if (!max_early.present()) max_early.set(ed);
    if (!header.present() && max_early.value >= 1) header.set("Sec-WebSocket-Protocol");
  }
  if (!path.empty() && !sb_put_string(t, "path", path)) return false;
  if (max_early.present() && !sb_put_int(t, "max_early_data", max_early.value)) return false;
  if (header.present() && !header.value.empty() && !sb_put_string(t, "early_data_header_name", header.value))
    return false;
  if (p->ws->headers.is_invalid()) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_ws_headers_invalid_state");
    return false;
  }
  json_ptr headers;
  if (!p->ws->headers.value.empty()) {
    if (!parse_headers(p->ws->headers.value, &headers)) return false;
    if (!headers) {
      singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_ws_headers_invalid");
      return false;
    }
  } else if (!p->ws->host.value.empty()) {
    headers.reset(json_object_new_object());
  }
  if (headers) {
    if (!p->ws->host.value.empty() && !sb_put_string(headers.get(), "Host", p->ws->host.value)) return false;
    if (!sb_put(t, "headers", headers.release())) return false;
  }
  return true;
}

bool emit_grpc(singbox_emit_context *ctx, const ProxyConfig *p, json_object *t) {
  if (!p->grpc->mode.value.empty() || !p->grpc->authority.value.empty()) {
    singbox_emit_reject(ctx, REASON_GRPC_EXTENDED_UNSUPPORTED, "singbox_grpc_xray_only_fields_survived_emit");
    return false;
  }
  if (!p->grpc->service_name.value.empty() && !sb_put_string(t, "service_name", p->grpc->service_name.value)) return false;
  if (!singbox_emit_duration(ctx, t, "idle_timeout", p->grpc->idle_timeout,
                             p->grpc->idle_timeout_seconds, "singbox_grpc_idle_timeout_invalid"))
    return false;
  if (!singbox_emit_duration(ctx, t, "ping_timeout", p->grpc->health_check_timeout, p->grpc->health_check_timeout_seconds,
                             "singbox_grpc_ping_timeout_invalid"))
    return false;
  if (p->grpc->permit_without_stream.value && !sb_put_bool(t, "permit_without_stream", true)) return false;
  return true;
}

bool emit_http(singbox_emit_context *ctx, const ProxyConfig *p, json_object *t, bool h2) {
  const std::string &host = h2 ? p->h2->host.value : p->http->host.value;
  const std::string &path = h2 ? p->h2->path.value : p->http->path.value;
  if (!host.empty()) {
    json_ptr hosts = singbox_csv_to_array(host);
    if (hosts && !sb_put(t, "host", hosts.release())) return false;
  }
  if (!path.empty() && !sb_put_string(t, "path", path)) return false;
  if (h2) return true;
  if (!p->http->method.value.empty() && !sb_put_string(t, "method", p->http->method.value)) return false;
  return singbox_emit_headers(ctx, t, p->http->headers, "singbox_http_headers_invalid") == 1;
}

bool emit_xhttp(singbox_emit_context *ctx, const ProxyConfig *p, json_object *t) {
  if (proxy_config_xhttp_mode_state(p) == proxy_field_state::invalid) {
    singbox_log_xhttp_reject(ctx, "top-level xhttp mode has unsupported value");
    singbox_emit_reject(ctx, REASON_XHTTP_EXTRA_UNSUPPORTED, "singbox_xhttp_invalid_mode_state");
    return false;
  }
  if (!sb_put_string(t, "path", p->xhttp->path.value.empty() ? std::string("/") : p->xhttp->path.value)) return false;
  if (!p->xhttp->host.value.empty() && !sb_put_string(t, "host", p->xhttp->host.value)) return false;
  json_ptr extra;
  const char *mode = nullptr;
  if (!xhttp_extra_prepare(p, &extra, &mode, true)) {
    singbox_log_xhttp_reject(ctx, xhttp_error_text());
    singbox_emit_reject(ctx, REASON_XHTTP_EXTRA_UNSUPPORTED, "singbox_xhttp_projection_failed");
    return false;
  }
  const char *effective = mode && *mode ? mode : "auto";
  if (!(proxy_config_xhttp_mode_state(p) == proxy_field_state::empty && strcmp(effective, "auto") == 0) &&
      !sb_put_string(t, "mode", effective))
    return false;
  if (extra && json_object_is_type(extra.get(), json_type_object)) {
    json_object_object_foreach(extra.get(), key, value) {
      if (!sb_put(t, key, json_object_get(value))) return false;
    }
  }
  return true;
}

bool emit_kcp(singbox_emit_context *ctx, const ProxyConfig *p, json_object *t) {
  if (proxy_config_kcp_has_invalid_field(p)) {
    singbox_emit_reject(ctx, REASON_KCP_CORE_INVALID, "singbox_kcp_invalid_core_state");
    return false;
  }
  if (!p->extra->finalmask.value.empty()) {
    singbox_emit_reject(ctx, REASON_KCP_FINALMASK_REQUIRES_XRAY, "singbox_kcp_finalmask_survived_emit");
    return false;
  }
  struct {
    const char *key;
    const proxy_field<int32_t> &field;
  } ints[] = {{"mtu", p->kcp->mtu},
              {"tti", p->kcp->tti},
              {"uplink_capacity", p->kcp->uplink_capacity},
              {"downlink_capacity", p->kcp->downlink_capacity}};
  for (const auto &i : ints)
    if (i.field.is_set() && !sb_put_int(t, i.key, i.field.value)) return false;
  if (p->kcp->congestion.is_set() && !sb_put_bool(t, "congestion", p->kcp->congestion.value)) return false;
  if (p->kcp->read_buffer_size.is_set() && !sb_put_int(t, "read_buffer_size", p->kcp->read_buffer_size.value)) return false;
  if (p->kcp->write_buffer_size.is_set() && !sb_put_int(t, "write_buffer_size", p->kcp->write_buffer_size.value))
    return false;
  if (!p->kcp->header.value.empty() && !sb_put_string(t, "header_type", p->kcp->header.value)) return false;
  if (!p->kcp->seed.value.empty() && !sb_put_string(t, "seed", p->kcp->seed.value)) return false;
  return true;
}

// Certificate pins: sing-box carries only public-key pins.
bool emit_pins(singbox_emit_context *ctx, const ProxyConfig *p, json_object *tls, const char *rule_peer,
               const char *rule_invalid) {
  if (!p->tls->cert_pin_sha256.value.empty()) {
    singbox_emit_reject(ctx, REASON_CERT_PIN_UNSUPPORTED, rule_peer);
    return false;
  }
  if (p->tls->cert_public_key_sha256.value.empty()) return true;
  json_ptr pins = singbox_csv_to_array(p->tls->cert_public_key_sha256.value);
  if (!pins) {
    singbox_emit_reject(ctx, REASON_CERT_PIN_UNSUPPORTED, rule_invalid);
    return false;
  }
  return sb_put(tls, "certificate_public_key_sha256", pins.release());
}

bool emit_utls(singbox_emit_context *ctx, const ProxyConfig *p, json_object *tls, bool reality_allowed) {
  proxy_field_state f = proxy_config_fingerprint_state(p);
  std::string fp = f == proxy_field_state::set ? p->tls->fingerprint.value : std::string();
  proxy_toggle u = proxy_config_utls_state(p);
  const char *sec = proxy_config_security(p);
  bool r = reality_allowed && sec && strcmp(sec, "reality") == 0;
  if (f == proxy_field_state::invalid) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_invalid_fingerprint_state");
    return false;
  }
  if (r && (f == proxy_field_state::empty || u == proxy_toggle::off)) {
    singbox_emit_reject(ctx, REASON_SINGBOX_REALITY_UTLS_REQUIRED, "singbox_reality_requires_utls");
    return false;
  }
  const char *name = nullptr;
  if (!fp.empty()) {
    std::string lower = fp.substr(0, 31);
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char *n : kUtlsNames)
      if (lower == n) name = n;
    if (!name) {
      singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_unsupported_fingerprint_value");
      return false;
    }
  }
  bool enabled;
  if (u == proxy_toggle::off) {
    enabled = false;
  } else if (f == proxy_field_state::empty) {
    return true;
  } else if (r || p->utls_enabled || name) {
    enabled = true;
    if (!name && proxy_config_utls_enabled_without_fingerprint(p)) name = "chrome";
  } else {
    return true;
  }
  json_ptr utls(json_object_new_object());
  if (!utls || !sb_put_bool(utls.get(), "enabled", enabled)) return false;
  if (name && !sb_put_string(utls.get(), "fingerprint", name)) return false;
  return sb_put(tls, "utls", utls.release());
}

bool emit_reality(singbox_emit_context *ctx, const ProxyConfig *p, json_object *tls) {
  const char *eff = proxy_config_effective_security(p);
  if (!eff || strcmp(eff, "reality") != 0) {
    if (!p->reality->spider_x.value.empty()) {
      singbox_emit_reject(ctx, REASON_REALITY_SPIDER_X_UNSUPPORTED, "singbox_spider_x_survived_non_reality");
      return false;
    }
    if (!p->reality->pqv.value.empty()) {
      singbox_emit_reject(ctx, REASON_REALITY_PQV_UNSUPPORTED, "singbox_pqv_survived_non_reality");
      return false;
    }
    return true;
  }
  if (proxy_config_reality_public_key_state(p) == proxy_field_state::invalid) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_reality_invalid_public_key_state");
    return false;
  }
  if (proxy_config_reality_short_id_state(p) == proxy_field_state::invalid) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_reality_invalid_short_id_state");
    return false;
  }
  if (p->reality->public_key.value.empty()) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_reality_missing_public_key");
    return false;
  }
  json_ptr reality(json_object_new_object());
  if (!reality || !sb_put_bool(reality.get(), "enabled", true) ||
      !sb_put_string(reality.get(), "public_key", p->reality->public_key.value))
    return false;
  if (!p->reality->short_id.value.empty() && !sb_put_string(reality.get(), "short_id", p->reality->short_id.value)) return false;
  return sb_put(tls, "reality", reality.release());
}

}  // namespace

void singbox_emit_reject(singbox_emit_context *ctx, uint32_t reason, const char *rule) {
  if (!ctx || !ctx->trace) return;
  ctx->trace->emit_reject = 1;
  ctx->trace->emit_reject_reason = reason;
  ctx->trace->emit_reject_rule = rule;
}

const char *singbox_tls_server_name(const ProxyConfig *proxy) {
  if (!proxy) return nullptr;
  if (!proxy->sni.empty()) return proxy->sni.c_str();
  if (!proxy->server.empty()) return proxy->server.c_str();
  return nullptr;
}

const char *singbox_packet_encoding_value(const std::string &text) {
  if (text.empty()) return nullptr;
  if (text == "none") return "";
  return text.c_str();
}

bool text_in_list(const std::string &text, const char *const *list) {
  if (text.empty()) return true;
  for (; list && *list; ++list)
    if (text == *list) return true;
  return false;
}

bool singbox_emit_duration(singbox_emit_context *ctx, json_object *object, const char *key,
                           const proxy_field<std::string> &field, int32_t seconds, const char *rule) {
  const std::string &text = field.value;
  if (field.is_invalid()) {
    singbox_emit_reject(ctx, REASON_GRPC_EXTENDED_UNSUPPORTED, rule);
    return false;
  }
  int32_t value = seconds;
  if (text.empty()) {
    if (seconds <= 0) return true;
  } else if (!duration_parse_seconds(text, &value)) {
    singbox_emit_reject(ctx, REASON_GRPC_EXTENDED_UNSUPPORTED, rule);
    return false;
  }
  char buf[24];
  snprintf(buf, sizeof buf, "%ds", value);
  return sb_put_string(object, key, buf);
}

int singbox_emit_headers(singbox_emit_context *ctx, json_object *object, const proxy_field<std::string> &field,
                         const char *rule) {
  const std::string &text = field.value;
  if (field.is_invalid()) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, rule);
    return 0;
  }
  if (text.empty()) return 1;
  json_ptr headers;
  if (!parse_headers(text, &headers)) return 0;
  if (!headers) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, rule);
    return 0;
  }
  return sb_put(object, "headers", headers.release()) ? 1 : 0;
}

void singbox_log_xhttp_reject(const singbox_emit_context *ctx, const char *reason) {
  std::string context = proxy_format_log_context(ctx ? ctx->tag : nullptr, proxy_of(ctx));
  logger_log(LOG_LEVEL_WARN, "singbox_generator", "%s: sing-box xhttp extra is invalid or unsupported for emit (%s)",
             context.c_str(), reason && *reason ? reason : "unspecified reject reason");
}

bool singbox_emit_transport(singbox_emit_context *ctx, json_object *outbound) {
  const ProxyConfig *p = proxy_of(ctx);
  if (!p) return false;
  const std::string &name = p->transport.value;
  if (name.empty() || name == "tcp" || name == "raw") return true;
  json_ptr t(json_object_new_object());
  const char *type = name == "h2" ? "http" : name == "kcp" ? "mkcp" : name.c_str();
  if (!t || !sb_put_string(t.get(), "type", type)) return false;
  bool ok = true;
  if (name == "ws") ok = emit_ws(ctx, p, t.get());
  else if (name == "grpc") ok = emit_grpc(ctx, p, t.get());
  else if (name == "h2" || name == "http") ok = emit_http(ctx, p, t.get(), name == "h2");
  else if (name == "httpupgrade") {
    ok = (p->httpupgrade->host.value.empty() || sb_put_string(t.get(), "host", p->httpupgrade->host.value)) &&
         (p->httpupgrade->path.value.empty() || sb_put_string(t.get(), "path", p->httpupgrade->path.value)) &&
         singbox_emit_headers(ctx, t.get(), p->httpupgrade->headers,
                              "singbox_httpupgrade_headers_invalid") == 1;
  } else if (name == "xhttp") ok = emit_xhttp(ctx, p, t.get());
  else if (name == "kcp") ok = emit_kcp(ctx, p, t.get());
  if (!ok) return false;
  return sb_put(outbound, "transport", t.release());
}

bool singbox_emit_alpn(json_object *tls, const ProxyConfig *proxy) {
  if (!proxy || proxy->tls->alpn.empty()) return true;
  json_ptr items = singbox_csv_to_array(proxy->tls->alpn);
  if (!items) return true;
  return sb_put(tls, "alpn", items.release());
}

bool singbox_emit_ech(singbox_emit_context *ctx, json_object *tls) {
  const ProxyConfig *p = proxy_of(ctx);
  if (!p) return false;
  proxy_toggle state = proxy_config_ech_state(p);
  if (state == proxy_toggle::unset) return true;
  if (state == proxy_toggle::invalid) {
    singbox_emit_reject(ctx, REASON_ECH_CONFIG_INVALID, "singbox_ech_invalid_state");
    return false;
  }
  json_ptr ech(json_object_new_object());
  if (!ech || !sb_put_bool(ech.get(), "enabled", state != proxy_toggle::off)) return false;
  if (!p->tls->ech_config.empty()) {
    std::optional<std::string> pem = ech_config_to_pem(p->tls->ech_config);
    if (!pem) {
      singbox_emit_reject(ctx, REASON_ECH_CONFIG_INVALID, "singbox_ech_invalid_config");
      return false;
    }
    json_ptr config(json_object_new_array());
    if (!config) return false;
    json_object_array_add(config.get(), json_object_new_string(pem->c_str()));
    if (!sb_put(ech.get(), "config", config.release())) return false;
  }
  if (!p->tls->ech_query_server_name.empty() && !sb_put_string(ech.get(), "query_server_name", p->tls->ech_query_server_name))
    return false;
  return sb_put(tls, "ech", ech.release());
}

int singbox_emit_tls(singbox_emit_context *ctx, json_object *outbound, bool reality_allowed) {
  const ProxyConfig *p = proxy_of(ctx);
  if (!p) return 0;
  if (proxy_config_security_state(p) == proxy_field_state::invalid) {
    singbox_emit_reject(ctx, REASON_UNSUPPORTED_PROTOCOL, "singbox_invalid_security_state");
    return 0;
  }
  const char *eff = proxy_config_effective_security(p);
  if (!eff || !*eff || strcmp(eff, "none") == 0) {
    proxy_toggle u = proxy_config_utls_state(p);
    if (u == proxy_toggle::on || u == proxy_toggle::off)
      singbox_emit_reject(ctx, REASON_TLS_PARENT_MISSING, "singbox_utls_survived_without_tls");
    else if (p->insecure)
      singbox_emit_reject(ctx, REASON_TLS_PARENT_MISSING, "singbox_insecure_survived_without_tls");
    else if (!p->tls->cert_public_key_sha256.value.empty() || !p->tls->cert_pin_sha256.value.empty())
      singbox_emit_reject(ctx, REASON_TLS_PARENT_MISSING, "singbox_cert_pin_survived_without_tls");
    else if (proxy_config_ech_state(p) != proxy_toggle::unset)
      singbox_emit_reject(ctx, REASON_TLS_PARENT_MISSING, "singbox_ech_survived_without_tls");
    else if (!p->reality->spider_x.value.empty())
      singbox_emit_reject(ctx, REASON_REALITY_PARENT_MISSING, "singbox_spider_x_survived_without_reality");
    else if (!p->reality->pqv.value.empty())
      singbox_emit_reject(ctx, REASON_REALITY_PARENT_MISSING, "singbox_pqv_survived_without_reality");
    else return 1;
    return 0;
  }
  json_ptr tls(json_object_new_object());
  if (!tls || !sb_put_bool(tls.get(), "enabled", true)) return 0;
  const char *server_name = singbox_tls_server_name(p);
  if (server_name && !sb_put_string(tls.get(), "server_name", server_name)) return 0;
  if (p->disable_sni && !sb_put_bool(tls.get(), "disable_sni", true)) return 0;
  if (!singbox_emit_alpn(tls.get(), p)) return 0;
  if (!emit_utls(ctx, p, tls.get(), reality_allowed)) return 0;
  if (p->insecure && !sb_put_bool(tls.get(), "insecure", true)) return 0;
  if (!emit_pins(ctx, p, tls.get(), "singbox_peer_cert_pin_survived_emit", "singbox_pubkey_pin_invalid")) return 0;
  if (!emit_reality(ctx, p, tls.get())) return 0;
  if (!singbox_emit_ech(ctx, tls.get())) return 0;
  return sb_put(outbound, "tls", tls.release()) ? 2 : 0;
}

bool singbox_emit_quic_tls(singbox_emit_context *ctx, json_object *outbound, bool disable_sni_allowed,
                           const char *rule_utls, const char *rule_peer_pin, const char *rule_pin_invalid) {
  const ProxyConfig *p = proxy_of(ctx);
  if (!p) return false;
  json_ptr tls(json_object_new_object());
  if (!tls || !sb_put_bool(tls.get(), "enabled", true)) return false;
  if (proxy_config_utls_specified(p)) {
    singbox_emit_reject(ctx, REASON_QUIC_TLS_SURFACE_UNSUPPORTED, rule_utls);
    return false;
  }
  const char *server_name = singbox_tls_server_name(p);
  if (server_name && !sb_put_string(tls.get(), "server_name", server_name)) return false;
  if (disable_sni_allowed && p->disable_sni && !sb_put_bool(tls.get(), "disable_sni", true)) return false;
  if (!singbox_emit_alpn(tls.get(), p)) return false;
  if (p->insecure && !sb_put_bool(tls.get(), "insecure", true)) return false;
  if (!emit_pins(ctx, p, tls.get(), rule_peer_pin, rule_pin_invalid)) return false;
  if (!singbox_emit_ech(ctx, tls.get())) return false;
  return sb_put(outbound, "tls", tls.release());
}
