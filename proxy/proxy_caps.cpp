// The feature checks of the capability model: one rule list per feature,
// first matching line wins, a feature whose trigger is absent is emitted.
#include "proxy/proxy_caps.h"

#include "platform/json_ptr.h"
#include "proxy/proxy_finalise.h"
#include "proxy/proxy_predicates.h"
#include "proxy/xhttp_extra.h"
#include "proxy/xray_finalmask.h"

namespace {

// Capability reason indexes (see proxy_caps_reason_code for their codes).
enum : uint32_t {
  R_TLS_PARENT = 1,
  R_REALITY_PARENT = 2,
  R_TRANSPORT_PARENT = 3,
  R_QUIC_TLS_SURFACE = 4,
  R_LEGACY_UTLS = 5,
  R_RAW_TCP_HEADER = 6,
  R_SPIDER_X = 7,
  R_PQV = 8,
  R_CERT_PIN = 9,
  R_PACKET_ENCODING = 10,
  R_HY2_FINALMASK = 11,
  R_KCP_FINALMASK = 12,
  R_KCP_CORE = 13,
  R_XHTTP_MODE = 14,
  R_XHTTP_EXTRA = 15,
  R_WS_XRAY_EXTRA = 16,
  R_ECH_RUNTIME = 17,
  R_ECH_QUERY_SERVER_NAME = 18,
  R_ECH_CONFIG = 19,
  R_XRAY_ECH_DISABLED = 20,
  R_XRAY_ECH_CONFIG = 21,
  R_XRAY_ECH_REALITY = 22,
  R_GRPC_EXTENDED = 23,
  R_VMESS_NO_TERMINATION = 24,
  R_SINGBOX_REALITY_UTLS = 25,
  R_XRAY_UTLS_DISABLED = 26,
  R_UTLS_CHILD = 27,
  R_DEFAULT_UTLS_FINGERPRINT = 28,
  R_UNMAPPED = 29,
};

const char *const kFeatureNames[CAPS_FEATURE_COUNT] = {
    "utls", "tls_fingerprint", "allow_insecure", "ech", "ech_query_server_name", "reality_spider_x", "reality_pqv",
    "certificate_public_key_sha256", "pinned_peer_cert_sha256", "packet_encoding", "tcp_fast_open",
    "hy2_finalmask", "kcp_finalmask", "raw_tcp_header", "legacy_utls", "xhttp_core", "xhttp_extra", "http_core",
    "h2_core", "httpupgrade_core", "ws_core", "ws_early_data", "ws_xray_extra", "kcp_core", "grpc_core",
    "grpc_extended", "vmess_no_termination_signal",
};

const char *const kVerdictNames[CAPS_VERDICT_UNMAPPED + 1] = {
    "emit", "drop_silent", "drop_with_log", "reject_native_fallback", "reject_canonical_fallback", "raw_only",
    "require_default", "unsupported",
};

CapsCheckResult emit() { return {}; }
CapsCheckResult verdict(uint32_t v, uint32_t reason, const char *hint = nullptr) { return {v, reason, hint}; }

bool quic_type(const ProxyConfig *p) {
  return p->type == PROXY_TYPE_HYSTERIA || p->type == PROXY_TYPE_HYSTERIA2 || p->type == PROXY_TYPE_TUIC;
}

// Options of a transport only count on a proxy that uses that transport.
CapsCheckResult transport_owned(const ProxyConfig *p, const char *transport) {
  return proxy_transport_is(p, transport) ? emit() : verdict(CAPS_VERDICT_DROP_REPORT, R_TRANSPORT_PARENT);
}

CapsCheckResult check_utls(const ProxyConfig *p, bool xray) {
  proxy_toggle utls = proxy_config_utls_state(p);
  if (utls != proxy_toggle::on && utls != proxy_toggle::off) return emit();
  if (!proxy_tls_or_reality(p)) return verdict(CAPS_VERDICT_DROP_REPORT, R_TLS_PARENT);
  bool reality = proxy_security_is_reality(p);
  if (xray) {
    if (reality && utls == proxy_toggle::off) return verdict(CAPS_VERDICT_REJECT_STATE, R_XRAY_UTLS_DISABLED);
    if (utls == proxy_toggle::off) return emit();
  } else {
    if (quic_type(p))
      return verdict(p->tls->fingerprint.value.empty() ? CAPS_VERDICT_DROP : CAPS_VERDICT_DROP_REPORT, R_QUIC_TLS_SURFACE);
    if (reality && utls == proxy_toggle::off) return verdict(CAPS_VERDICT_REJECT, R_SINGBOX_REALITY_UTLS);
  }
  if (proxy_config_utls_enabled_without_fingerprint(p))
    return verdict(CAPS_VERDICT_REQUIRE_DEFAULT, R_DEFAULT_UTLS_FINGERPRINT, "chrome");
  return emit();
}

CapsCheckResult check_fingerprint(const ProxyConfig *p, bool xray) {
  if (!proxy_field_state_holds_value(proxy_config_fingerprint_state(p))) return emit();
  if (!proxy_tls_or_reality(p)) return verdict(CAPS_VERDICT_DROP_REPORT, R_TLS_PARENT);
  if (proxy_config_utls_state(p) == proxy_toggle::off) return verdict(CAPS_VERDICT_DROP_REPORT, R_UTLS_CHILD);
  if (!xray && quic_type(p)) return verdict(CAPS_VERDICT_DROP_REPORT, R_QUIC_TLS_SURFACE);
  return emit();
}

CapsCheckResult check_insecure(const ProxyConfig *p, bool xray) {
  if (!p->insecure) return emit();
  if (proxy_tls_like(p)) return emit();
  if (!xray && proxy_security_is_reality(p)) return emit();
  return verdict(CAPS_VERDICT_DROP_REPORT, R_TLS_PARENT);
}

// The ECH rules shared by the ECH feature and its query server name.
CapsCheckResult check_ech(const ProxyConfig *p, bool xray) {
  if (!proxy_ech_relevant(p)) return emit();
  if (!proxy_tls_or_reality(p)) return verdict(CAPS_VERDICT_DROP_REPORT, R_TLS_PARENT);
  proxy_toggle state = proxy_config_ech_state(p);
  bool config = !p->tls->ech_config.empty();
  if (!xray) {
    if (state == proxy_toggle::invalid) return verdict(CAPS_VERDICT_REJECT, R_ECH_CONFIG);
    if (config && ech_value_is_query_server(p->tls->ech_config)) return verdict(CAPS_VERDICT_REJECT, R_ECH_RUNTIME);
    if (config && !proxy_ech_config_decodes(p)) return verdict(CAPS_VERDICT_REJECT, R_ECH_CONFIG);
    return emit();
  }
  if (proxy_security_is_reality(p)) return verdict(CAPS_VERDICT_DROP_REPORT, R_XRAY_ECH_REALITY);
  if (state == proxy_toggle::invalid) return verdict(CAPS_VERDICT_DROP_REPORT, R_XRAY_ECH_CONFIG);
  if (state == proxy_toggle::off) return verdict(CAPS_VERDICT_DROP_REPORT, R_XRAY_ECH_DISABLED);
  if (config && !ech_value_normalize(p->tls->ech_config)) return verdict(CAPS_VERDICT_DROP_REPORT, R_XRAY_ECH_CONFIG);
  return emit();
}

CapsCheckResult check_ech_query_server_name(const ProxyConfig *p, bool xray) {
  if (p->tls->ech_query_server_name.empty()) return emit();
  CapsCheckResult ech = check_ech(p, xray);
  if (ech.verdict != CAPS_VERDICT_EMIT && ech.verdict != CAPS_VERDICT_REQUIRE_DEFAULT) return ech;
  if (xray) {
    std::optional<std::string> source = ech_source_for_xray(p);
    if (p->tls->ech_config.empty() || !source || source->empty())
      return verdict(CAPS_VERDICT_DROP_REPORT, R_ECH_QUERY_SERVER_NAME);
  }
  return emit();
}

CapsCheckResult check_reality_extra(const ProxyConfig *p, bool xray, const std::string &value, uint32_t reason) {
  if (value.empty()) return emit();
  if (!proxy_security_is_reality(p)) return verdict(CAPS_VERDICT_DROP_REPORT, R_REALITY_PARENT);
  return xray ? emit() : verdict(CAPS_VERDICT_REJECT, reason);
}

CapsCheckResult check_public_key_pin(const ProxyConfig *p, bool xray) {
  if (p->tls->cert_public_key_sha256.value.empty()) return emit();
  if (xray) return verdict(CAPS_VERDICT_DROP_REPORT, proxy_tls_like(p) ? R_CERT_PIN : R_TLS_PARENT);
  return proxy_tls_or_reality(p) ? emit() : verdict(CAPS_VERDICT_DROP_REPORT, R_TLS_PARENT);
}

CapsCheckResult check_peer_cert_pin(const ProxyConfig *p, bool xray) {
  if (p->tls->cert_pin_sha256.value.empty()) return emit();
  if (xray) return proxy_tls_like(p) ? emit() : verdict(CAPS_VERDICT_DROP_REPORT, R_TLS_PARENT);
  return proxy_tls_or_reality(p) ? verdict(CAPS_VERDICT_REJECT, R_CERT_PIN)
                                 : verdict(CAPS_VERDICT_DROP_REPORT, R_TLS_PARENT);
}

CapsCheckResult check_packet_encoding(const ProxyConfig *p, bool xray) {
  proxy_field_state state = proxy_config_packet_encoding_state(p);
  if (state == proxy_field_state::invalid)
    return verdict(xray ? CAPS_VERDICT_DROP_REPORT : CAPS_VERDICT_REJECT, R_PACKET_ENCODING);
  if (state != proxy_field_state::set) return emit();
  if (!xray && (p->type == PROXY_TYPE_VLESS || p->type == PROXY_TYPE_VMESS)) return emit();
  return verdict(CAPS_VERDICT_DROP_REPORT, R_PACKET_ENCODING);
}

CapsCheckResult check_hy2_finalmask(const ProxyConfig *p, bool xray) {
  if (p->type != PROXY_TYPE_HYSTERIA2) return emit();
  proxy_field_state state = proxy_config_finalmask_state(p);
  if (!proxy_field_state_holds_value(state)) return emit();
  if (!xray) return verdict(CAPS_VERDICT_REJECT, R_HY2_FINALMASK);
  bool valid = state == proxy_field_state::set && finalmask_json_is_valid_udp(p->extra->finalmask.value.c_str());
  return valid ? emit() : verdict(CAPS_VERDICT_DROP_REPORT, R_HY2_FINALMASK);
}

CapsCheckResult check_kcp_finalmask(const ProxyConfig *p, bool xray) {
  if (!proxy_kcp_finalmask_present(p)) return emit();
  bool valid = proxy_config_finalmask_state(p) != proxy_field_state::invalid && finalmask_json_is_valid(p->extra->finalmask.value.c_str());
  if (!valid) return verdict(xray ? CAPS_VERDICT_DROP_REPORT : CAPS_VERDICT_REJECT, R_KCP_FINALMASK);
  if (!proxy_transport_is(p, "kcp")) return verdict(CAPS_VERDICT_DROP_REPORT, R_TRANSPORT_PARENT);
  return xray ? emit() : verdict(CAPS_VERDICT_REJECT, R_KCP_FINALMASK);
}

// A feature only xray can carry: xray drops it (reported), sing-box refuses.
CapsCheckResult xray_only_option(bool present, bool xray, uint32_t reason) {
  if (!present) return emit();
  return verdict(xray ? CAPS_VERDICT_DROP_REPORT : CAPS_VERDICT_REJECT, reason);
}

CapsCheckResult check_xhttp_extra(const ProxyConfig *p, bool xray, const EngineCapabilitySet *caps) {
  if (!proxy_xhttp_settings_present(p)) return emit();
  if (!proxy_transport_is(p, "xhttp")) return verdict(CAPS_VERDICT_DROP_REPORT, R_TRANSPORT_PARENT);
  if (proxy_config_xhttp_mode_state(p) == proxy_field_state::invalid)
    return verdict(xray ? CAPS_VERDICT_REJECT_STATE : CAPS_VERDICT_REJECT, R_XHTTP_MODE);
  if (proxy_config_xhttp_extra_state(p) == proxy_field_state::invalid)
    return verdict(xray ? CAPS_VERDICT_DROP_REPORT : CAPS_VERDICT_REJECT, R_XHTTP_EXTRA);
  if (!xray) {
    bool runtime = !caps || caps->xhttp_extra_supported;
    return runtime && xhttp_extra_supported(p, true) ? emit() : verdict(CAPS_VERDICT_REJECT, R_XHTTP_EXTRA);
  }
  json_ptr extra;
  const char *mode = nullptr;
  bool prepares = xhttp_extra_prepare_for_xray(p, &extra, &mode);
  return prepares && (!caps || caps->xray_xhttp_extras) ? emit() : verdict(CAPS_VERDICT_DROP_REPORT, R_XHTTP_EXTRA);
}

bool kcp_options_given(const ProxyConfig *p) {
  return proxy_value_present(p->kcp->seed) || proxy_field_state_holds_value(proxy_config_kcp_header_state(p)) ||
         proxy_field_state_holds_value(proxy_config_kcp_mtu_state(p)) || proxy_field_state_holds_value(proxy_config_kcp_tti_state(p)) ||
         proxy_field_state_holds_value(proxy_config_kcp_uplink_capacity_state(p)) || proxy_field_state_holds_value(proxy_config_kcp_downlink_capacity_state(p)) ||
         proxy_field_state_holds_value(proxy_config_kcp_congestion_state(p)) || proxy_field_state_holds_value(proxy_config_kcp_read_buffer_size_state(p)) ||
         proxy_field_state_holds_value(proxy_config_kcp_write_buffer_size_state(p));
}

CapsCheckResult check_kcp_core(const ProxyConfig *p, bool xray) {
  if (!kcp_options_given(p)) return emit();
  if (!proxy_transport_is(p, "kcp")) return verdict(CAPS_VERDICT_DROP_REPORT, R_TRANSPORT_PARENT);
  if (proxy_config_kcp_has_invalid_field(p))
    return verdict(xray ? CAPS_VERDICT_REJECT_STATE : CAPS_VERDICT_REJECT, R_KCP_CORE);
  return emit();
}

CapsCheckResult check_grpc_extended(const ProxyConfig *p, bool xray) {
  proxy_field_state state = proxy_config_grpc_extended_state(p);
  if (state == proxy_field_state::absent) return emit();
  if (!proxy_transport_is(p, "grpc")) return verdict(CAPS_VERDICT_DROP_REPORT, R_TRANSPORT_PARENT);
  if (state == proxy_field_state::invalid)
    return verdict(xray ? CAPS_VERDICT_DROP_REPORT : CAPS_VERDICT_REJECT, R_GRPC_EXTENDED);
  if (!xray && proxy_grpc_xray_only_present(p)) return verdict(CAPS_VERDICT_REJECT, R_GRPC_EXTENDED);
  return emit();
}

}  // namespace

