// The built-in route rules. Each path (xray, sing-box) is a list of checks;
// the first failing one names why that engine cannot carry the proxy.
#include "engine/route_rules.h"

#include "proxy/link_shadowsocks_hysteria.h"
#include "proxy/proxy_finalise.h"
#include "proxy/proxy_predicates.h"
#include "proxy/snell_sudoku_source.h"
#include "proxy/xhttp_extra.h"
#include "proxy/xray_finalmask.h"

#include <cstring>

namespace {

// The verdict of one path: available, or the first refusal.
struct PathVerdict {
  bool available = true;
  uint32_t reason = 0;
  const char *rule = nullptr;

  bool refuse(uint32_t code, const char *text) {
    available = false;
    reason = code;
    rule = text;
    return true;
  }
  bool refuse_by(bool found, uint32_t code, const char *text) { return found && refuse(code, text); }
};

bool text_is(const char *text, const char *want) { return text && std::strcmp(text, want) == 0; }
bool text_set(const char *text) { return text && *text; }
bool given(proxy_field_state state) { return state == proxy_field_state::set || state == proxy_field_state::invalid; }

bool is_socks(proxy_type_t type) {
  return type == PROXY_TYPE_SOCKS || type == PROXY_TYPE_SOCKS4 || type == PROXY_TYPE_SOCKS4A ||
         type == PROXY_TYPE_SOCKS5;
}

bool proxy_type_in_route_group(uint32_t kind) {
  switch (kind) {
    case PROXY_KIND_VLESS: case PROXY_KIND_VMESS: case PROXY_KIND_TROJAN: case PROXY_KIND_SHADOWSOCKS:
    case PROXY_KIND_SOCKS: case PROXY_KIND_HYSTERIA2: case PROXY_KIND_TUIC: case PROXY_KIND_MIERU:
    case PROXY_KIND_ANYTLS: case PROXY_KIND_SNELL: case PROXY_KIND_SUDOKU:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool xray_carries_type(proxy_type_t type) {
  switch (type) {
    case PROXY_TYPE_HTTP: case PROXY_TYPE_HTTPS: case PROXY_TYPE_SHADOWSOCKS: case PROXY_TYPE_VLESS:
    case PROXY_TYPE_VMESS: case PROXY_TYPE_TROJAN: case PROXY_TYPE_HYSTERIA: case PROXY_TYPE_HYSTERIA2:
      return true;
    default:
      return false;
  }
}

namespace {

bool vmess_cipher_implies_padding(std::string_view cipher) {
  return cipher == "auto" || cipher == "aes-128-gcm" || cipher == "chacha20-poly1305";
}

const char *reality_server_name(const ProxyConfig &r) {
  if (!r.sni.empty()) return r.sni.c_str();
  if (!r.server.empty()) return r.server.c_str();
  return nullptr;
}

bool security_beyond_none(const ProxyConfig *r) {
  const char *s = proxy_config_effective_security(r);
  return text_set(s) && !text_is(s, "none");
}

bool core_states(const ProxyConfig *r, PathVerdict &v) {
  uint32_t reason = 0;
  const char *rule = nullptr;
  return proxy_check_core_states(r, &reason, &rule) && v.refuse(reason, rule);
}

bool hy2_obfs(const ProxyConfig *r, PathVerdict &v) {
  uint32_t reason = 0;
  const char *rule = nullptr;
  return proxy_check_hy2_obfs_surface(r, &reason, &rule) && v.refuse(reason, rule);
}

bool reality_states(const ProxyConfig *r, PathVerdict &v, const char *missing, const char *bad_key,
                    const char *bad_short_id) {
  uint32_t reason = 0;
  const char *rule = nullptr;
  return proxy_check_reality_states(r, &reason, &rule, missing, bad_key, bad_short_id) && v.refuse(reason, rule);
}

struct RealityTexts {
  const char *missing, *bad_key, *bad_short_id;
};
constexpr RealityTexts kPqReality{"pq_reality_missing_fields", "pq_invalid_reality_public_key_state",
                                  "pq_invalid_reality_short_id_state"};
constexpr RealityTexts kVisionReality{"vision_udp443_reality_missing_fields",
                                      "vision_udp443_invalid_reality_public_key_state",
                                      "vision_udp443_invalid_reality_short_id_state"};
constexpr RealityTexts kXrayReality{"xray_reality_missing_fields", "xray_invalid_reality_public_key_state",
                                    "xray_invalid_reality_short_id_state"};

bool xray_required_fields(const ProxyConfig &r, PathVerdict &v) {
  const char *missing = "xray_missing_required_field";
  if (r.type == PROXY_TYPE_SHADOWSOCKS) {
    if (!ss_cipher_is_supported(r.cipher.value) || r.password.empty()) return v.refuse(REASON_UNSUPPORTED_PROTOCOL, missing);
    if (!ss_method_xray_supported(r.cipher.value)) return v.refuse(REASON_UNSUPPORTED_PROTOCOL, "xray_ss_method_unsupported");
  }
  if ((r.type == PROXY_TYPE_VLESS || r.type == PROXY_TYPE_VMESS) && r.uuid.empty())
    return v.refuse(REASON_UNSUPPORTED_PROTOCOL, missing);
  if (r.type == PROXY_TYPE_VMESS) {
    const std::string &c = r.cipher.value;
    if (!c.empty() && c != "auto" && c != "none" && c != "zero" && c != "aes-128-gcm" && c != "chacha20-poly1305")
      return v.refuse(REASON_UNSUPPORTED_PROTOCOL, "xray_vmess_security_unsupported");
    bool implied = vmess_cipher_implies_padding(c.empty() ? "auto" : c);
    if (r.vmess_global_padding_set && r.vmess_global_padding != implied)
      return v.refuse(REASON_UNSUPPORTED_PROTOCOL, "xray_vmess_global_padding_unrepresentable");
  }
  if (r.type == PROXY_TYPE_TROJAN && r.password.empty()) return v.refuse(REASON_UNSUPPORTED_PROTOCOL, missing);
  return false;
}

// ALPN that forces h2 leaves no room for ECH or a changed uTLS hello.
bool xray_h2_alpn_conflict(const ProxyConfig *rp, PathVerdict &v) {
  const ProxyConfig &r = *rp;
  bool fingerprint_unsafe = !r.tls->fingerprint.value.empty() && r.tls->fingerprint.value == "unsafe";
  return v.refuse_by(proxy_alpn_forces_h2(rp) &&
                         (!r.tls->ech_config.empty() || !r.tls->ech_query_server_name.empty() ||
                          proxy_config_fingerprint_state(rp) == proxy_field_state::empty ||
                          proxy_config_utls_state(rp) == proxy_toggle::off || fingerprint_unsafe),
                     REASON_HTTP1_TRANSPORT_ALPN_UNSUPPORTED, "xray_http1_transport_h2_alpn_unsupported");
}

bool xray_type_and_transport(const ProxyConfig &r, std::string_view t, PathVerdict &v) {
  if (v.refuse_by(!xray_carries_type(r.type), REASON_UNSUPPORTED_PROTOCOL, "xray_protocol_type_unsupported")) return true;
  // The xray release we target no longer has the "http"/"h2" transports.
  return v.refuse_by(t == "quic" || !transport_is_xray_known(t) || transport_is_http_like(t), REASON_UNSUPPORTED_TRANSPORT,
                     "xray_unsupported_transport");
}

// Post-quantum encryption and vision-udp443 ask for a VLESS user; which of
// them the proxy uses picks the REALITY rule names.
bool xray_vless_modes(const ProxyConfig *rp, std::string_view t, const RealityTexts **texts, PathVerdict &v) {
  const ProxyConfig &r = *rp;
  const bool pq = !r.extra->vless_encryption.value.empty() && r.extra->vless_encryption.value != "none";
  if (pq) {
    if (v.refuse_by(r.type != PROXY_TYPE_VLESS, REASON_UNSUPPORTED_PROTOCOL, "pq_requires_vless")) return true;
    if (v.refuse_by(r.uuid.empty(), REASON_UNSUPPORTED_PROTOCOL, "pq_requires_uuid")) return true;
  } else if (r.type != PROXY_TYPE_VLESS) {
    if (v.refuse_by(r.type == PROXY_TYPE_HYSTERIA2 && !r.protocol->realm_server_url.empty(),
                    REASON_UNSUPPORTED_PROTOCOL, "xray_hy2_realm_unsupported"))
      return true;
  }
  bool vision_udp443 = false;
  if (r.type == PROXY_TYPE_VLESS && transport_is_tcp_like(t) &&
      text_is(proxy_config_flow(rp), "xtls-rprx-vision-udp443")) {
    if (v.refuse_by(r.uuid.empty(), REASON_UNSUPPORTED_PROTOCOL, "vision_udp443_requires_uuid")) return true;
    vision_udp443 = true;
  }
  *texts = pq ? &kPqReality : vision_udp443 ? &kVisionReality : &kXrayReality;
  return false;
}

bool xray_invalid_states(const ProxyConfig *rp, std::string_view t, PathVerdict &v) {
  const ProxyConfig &r = *rp;
  if (hy2_obfs(rp, v)) return true;
  if (v.refuse_by(r.type == PROXY_TYPE_VMESS && proxy_config_cipher_state(rp) == proxy_field_state::invalid,
                  REASON_UNSUPPORTED_PROTOCOL, "xray_invalid_vmess_method_state"))
    return true;
  if (v.refuse_by(r.type == PROXY_TYPE_VLESS && proxy_config_vless_encryption_state(rp) == proxy_field_state::invalid,
                  REASON_UNSUPPORTED_PROTOCOL, "xray_invalid_vless_encryption_state"))
    return true;
  return v.refuse_by(t == "kcp" && security_beyond_none(rp), REASON_UNSUPPORTED_TRANSPORT,
                     "xray_mkcp_security_unsupported");
}

bool xray_reality(const ProxyConfig *rp, std::string_view t, const RealityTexts &texts, PathVerdict &v) {
  const ProxyConfig &r = *rp;
  if (!proxy_security_is_reality(rp)) return false;
  if (v.refuse_by(r.type != PROXY_TYPE_VLESS && r.type != PROXY_TYPE_TROJAN, REASON_UNSUPPORTED_PROTOCOL,
                  "xray_reality_type_unsupported"))
    return true;
  if (v.refuse_by(!transport_is_tcp_like(t) && t != "grpc" && t != "xhttp", REASON_UNSUPPORTED_TRANSPORT,
                  "xray_reality_transport_unsupported"))
    return true;
  if (reality_states(rp, v, texts.missing, texts.bad_key, texts.bad_short_id)) return true;
  return v.refuse_by(!reality_server_name(r), REASON_UNSUPPORTED_PROTOCOL, texts.missing);
}

bool xray_endpoint(const ProxyConfig *rp, std::string_view t, PathVerdict &v) {
  const ProxyConfig &r = *rp;
  if (v.refuse_by(r.disable_sni && (security_beyond_none(rp) || proxy_security_is_tls(rp)), REASON_UNSUPPORTED_PROTOCOL,
                  "xray_disable_sni_unrepresentable"))
    return true;
  const char *flow = proxy_config_flow(rp);
  if (v.refuse_by(r.type == PROXY_TYPE_VLESS && text_set(flow) && !transport_is_tcp_like(t) && t != "xhttp",
                  REASON_UNSUPPORTED_TRANSPORT, "xray_vless_flow_transport_unsupported"))
    return true;
  if (v.refuse_by(r.server.empty() || r.port <= 0, REASON_UNSUPPORTED_PROTOCOL, "xray_missing_required_field"))
    return true;
  return xray_required_fields(r, v);
}

bool xray_capabilities(const ProxyConfig *rp, std::string_view t, PathVerdict &v) {
  const ProxyConfig &r = *rp;
  EngineCapabilitySet xray_caps;
  proxy_caps_init_xray(&xray_caps);
  CapsCheckResult utls = proxy_caps_check_feature(CAPS_FEATURE_UTLS, rp, true, &xray_caps);
  bool utls_reject = utls.verdict == CAPS_VERDICT_REJECT || utls.verdict == CAPS_VERDICT_REJECT_STATE ||
                     utls.verdict == CAPS_VERDICT_REJECT_OTHER || utls.verdict == CAPS_VERDICT_UNMAPPED;
  if (v.refuse_by(utls_reject, REASON_XRAY_UTLS_DISABLED_STATE_UNREPRESENTABLE, "xray_utls_state_unrepresentable"))
    return true;
  if (v.refuse_by(t == "kcp" && proxy_config_kcp_has_invalid_field(rp), REASON_KCP_CORE_INVALID,
                  "xray_invalid_kcp_core_state"))
    return true;
  if (v.refuse_by(r.type == PROXY_TYPE_HYSTERIA && (r.hysteria->up_mbps.value < 1 || r.hysteria->down_mbps.value < 1),
                  REASON_UNSUPPORTED_PROTOCOL, "xray_hysteria_missing_bandwidth"))
    return true;
  const char *security = proxy_config_effective_security(rp);
  if (v.refuse_by(text_set(security) && !text_is(security, "none") && !text_is(security, "tls") &&
                      !text_is(security, "reality"),
                  REASON_UNSUPPORTED_PROTOCOL, "xray_security_unsupported"))
    return true;
  // The target xray removed allowInsecure: only a pinned certificate can
  // stand in for verification there.
  return v.refuse_by(proxy_tls_like(rp) && r.insecure && r.tls->cert_pin_sha256.value.empty(),
                     REASON_UNSUPPORTED_PROTOCOL, "xray_allow_insecure_removed");
}

PathVerdict xray_path(const ProxyConfig *rp) {
  PathVerdict v;
  if (core_states(rp, v) || xray_h2_alpn_conflict(rp, v)) return v;
  const std::string_view t = proxy_xray_transport(rp);
  const RealityTexts *texts = nullptr;
  if (xray_type_and_transport(*rp, t, v) || xray_vless_modes(rp, t, &texts, v) || xray_invalid_states(rp, t, v) ||
      xray_reality(rp, t, *texts, v) || xray_endpoint(rp, t, v))
    return v;
  xray_capabilities(rp, t, v);
  return v;
}

bool singbox_runtime(const CanonicalProxy &m, const RouteRequirements &q, const EngineCapabilitySet &c,
                     PathVerdict &v) {
  const ProxyConfig &r = *m.config;
  if (q.requires_native_xhttp && !c.native_xhttp)
    return v.refuse(REASON_SINGBOX_RUNTIME_LACKS_XHTTP, "runtime_lacks_xhttp");
  if (q.requires_native_mkcp && !c.native_mkcp)
    return v.refuse(REASON_SINGBOX_RUNTIME_LACKS_MKCP, "runtime_lacks_mkcp");
  switch (m.kind) {
    case PROXY_KIND_TUIC: return v.refuse_by(!c.native_tuic, REASON_SINGBOX_RUNTIME_LACKS_TUIC, "runtime_lacks_tuic");
    case PROXY_KIND_HYSTERIA2:
      return v.refuse_by(!r.protocol->realm_server_url.empty() && !c.native_hysteria2_realm,
                         REASON_UNSUPPORTED_PROTOCOL, "runtime_lacks_hysteria2_realm");
    case PROXY_KIND_VLESS:
      return v.refuse_by(!r.extra->vless_encryption.value.empty() && r.extra->vless_encryption.value != "none" &&
                             !c.native_vless_encryption,
                         REASON_UNSUPPORTED_PROTOCOL, "runtime_lacks_vless_encryption");
    case PROXY_KIND_MIERU:
      if (!c.native_mieru) return v.refuse(REASON_SINGBOX_RUNTIME_LACKS_MIERU, "runtime_lacks_mieru");
      return v.refuse_by(!r.protocol->mieru_traffic_pattern.empty() && !c.mieru_traffic_pattern,
                         REASON_SINGBOX_RUNTIME_LACKS_MIERU_TRAFFIC_PATTERN, "runtime_lacks_mieru_traffic_pattern");
    case PROXY_KIND_SNELL:
      if (!c.native_snell) return v.refuse(REASON_SINGBOX_RUNTIME_LACKS_SNELL, "runtime_lacks_snell");
      return v.refuse_by(snell_unsupported_field(&r) != nullptr, REASON_UNSUPPORTED_PROTOCOL,
                         "snell_unsupported_shared_surface");
    case PROXY_KIND_SUDOKU:
      if (!c.native_sudoku) return v.refuse(REASON_SINGBOX_RUNTIME_LACKS_SUDOKU, "runtime_lacks_sudoku");
      return v.refuse_by(proxy_sudoku_unsupported_field(&r) != nullptr, REASON_UNSUPPORTED_PROTOCOL,
                         "sudoku_unsupported_shared_surface");
    default:
      return false;
  }
}

bool singbox_tls(const ProxyConfig *rp, PathVerdict &v) {
  const ProxyConfig &r = *rp;
  const bool reality = proxy_security_is_reality(rp);
  if (v.refuse_by(reality && proxy_config_utls_state(rp) == proxy_toggle::off, REASON_SINGBOX_REALITY_UTLS_REQUIRED,
                  "singbox_reality_utls_required"))
    return true;
  if (proxy_ech_relevant(rp) && proxy_tls_or_reality(rp)) {
    if (proxy_config_ech_state(rp) == proxy_toggle::invalid)
      return v.refuse(REASON_ECH_CONFIG_INVALID, "singbox_ech_config_invalid");
    if (!r.tls->ech_config.empty() && ech_value_is_query_server(r.tls->ech_config))
      return v.refuse(REASON_ECH_RUNTIME_REQUIRES_XRAY, "singbox_ech_requires_xray_runtime");
    if (!r.tls->ech_config.empty() && !proxy_ech_config_decodes(rp))
      return v.refuse(REASON_ECH_CONFIG_INVALID, "singbox_ech_config_invalid");
  }
  if (v.refuse_by(reality && !r.reality->spider_x.value.empty(), REASON_REALITY_SPIDER_X_UNSUPPORTED,
                  "singbox_reality_spider_x_unsupported"))
    return true;
  if (v.refuse_by(reality && !r.reality->pqv.value.empty(), REASON_REALITY_PQV_UNSUPPORTED,
                  "singbox_reality_pqv_unsupported"))
    return true;
  return v.refuse_by(proxy_tls_or_reality(rp) && !r.tls->cert_pin_sha256.value.empty(), REASON_CERT_PIN_UNSUPPORTED,
                     "singbox_pinned_peer_cert_sha256_unsupported");
}

bool singbox_options(const ProxyConfig *rp, const EngineCapabilitySet &c, PathVerdict &v) {
  const ProxyConfig &r = *rp;
  proxy_field_state pe = proxy_config_packet_encoding_state(rp);
  if (v.refuse_by(pe == proxy_field_state::invalid ||
                      (pe == proxy_field_state::set && r.type != PROXY_TYPE_VLESS && r.type != PROXY_TYPE_VMESS),
                  REASON_PACKET_ENCODING_UNSUPPORTED, "singbox_invalid_packet_encoding_state"))
    return true;
  if (v.refuse_by(proxy_value_present(r.extra->raw_tcp_header),
                  REASON_RAW_ONLY_TCP_HEADER, "singbox_raw_tcp_header_requires_xray"))
    return true;
  if (v.refuse_by(proxy_value_present(r.tls->utls_force_alpn),
                  REASON_RAW_ONLY_LEGACY_UTLS, "singbox_legacy_utls_requires_xray"))
    return true;
  if (proxy_transport_is(rp, "xhttp") && proxy_xhttp_settings_present(rp)) {
    if (proxy_config_xhttp_mode_state(rp) == proxy_field_state::invalid)
      return v.refuse(REASON_XHTTP_MODE_INVALID, "singbox_invalid_xhttp_mode_state");
    if (proxy_config_xhttp_extra_state(rp) == proxy_field_state::invalid)
      return v.refuse(REASON_XHTTP_EXTRA_UNSUPPORTED, "singbox_invalid_xhttp_extra_state");
    if (!c.xhttp_extra_supported) return v.refuse(REASON_XHTTP_EXTRA_UNSUPPORTED, "singbox_runtime_lacks_xhttp_extra");
    if (!xhttp_extra_supported(rp, true))
      return v.refuse(REASON_XHTTP_EXTRA_UNSUPPORTED, "singbox_xhttp_extra_requires_xray");
  }
  if (v.refuse_by(proxy_transport_is(rp, "ws") && proxy_ws_xray_extra_present(rp), REASON_WS_XRAY_EXTRA_UNSUPPORTED,
                  "singbox_ws_xray_extra_unsupported"))
    return true;
  if (v.refuse_by(proxy_transport_is(rp, "kcp") && proxy_config_kcp_has_invalid_field(rp), REASON_KCP_CORE_INVALID,
                  "singbox_invalid_kcp_core_state"))
    return true;
  if (proxy_kcp_finalmask_present(rp)) {
    bool bad = proxy_config_finalmask_state(rp) == proxy_field_state::invalid || !finalmask_json_is_valid(r.extra->finalmask.value.c_str());
    if (v.refuse_by(bad || proxy_transport_is(rp, "kcp"), REASON_KCP_FINALMASK_REQUIRES_XRAY,
                    "singbox_kcp_finalmask_requires_xray"))
      return true;
  }
  proxy_field_state grpc = proxy_config_grpc_extended_state(rp);
  if (proxy_transport_is(rp, "grpc") && grpc != proxy_field_state::absent &&
      (grpc == proxy_field_state::invalid || proxy_grpc_xray_only_present(rp)))
    return v.refuse(REASON_GRPC_EXTENDED_UNSUPPORTED, grpc == proxy_field_state::invalid
                                                          ? "singbox_invalid_grpc_extended_state"
                                                          : "singbox_grpc_xray_only_unsupported");
  if (v.refuse_by(r.type == PROXY_TYPE_VMESS && r.vmess_no_termination_signal_set && r.vmess_no_termination_signal,
                  REASON_VMESS_NO_TERMINATION_SIGNAL_UNSUPPORTED, "singbox_vmess_no_termination_signal_unsupported"))
    return true;
  return v.refuse_by(r.type == PROXY_TYPE_HYSTERIA2 && given(proxy_config_finalmask_state(rp)),
                     REASON_HY2_FINALMASK_REQUIRES_XRAY, "singbox_hy2_finalmask_requires_xray");
}

bool singbox_transport_known(std::string_view t) {
  static const char *const known[] = {"tcp", "raw", "ws", "h2", "http", "httpupgrade", "grpc", "xhttp", "kcp"};
  for (const char *k : known)
    if (t == k) return true;
  return false;
}

PathVerdict singbox_path(const CanonicalProxy &m, bool singbox_kind, const RouteRequirements &q,
                         const EngineCapabilitySet &c) {
  const ProxyConfig *rp = m.config.get();
  const ProxyConfig &r = *rp;
  PathVerdict v;
  if (!singbox_kind) {
    v.refuse(REASON_UNSUPPORTED_PROTOCOL, "singbox_protocol_type_unsupported");
  } else if (!core_states(rp, v) &&
             !v.refuse_by(proxy_alpn_forces_h2(rp), REASON_HTTP1_TRANSPORT_ALPN_UNSUPPORTED,
                          "http1_transport_h2_alpn_unsupported") &&
             !hy2_obfs(rp, v)) {
    if (!v.refuse_by(r.type == PROXY_TYPE_VMESS && proxy_config_cipher_state(rp) == proxy_field_state::invalid,
                     REASON_UNSUPPORTED_PROTOCOL, "singbox_invalid_vmess_method_state") &&
        !v.refuse_by(r.type == PROXY_TYPE_VLESS && proxy_config_vless_encryption_state(rp) == proxy_field_state::invalid,
                     REASON_UNSUPPORTED_PROTOCOL, "singbox_invalid_vless_encryption_state") &&
        !v.refuse_by(r.type == PROXY_TYPE_SHADOWSOCKS && proxy_security_is_reality(rp), REASON_UNSUPPORTED_PROTOCOL,
                     "singbox_reality_type_unsupported"))
      reality_states(rp, v, "singbox_reality_missing_public_key", "singbox_invalid_reality_public_key_state",
                     "singbox_invalid_reality_short_id_state");
  }
  // Independent of the checks before, and it replaces their reason.
  bool stream_kind = m.kind == PROXY_KIND_VLESS || m.kind == PROXY_KIND_VMESS || m.kind == PROXY_KIND_TROJAN;
  if (stream_kind && !r.transport.value.empty() && !singbox_transport_known(r.transport.value))
    v.refuse(REASON_UNSUPPORTED_TRANSPORT, "unsupported_transport");
  if (!v.available) return v;
  if (v.refuse_by(r.type == PROXY_TYPE_VLESS && text_is(proxy_config_flow(rp), "xtls-rprx-vision-udp443"),
                  REASON_UNSUPPORTED_PROTOCOL, "singbox_vless_flow_udp443_requires_xray"))
    return v;
  if (singbox_runtime(m, q, c, v) || singbox_tls(rp, v) || singbox_options(rp, c, v)) return v;
  return v;
}

void choose(RouteSelection *s, uint32_t route, uint32_t reason, const char *rule) {
  s->builtin_route = route;
  s->final_route = route;
  s->reason = reason;
  s->rule = rule;
}

}  // namespace

const char *proxy_xray_transport(const ProxyConfig *r) {
  if (!r) return "tcp";
  if (r->type == PROXY_TYPE_HYSTERIA || r->type == PROXY_TYPE_HYSTERIA2) return "hysteria";
  return r->transport.value.empty() ? "tcp" : r->transport.value.c_str();
}

bool transport_is_tcp_like(std::string_view t) { return t == "tcp" || t == "raw"; }
bool transport_is_http_like(std::string_view t) { return t == "http" || t == "h2"; }

bool transport_is_xray_known(std::string_view t) {
  return transport_is_tcp_like(t) || transport_is_http_like(t) || t == "ws" || t == "httpupgrade" || t == "grpc" ||
         t == "xhttp" || t == "hysteria" || t == "kcp";
}

bool ss_method_xray_supported(std::string_view method) {
  std::string_view m = ss_cipher_normalize(method);
  return m == "none" || m == "aes-128-gcm" || m == "aes-256-gcm" || m == "chacha20-ietf-poly1305" ||
         m == "xchacha20-ietf-poly1305";
}

bool proxy_alpn_forces_h2(const ProxyConfig *r) {
  if (!proxy_security_is_tls(r) || !(proxy_transport_is(r, "ws") || proxy_transport_is(r, "httpupgrade"))) return false;
  std::string_view list = r->tls->alpn;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "h2") return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void proxy_route_rules_apply(const CanonicalProxy *model, const RouteRequirements &requirements,
                             const EngineCapabilitySet &caps, RouteSelection *s) {
  if (!s) return;
  *s = RouteSelection{};
  if (!model || !model->config) return;
  const ProxyConfig &r = *model->config;
  const bool singbox_kind = proxy_type_in_route_group(model->kind);
  if (!singbox_kind && model->kind != PROXY_KIND_HTTP && model->kind != PROXY_KIND_HTTPS &&
      model->kind != PROXY_KIND_HYSTERIA)
    return;
  if (!r.extra->raw_xray_outbound.empty() || !r.extra->raw_singbox_outbound.empty()) {
    s->reason = REASON_RAW_PASSTHROUGH;
    s->rule = "legacy_raw_passthrough";
    return;
  }
  PathVerdict xray = xray_path(&r);
  PathVerdict singbox = singbox_path(*model, singbox_kind, requirements, caps);
  // Neither engine can reach a proxy without a usable port.
  if (!proxy_config_has_usable_port(&r)) {
    xray.refuse(REASON_UNSUPPORTED_PROTOCOL, "missing_server_port");
    singbox.refuse(REASON_UNSUPPORTED_PROTOCOL, "missing_server_port");
  }
  if (xray.available) {
    s->xray_path_allowed = 1;
    s->xray_path_reason = 0;
    s->xray_path_rule = "xray_path_available";
  } else {
    s->xray_path_reason = xray.reason;
    s->xray_path_rule = xray.rule;
  }

  if (r.force_xray && !is_socks(r.type)) {
    if (xray.available) {
      route_selection_add_candidate(s, ROUTE_XRAY);
      choose(s, ROUTE_XRAY, REASON_FORCE_XRAY, "force_xray_override");
    } else {
      choose(s, ROUTE_REJECT, xray.reason, xray.rule);
    }
    return;
  }
  if (r.force_singbox) {
    if (singbox.available) {
      route_selection_add_candidate(s, ROUTE_SINGBOX);
      choose(s, ROUTE_SINGBOX, REASON_FORCE_SINGBOX, "force_singbox_override");
    } else if (xray.available) {
      route_selection_add_candidate(s, ROUTE_XRAY);
      choose(s, ROUTE_XRAY, singbox.reason, singbox.rule);
    } else {
      choose(s, ROUTE_REJECT, singbox.reason, singbox.rule);
    }
    return;
  }
  if (singbox.available) route_selection_add_candidate(s, ROUTE_SINGBOX);
  if (xray.available) route_selection_add_candidate(s, ROUTE_XRAY);
  if (singbox.available && xray.available) {
    if (r.type == PROXY_TYPE_VMESS && proxy_security_is_tls(&r))
      choose(s, ROUTE_XRAY, REASON_VMESS_TLS_PREFERS_XRAY, "vmess_tls_prefers_xray");
    else
      choose(s, ROUTE_SINGBOX, REASON_SINGBOX_SUPPORTED, "v1_singbox_supported");
  } else if (singbox.available) {
    choose(s, ROUTE_SINGBOX, REASON_SINGBOX_SUPPORTED, "v1_singbox_supported");
  } else if (xray.available) {
    choose(s, ROUTE_XRAY, singbox.reason, singbox.rule);
  } else {
    choose(s, ROUTE_REJECT, singbox.reason, singbox.rule);
  }
}