void proxy_caps_init_xray(EngineCapabilitySet *caps) {
  if (!caps) return;
  *caps = EngineCapabilitySet{};
  caps->engine = ENGINE_CAPS_XRAY;
  caps->xray_xhttp_extras = 1;
}

uint32_t proxy_caps_reason_code(uint32_t reason_index) {
  if (reason_index == 0 || reason_index > R_UNMAPPED) return 0;
  // 1..13 map onto 12..24; 14..29 skip the two transport codes 25, 26.
  return reason_index <= R_KCP_CORE ? reason_index + 11 : reason_index + 13;
}

const char *proxy_caps_feature_name(uint32_t feature) {
  return feature < CAPS_FEATURE_COUNT ? kFeatureNames[feature] : "unknown";
}

const char *proxy_caps_verdict_name(uint32_t verdict) {
  return verdict <= CAPS_VERDICT_UNMAPPED ? kVerdictNames[verdict] : "unknown";
}

CapsCheckResult proxy_caps_check_feature(uint32_t feature, const ProxyConfig *p, bool xray,
                                         const EngineCapabilitySet *caps) {
  if (feature >= CAPS_FEATURE_COUNT) return verdict(CAPS_VERDICT_UNMAPPED, R_UNMAPPED);
  if (!p) return emit();
  switch (feature) {
    case CAPS_FEATURE_UTLS: return check_utls(p, xray);
    case CAPS_FEATURE_FINGERPRINT: return check_fingerprint(p, xray);
    case CAPS_FEATURE_INSECURE: return check_insecure(p, xray);
    case CAPS_FEATURE_ECH: return check_ech(p, xray);
    case CAPS_FEATURE_ECH_QUERY_SERVER_NAME: return check_ech_query_server_name(p, xray);
    case CAPS_FEATURE_REALITY_SPIDER_X: return check_reality_extra(p, xray, p->reality->spider_x.value, R_SPIDER_X);
    case CAPS_FEATURE_REALITY_PQV: return check_reality_extra(p, xray, p->reality->pqv.value, R_PQV);
    case CAPS_FEATURE_CERT_PUBLIC_KEY_SHA256: return check_public_key_pin(p, xray);
    case CAPS_FEATURE_PINNED_PEER_CERT_SHA256: return check_peer_cert_pin(p, xray);
    case CAPS_FEATURE_PACKET_ENCODING: return check_packet_encoding(p, xray);
    case CAPS_FEATURE_TCP_FAST_OPEN: return emit();
    case CAPS_FEATURE_HY2_FINALMASK: return check_hy2_finalmask(p, xray);
    case CAPS_FEATURE_KCP_FINALMASK: return check_kcp_finalmask(p, xray);
    case CAPS_FEATURE_RAW_TCP_HEADER:
      return xray_only_option(proxy_value_present(p->extra->raw_tcp_header), xray, R_RAW_TCP_HEADER);
    case CAPS_FEATURE_UTLS_FORCE_ALPN:
      return xray_only_option(proxy_value_present(p->tls->utls_force_alpn), xray, R_LEGACY_UTLS);
    case CAPS_FEATURE_XHTTP_CORE:
      if (!proxy_value_present(p->xhttp->path) &&
          !proxy_value_present(p->xhttp->host))
        return emit();
      return transport_owned(p, "xhttp");
    case CAPS_FEATURE_XHTTP_EXTRA: return check_xhttp_extra(p, xray, caps);
    case CAPS_FEATURE_HTTP:
      if (!proxy_value_present(p->http->path) &&
          !proxy_value_present(p->http->host) &&
          !proxy_value_present(p->http->method) &&
          !proxy_value_present(p->http->headers))
        return emit();
      return transport_owned(p, "http");
    case CAPS_FEATURE_H2:
      if (!proxy_value_present(p->h2->path) && !proxy_value_present(p->h2->host))
        return emit();
      return transport_owned(p, "h2");
    case CAPS_FEATURE_HTTPUPGRADE:
      if (!proxy_value_present(p->httpupgrade->path) &&
          !proxy_value_present(p->httpupgrade->host) &&
          !proxy_value_present(p->httpupgrade->headers))
        return emit();
      return transport_owned(p, "httpupgrade");
    case CAPS_FEATURE_WS_CORE:
      if (!proxy_value_present(p->ws->path) && !proxy_value_present(p->ws->host) &&
          !proxy_value_present(p->ws->headers))
        return emit();
      return transport_owned(p, "ws");
    case CAPS_FEATURE_WS_EARLY_DATA:
      if (!proxy_field_state_holds_value(proxy_config_ws_max_early_data_state(p)) &&
          !proxy_value_present(p->ws->early_data_header))
        return emit();
      return transport_owned(p, "ws");
    case CAPS_FEATURE_WS_XRAY_EXTRA:
      if (!proxy_ws_xray_extra_present(p)) return emit();
      if (!proxy_transport_is(p, "ws")) return verdict(CAPS_VERDICT_DROP_REPORT, R_TRANSPORT_PARENT);
      return xray ? emit() : verdict(CAPS_VERDICT_REJECT, R_WS_XRAY_EXTRA);
    case CAPS_FEATURE_KCP_CORE: return check_kcp_core(p, xray);
    case CAPS_FEATURE_GRPC_CORE:
      if (!proxy_value_present(p->grpc->service_name)) return emit();
      return transport_owned(p, "grpc");
    case CAPS_FEATURE_GRPC_EXTENDED: return check_grpc_extended(p, xray);
    case CAPS_FEATURE_VMESS_NO_TERMINATION_SIGNAL:
      if (p->type != PROXY_TYPE_VMESS || !p->vmess_no_termination_signal_set || !p->vmess_no_termination_signal)
        return emit();
      return xray ? emit() : verdict(CAPS_VERDICT_REJECT, R_VMESS_NO_TERMINATION);
  }
  return emit();
}
