// The xray outbound builder.
#include "xray/xray_outbound.h"

#include "core/json_helpers.h"
#include "core/logger.h"
#include "engine/decision_log.h"
#include "engine/emit_values.h"
#include "xray/xray_outbound_bridge.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_shadowsocks_hysteria.h"
#include "proxy/proxy_facts.h"
#include "proxy/proxy_finalise.h"
#include "proxy/xhttp_extra.h"
#include "proxy/xray_finalmask.h"
#include "proxy/xray_importer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// One outbound under construction: the proxy, where refusals go and the
// label every message names.
struct xray_ctx {
  const ProxyConfig *p = nullptr;
  DecisionTrace *trace = nullptr;
  const char *label = nullptr;
  std::string id;  // the proxy's log id
};

void reject(xray_ctx &c, uint32_t reason, const char *rule) {
  c.trace->emit_reject = 1;
  c.trace->emit_reject_reason = reason;
  c.trace->emit_reject_rule = rule;
}

json_object *get(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

bool eq_nocase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// JSON kept as text (headers, a FinalMask, a raw outbound): false when its
// memory was refused, which fails the emit (json_parse_kept).
bool parse_kept(const std::string &text, const char *what, json_ptr *out) {
  return json_parse_kept(text, "xray_generator", what, out);
}

bool is_object(const json_ptr &value) { return value && json_object_is_type(value.get(), json_type_object); }

// ---- sanity gate ----------------------------------------------------------------

bool gate(xray_ctx &c) {
  const ProxyConfig *p = c.p;
  const char *eff = proxy_config_effective_security(p);
  const char *explicit_sec = proxy_config_security(p);
  bool reality_explicit = explicit_sec && strcmp(explicit_sec, "reality") == 0;
  const std::string &transport = p->transport.value;
  proxy_toggle ech = proxy_config_ech_state(p);
  struct row {
    bool hit;
    uint32_t reason;
    const char *rule;
    int level;
    std::string message;
  };
  auto msg = [&](const char *format) {
    char buf[512];
    snprintf(buf, sizeof buf, format, c.id.c_str());
    return std::string(buf);
  };
  std::optional<std::string> ech_value;
  if (ech != proxy_toggle::unset) ech_value = ech_source_for_xray(p);
  const char *flow = proxy_config_flow(p);
  bool flow_transport_bad = flow && !transport.empty() && transport != "tcp" && transport != "raw" && transport != "xhttp";
  char flow_msg[512];
  snprintf(flow_msg, sizeof flow_msg, "%s: flow=%s not supported with %s transport, skipping", c.id.c_str(),
           flow ? flow : "", transport.c_str());
  const row rows[] = {
      {proxy_config_security_state(p) == proxy_field_state::invalid, REASON_UNSUPPORTED_PROTOCOL, "invalid_security_state", LOG_LEVEL_INFO,
       msg("%s: invalid security state reached xray emit sanity")},
      {proxy_config_flow_state(p) == proxy_field_state::invalid, REASON_UNSUPPORTED_PROTOCOL, "invalid_flow_state", LOG_LEVEL_INFO,
       msg("%s: invalid flow state reached xray emit sanity")},
      {p->type == PROXY_TYPE_VMESS && proxy_config_cipher_state(p) == proxy_field_state::invalid, REASON_UNSUPPORTED_PROTOCOL,
       "invalid_vmess_method_state", LOG_LEVEL_INFO, msg("%s: invalid vmess method state reached xray emit sanity")},
      {p->type == PROXY_TYPE_VLESS && proxy_config_vless_encryption_state(p) == proxy_field_state::invalid, REASON_UNSUPPORTED_PROTOCOL,
       "invalid_vless_encryption_state", LOG_LEVEL_INFO,
       msg("%s: invalid vless encryption state reached xray emit sanity")},
      {proxy_config_fingerprint_state(p) == proxy_field_state::invalid, REASON_UNSUPPORTED_PROTOCOL, "invalid_fingerprint_state", LOG_LEVEL_INFO,
       msg("%s: invalid tls fingerprint state reached xray emit sanity")},
      {transport == "xhttp" && proxy_config_xhttp_mode_state(p) == proxy_field_state::invalid, REASON_XHTTP_MODE_INVALID,
       "invalid_xhttp_mode_state", LOG_LEVEL_INFO, msg("%s: invalid xhttp mode reached xray emit sanity")},
      {transport == "kcp" && proxy_config_kcp_has_invalid_field(p), REASON_KCP_CORE_INVALID, "invalid_kcp_core_state",
       LOG_LEVEL_INFO, msg("%s: invalid kcp core reached xray emit sanity")},
      {transport == "kcp" && !p->extra->finalmask.value.empty() && !finalmask_json_is_valid(p->extra->finalmask.value.c_str()),
       REASON_KCP_FINALMASK_REQUIRES_XRAY, "invalid_kcp_finalmask_state", LOG_LEVEL_INFO,
       msg("%s: invalid kcp finalmask reached xray emit sanity")},
      {p->type == PROXY_TYPE_HYSTERIA2 && !p->extra->finalmask.value.empty() &&
           !finalmask_json_is_valid_udp(p->extra->finalmask.value.c_str()),
       REASON_HY2_FINALMASK_REQUIRES_XRAY, "invalid_hy2_finalmask_state", LOG_LEVEL_INFO,
       msg("%s: invalid hysteria2 finalmask reached xray emit sanity")},
      {flow_transport_bad, REASON_UNSUPPORTED_TRANSPORT, "xray_vless_flow_transport_unsupported", LOG_LEVEL_WARN,
       flow_msg},
      {!p->tls->cert_public_key_sha256.value.empty(), REASON_CERT_PIN_UNSUPPORTED, "xray_cert_public_key_pin_survived_emit",
       LOG_LEVEL_WARN, msg("%s: sing-box-only certificate_public_key_sha256 survived xray emit")},
      {!p->extra->packet_encoding.value.empty(), REASON_PACKET_ENCODING_UNSUPPORTED, "xray_packet_encoding_survived_emit",
       LOG_LEVEL_WARN, msg("%s: sing-box-only packet_encoding survived xray emit")},
      {ech != proxy_toggle::unset && eff && strcmp(eff, "reality") == 0, REASON_XRAY_ECH_WITH_REALITY_UNREPRESENTABLE,
       "xray_ech_with_reality_unrepresentable", LOG_LEVEL_WARN,
       msg("%s: ECH cannot be combined with reality in canonical xray path")},
      {ech == proxy_toggle::off, REASON_XRAY_ECH_DISABLED_STATE_UNREPRESENTABLE, "xray_ech_disabled_state_unrepresentable",
       LOG_LEVEL_WARN, msg("%s: explicit ECH disabled-state is not representable in canonical xray path")},
      {ech != proxy_toggle::unset && (!ech_value || ech_value->empty()), REASON_XRAY_ECH_CONFIG_INVALID,
       "xray_ech_invalid_config_encoding", LOG_LEVEL_WARN,
       msg("%s: ECH state is not representable in canonical xray path, skipping")},
      {reality_explicit && proxy_config_reality_public_key_state(p) == proxy_field_state::invalid, REASON_UNSUPPORTED_PROTOCOL,
       "invalid_reality_public_key_state", LOG_LEVEL_INFO,
       msg("%s: invalid reality public key state reached xray emit sanity")},
      {reality_explicit && proxy_config_reality_short_id_state(p) == proxy_field_state::invalid, REASON_UNSUPPORTED_PROTOCOL,
       "invalid_reality_short_id_state", LOG_LEVEL_INFO,
       msg("%s: invalid reality short_id state reached xray emit sanity")},
      {reality_explicit && p->reality->public_key.value.empty(), REASON_UNSUPPORTED_PROTOCOL,
       "xray_reality_missing_public_key", LOG_LEVEL_INFO, msg("%s: reality public key missing at xray emit sanity")},
      // xray 26.x refuses `allowInsecure`; without a pin there is no way to
      // carry an unverified certificate.
      {p->insecure && p->tls->cert_pin_sha256.value.empty(), REASON_UNSUPPORTED_PROTOCOL, "xray_allow_insecure_removed",
       LOG_LEVEL_WARN,
       msg("%s: insecure TLS without a certificate pin cannot be carried by xray (allowInsecure was removed)")},
  };
  for (const row &r : rows) {
    if (!r.hit) continue;
    reject(c, r.reason, r.rule);
    xray_generator_log(r.level, c.label, "%s", r.message.c_str());
    xray_generator_log(LOG_LEVEL_WARN, c.label, "%s (%s): proxy failed xray emit sanity-check, skipping",
                       c.label ? c.label : c.id.c_str(), proxy_type_name(p->type));
    return false;
  }
  return true;
}

// ---- transport ------------------------------------------------------------------

bool put_headers(xray_ctx &c, json_object *settings, const proxy_field<std::string> &field, const std::string &host,
                 const char *rule_state, const char *msg_state, const char *rule_bad, const char *msg_bad) {
  const std::string &text = field.value;
  if (field.is_invalid()) {
    xray_generator_log(LOG_LEVEL_ERR, c.label, msg_state, c.id.c_str());
    reject(c, REASON_UNSUPPORTED_PROTOCOL, rule_state);
    return false;
  }
  json_ptr headers;
  if (!text.empty()) {
    if (!parse_kept(text, "outbound headers", &headers)) return false;
    if (!is_object(headers)) {
      xray_generator_log(LOG_LEVEL_ERR, c.label, msg_bad, c.id.c_str());
      reject(c, REASON_UNSUPPORTED_PROTOCOL, rule_bad);
      return false;
    }
  } else if (!host.empty()) {
    headers.reset(json_object_new_object());
  }
  if (!headers) return true;
  if (!host.empty()) sb_put_string(headers.get(), "Host", host);
  return sb_put(settings, "headers", headers.release());
}

bool build_xhttp(xray_ctx &c, json_object *settings) {
  const ProxyConfig *p = c.p;
  json_ptr extra;
  const char *mode = nullptr;
  int ok;
  if (!p->xhttp->extra.value.empty()) {
    json_ptr parsed;
    const char *parsed_mode = nullptr;
    ok = xhttp_extra_parse_with_mode(p, &parsed, &parsed_mode);
    if (ok) {
      json_prune_nulls(parsed.get());
      ProxyConfigPtr copy = proxy_config_clone(p);
      ok = copy != nullptr;
      if (ok) {
        copy->xhttp->extra.value = json_object_to_json_string_ext(parsed.get(), JSON_C_TO_STRING_PLAIN);
        ok = xhttp_extra_prepare_for_xray(copy.get(), &extra, &mode);
      }
    }
  } else {
    ok = xhttp_extra_prepare_for_xray(p, &extra, &mode);
  }
  if (!ok) {
    const char *error = xhttp_error_text();
    if (error && *error)
      xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: xray xhttp extra is invalid or unsupported for emit (%s)",
                         c.id.c_str(), error);
    reject(c, REASON_XHTTP_EXTRA_UNSUPPORTED, "xray_xhttp_unsupported");
    return false;
  }
  if (extra && json_object_is_type(extra.get(), json_type_object)) {
    json_object *download = nullptr;
    json_object_object_foreach(extra.get(), key, value) {
      if (strcmp(key, "download") == 0) {
        download = value;
        continue;
      }
      std::string camel = xray_key_to_camel_case(key);
      json_ptr converted = value ? xray_json_camelize(value, strcmp(key, "headers") == 0) : nullptr;
      if (camel.empty()) {
        logger_log(LOG_LEVEL_ERR, "xray_generator", "Failed to convert xhttp extra key '%s' for xray emission", key);
        reject(c, REASON_XHTTP_EXTRA_UNSUPPORTED, "xray_xhttp_unsupported");
        return false;
      }
      if (!converted) {
        logger_log(LOG_LEVEL_ERR, "xray_generator", "Failed to convert xhttp extra field '%s' for xray emission", key);
        reject(c, REASON_XHTTP_EXTRA_UNSUPPORTED, "xray_xhttp_unsupported");
        return false;
      }
      sb_put(settings, camel.c_str(), converted.release());
    }
    if (download) {
      json_ptr converted;
      if (json_object_is_type(download, json_type_object)) {
        json_object *inner = get(download, "xhttp_settings");
        if (inner && json_object_is_type(inner, json_type_object)) {
          converted = xray_json_camelize(download, false);
        } else {
          json_ptr xs = xray_json_camelize(download, false);
          if (xs) {
            converted.reset(json_object_new_object());
            sb_put_string(converted.get(), "network", "xhttp");
            sb_put(converted.get(), "xhttpSettings", xs.release());
          }
        }
      }
      if (!converted) {
        logger_log(LOG_LEVEL_ERR, "xray_generator", "Failed to convert xhttp download settings for xray emission");
        reject(c, REASON_XHTTP_EXTRA_UNSUPPORTED, "xray_xhttp_unsupported");
        return false;
      }
      sb_put(settings, "downloadSettings", converted.release());
    }
  }
  if (mode && *mode && strcmp(mode, "auto") != 0) sb_put_string(settings, "mode", mode);
  return true;
}

bool grpc_seconds(xray_ctx &c, const proxy_field<std::string> &field, int32_t seconds, const char *rule,
                  const char *message, int32_t *out) {
  *out = seconds;
  if (field.is_invalid() || (!field.value.empty() && !duration_parse_seconds(field.value, out))) {
    xray_generator_log(LOG_LEVEL_ERR, c.label, message, c.id.c_str());
    reject(c, REASON_GRPC_EXTENDED_UNSUPPORTED, rule);
    return false;
  }
  return true;
}

bool build_grpc(xray_ctx &c, json_object *settings) {
  const ProxyConfig *p = c.p;
  if (!p->grpc->service_name.value.empty()) sb_put_string(settings, "serviceName", p->grpc->service_name.value);
  int32_t idle = 0, health = 0;
  if (!grpc_seconds(c, p->grpc->idle_timeout, p->grpc->idle_timeout_seconds,
                    "xray_grpc_idle_timeout_invalid", "%s: invalid gRPC idle_timeout for xray outbound", &idle) ||
      !grpc_seconds(c, p->grpc->health_check_timeout,
                    p->grpc->health_check_timeout_seconds, "xray_grpc_health_check_timeout_invalid",
                    "%s: invalid gRPC health_check_timeout for xray outbound", &health))
    return false;
  if (idle > 0) sb_put_int(settings, "idle_timeout", idle);
  if (health > 0) sb_put_int(settings, "health_check_timeout", health);
  if (p->grpc->permit_without_stream.value) sb_put_bool(settings, "permit_without_stream", true);
  if (!p->grpc->mode.value.empty()) {
    if (!eq_nocase(p->grpc->mode.value, "multi") && !eq_nocase(p->grpc->mode.value, "gun")) {
      xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: invalid gRPC mode for xray outbound", c.id.c_str());
      reject(c, REASON_GRPC_EXTENDED_UNSUPPORTED, "xray_grpc_mode_invalid");
      return false;
    }
    sb_put_bool(settings, "multiMode", eq_nocase(p->grpc->mode.value, "multi"));
  }
  if (!p->grpc->authority.value.empty()) sb_put_string(settings, "authority", p->grpc->authority.value);
  return true;
}

// The mKCP FinalMask into *out (none: the proxy has none); false when the
// memory for the kept one was refused.
bool kcp_finalmask(xray_ctx &c, const char *tag, json_ptr *out) {
  const ProxyConfig *p = c.p;
  if (!xray_finalmask_object(p, tag, c.label, "kcp", out)) return false;
  if (*out) return true;
  if (!p->extra->finalmask.value.empty() || (p->kcp->header.value.empty() && p->kcp->seed.value.empty())) return true;
  // The legacy header and seed travel as an mKCP mask; "none" means no header.
  if (p->kcp->header.value == "none" && p->kcp->seed.value.empty()) return true;
  std::string header = p->kcp->header.value == "none" ? "" : p->kcp->header.value == "wechat-video" ? "wechat" : p->kcp->header.value;
  json_ptr mask(json_object_new_object());
  json_object *udp = json_object_new_array();
  json_object *entry = json_object_new_object();
  json_object *settings = json_object_new_object();
  sb_put_string(settings, "header", header);
  sb_put_string(settings, "value", p->kcp->seed.value);
  sb_put_string(entry, "type", "mkcp-legacy");
  sb_put(entry, "settings", settings);
  json_object_array_add(udp, entry);
  sb_put(mask.get(), "udp", udp);
  *out = std::move(mask);
  return true;
}

bool hysteria_finalmask(xray_ctx &c, const char *tag, json_ptr *out) {
  const ProxyConfig *p = c.p;
  json_ptr mask;
  if (!xray_finalmask_object(p, tag, c.label, "hysteria2", &mask)) return false;
  bool bandwidth = proxy_config_up_mbps_state(p) == proxy_field_state::set || proxy_config_down_mbps_state(p) == proxy_field_state::set;
  bool hop = !p->hysteria->hop_ports.empty() || p->hysteria->hop_interval.value > 0;
  bool obfs = !p->hysteria->obfs.value.empty() && !p->hysteria->obfs_password.value.empty();
  if (!mask && !hop && !bandwidth && !obfs) return true;
  if (!mask) mask.reset(json_object_new_object());
  if (obfs) {
    json_object *old = get(mask.get(), "udp");
    json_object *udp = json_object_new_array();
    bool equal_kept = false;
    for (size_t i = 0; old && json_object_is_type(old, json_type_array) && i < json_object_array_length(old); ++i) {
      json_object *entry = json_object_array_get_idx(old, i);
      json_object *type = get(entry, "type");
      json_object *password = get(get(entry, "settings"), "password");
      bool salamander = type && json_object_is_type(type, json_type_string) &&
                        strcasecmp(json_object_get_string(type), "salamander") == 0 && password &&
                        json_object_is_type(password, json_type_string);
      if (salamander) {
        bool equal = eq_nocase(p->hysteria->obfs.value, "salamander") && p->hysteria->obfs_password.value == json_object_get_string(password);
        if (!equal) continue;
        equal_kept = true;
      }
      json_object_array_add(udp, json_object_get(entry));
    }
    if (!equal_kept) {
      json_object *entry = json_object_new_object();
      json_object *settings = json_object_new_object();
      sb_put_string(entry, "type", p->hysteria->obfs.value);
      sb_put_string(settings, "password", p->hysteria->obfs_password.value);
      sb_put(entry, "settings", settings);
      json_object_array_add(udp, entry);
    }
    sb_put(mask.get(), "udp", udp);
  }
  if (hop || bandwidth) {
    json_object *quic = get(mask.get(), "quicParams");
    if (!quic || !json_object_is_type(quic, json_type_object)) {
      quic = json_object_new_object();
      sb_put(mask.get(), "quicParams", quic);
    }
    char buf[32];
    if (proxy_config_up_mbps_state(p) == proxy_field_state::set) {
      snprintf(buf, sizeof buf, "%d mbps", p->hysteria->up_mbps.value);
      sb_put_string(quic, "brutalUp", buf);
    }
    if (proxy_config_down_mbps_state(p) == proxy_field_state::set) {
      snprintf(buf, sizeof buf, "%d mbps", p->hysteria->down_mbps.value);
      sb_put_string(quic, "brutalDown", buf);
    }
    if (hop) {
      json_object *udp_hop = json_object_new_object();
      sb_put_string(udp_hop, "ports", p->hysteria->hop_ports);
      if (p->hysteria->hop_interval.value > 0) sb_put_int(udp_hop, "interval", p->hysteria->hop_interval.value);
      sb_put(quic, "udpHop", udp_hop);
    }
  }
  *out = std::move(mask);
  return true;
}

// `network`, its settings and `finalmask`, in that order.
// A transport path, "/" when the proxy gives none.
std::string path_or_root(const xray_ctx &c, const std::string &transport, const std::string &path) {
  if (!path.empty()) return path;
  xray_generator_log(LOG_LEVEL_INFO, c.label, "%s: %s without path, defaulting to /", c.id.c_str(), transport.c_str());
  return std::string("/");
}

bool ws_settings(xray_ctx &c, json_object *settings) {
  const ProxyConfig *p = c.p;
  sb_put_string(settings, "path", path_or_root(c, "ws", p->ws->path.value));
  if (proxy_config_ws_max_early_data_state(p) != proxy_field_state::absent) sb_put_int(settings, "maxEarlyData", p->ws->max_early_data.value);
  if (proxy_config_ws_early_data_header_state(p) != proxy_field_state::absent && !p->ws->early_data_header.value.empty())
    sb_put_string(settings, "earlyDataHeaderName", p->ws->early_data_header.value);
  if (proxy_config_ws_accept_proxy_protocol_state(p) != proxy_field_state::absent)
    sb_put_bool(settings, "acceptProxyProtocol", p->ws->accept_proxy_protocol.value);
  if (proxy_config_ws_heartbeat_period_state(p) != proxy_field_state::absent)
    sb_put_int(settings, "heartbeatPeriod", p->ws->heartbeat_period.value);
  return put_headers(c, settings, p->ws->headers, p->ws->host.value, "xray_ws_headers_invalid_state",
                     "%s: invalid WebSocket headers state for xray outbound", "xray_ws_headers_invalid",
                     "%s: invalid WebSocket headers JSON for xray outbound");
}

bool httpupgrade_settings(xray_ctx &c, json_object *settings) {
  const ProxyConfig *p = c.p;
  sb_put_string(settings, "path", path_or_root(c, "httpupgrade", p->httpupgrade->path.value));
  if (!p->httpupgrade->host.value.empty()) sb_put_string(settings, "host", p->httpupgrade->host.value);
  return put_headers(c, settings, p->httpupgrade->headers, "", "xray_httpupgrade_headers_invalid_state",
                     "%s: invalid HTTPUpgrade headers state for xray outbound", "xray_httpupgrade_headers_invalid",
                     "%s: invalid HTTPUpgrade headers JSON for xray outbound");
}

bool xhttp_settings(xray_ctx &c, json_object *settings) {
  const ProxyConfig *p = c.p;
  sb_put_string(settings, "path", path_or_root(c, "xhttp", p->xhttp->path.value));
  if (!p->xhttp->host.value.empty()) sb_put_string(settings, "host", p->xhttp->host.value);
  return build_xhttp(c, settings);
}

void kcp_settings(const xray_ctx &c, json_object *settings) {
  const ProxyConfig *p = c.p;
  struct {
    const char *key;
    const proxy_field<int32_t> &field;
  } ints[] = {{"mtu", p->kcp->mtu},
              {"tti", p->kcp->tti},
              {"uplinkCapacity", p->kcp->uplink_capacity},
              {"downlinkCapacity", p->kcp->downlink_capacity}};
  for (const auto &i : ints)
    if (i.field.is_set()) sb_put_int(settings, i.key, i.field.value);
  if (p->kcp->congestion.is_set()) sb_put_bool(settings, "congestion", p->kcp->congestion.value);
  if (p->kcp->read_buffer_size.is_set()) sb_put_int(settings, "readBufferSize", p->kcp->read_buffer_size.value);
  if (p->kcp->write_buffer_size.is_set()) sb_put_int(settings, "writeBufferSize", p->kcp->write_buffer_size.value);
}

// Hysteria2's settings with its FinalMask; false (rejected) for an
// obfuscation xray cannot carry.
bool hysteria2_settings(xray_ctx &c, const char *tag, json_object *settings, json_ptr *finalmask) {
  const ProxyConfig *p = c.p;
  if (p->hysteria->obfs.value == "gecko") {
    reject(c, REASON_UNSUPPORTED_PROTOCOL, "xray_hy2_gecko_not_supported_yet");
    return false;
  }
  if (p->hysteria->obfs.is_invalid() || p->hysteria->obfs_password.is_invalid() || p->hysteria->obfs.value.empty() != p->hysteria->obfs_password.value.empty()) {
    reject(c, REASON_UNSUPPORTED_PROTOCOL, "xray_hy2_obfs_surface_invalid");
    return false;
  }
  sb_put_int(settings, "version", 2);
  if (!p->password.empty()) sb_put_string(settings, "auth", p->password);
  return hysteria_finalmask(c, tag, finalmask);
}

// The settings block of the transport `t` and its FinalMask; false when the
// proxy was rejected, or (without a reject) when memory was refused.
bool transport_settings(xray_ctx &c, const char *tag, const std::string &t, json_ptr &settings, json_ptr *finalmask) {
  if (t == "ws") return ws_settings(c, settings.get());
  if (t == "httpupgrade") return httpupgrade_settings(c, settings.get());
  if (t == "xhttp") return xhttp_settings(c, settings.get());
  if (t == "grpc") return build_grpc(c, settings.get());
  if (t == "kcp") {
    kcp_settings(c, settings.get());
    return kcp_finalmask(c, tag, finalmask);
  }
  if (t == "hysteria" && c.p->type == PROXY_TYPE_HYSTERIA2) return hysteria2_settings(c, tag, settings.get(), finalmask);
  if (t == "hysteria") settings.reset();
  return true;
}

// A transport and the member of its settings (none: it has none).
struct transport_settings_key {
  std::string_view transport;
  const char *settings;
};

bool build_transport(xray_ctx &c, const char *tag, json_object *stream) {
  const ProxyConfig *p = c.p;
  std::string t = (p->type == PROXY_TYPE_HYSTERIA || p->type == PROXY_TYPE_HYSTERIA2) ? "hysteria"
                  : p->transport.value.empty()                                              ? "tcp"
                                                                                      : p->transport.value;
  static constexpr transport_settings_key kSettings[] = {
      {"tcp", nullptr},        {"raw", nullptr},          {"ws", "wsSettings"},     {"httpupgrade", "httpupgradeSettings"},
      {"xhttp", "xhttpSettings"}, {"grpc", "grpcSettings"}, {"kcp", "kcpSettings"}, {"hysteria", "hysteriaSettings"}};
  const transport_settings_key *it = std::find_if(std::begin(kSettings), std::end(kSettings),
                                                  [&t](const transport_settings_key &k) { return k.transport == t; });
  if (it == std::end(kSettings)) {
    // "http"/"h2" land here too: xray 26.x removed them.
    xray_generator_log(LOG_LEVEL_ERR, c.label, "%s (%s): canonical xray gate allowed unknown transport %s",
                       c.id.c_str(), proxy_type_name(p->type), t.c_str());
    reject(c, REASON_UNSUPPORTED_TRANSPORT, "xray_unknown_transport");
    return false;
  }
  sb_put_string(stream, "network", t);
  if (!it->settings) return true;
  json_ptr settings(json_object_new_object());
  json_ptr finalmask;
  if (!transport_settings(c, tag, t, settings, &finalmask)) return false;
  if (settings) sb_put(stream, it->settings, settings.release());
  if (finalmask) sb_put(stream, "finalmask", finalmask.release());
  return true;
}

// ---- security -------------------------------------------------------------------

bool tls_fingerprint(xray_ctx &c, bool reality, const char **out) {
  const ProxyConfig *p = c.p;
  proxy_field_state f = proxy_config_fingerprint_state(p);
  proxy_toggle u = proxy_config_utls_state(p);
  *out = nullptr;
  if (f == proxy_field_state::invalid) {
    reject(c, REASON_UNSUPPORTED_PROTOCOL, "xray_invalid_fingerprint_state");
    return false;
  }
  if (f == proxy_field_state::set && !p->tls->fingerprint.value.empty()) *out = p->tls->fingerprint.value.c_str();
  else if (f == proxy_field_state::empty) *out = reality ? nullptr : "unsafe";
  else if (reality) *out = u == proxy_toggle::off ? nullptr : "chrome";
  else if (u == proxy_toggle::off) *out = "unsafe";
  else if (proxy_config_utls_enabled_without_fingerprint(p)) *out = "chrome";
  return true;
}

json_ptr csv_array(const std::string &text) {
  json_ptr a = singbox_csv_to_array(text);
  return a;
}

bool build_security(xray_ctx &c, json_object *stream) {
  const ProxyConfig *p = c.p;
  const char *eff_c = proxy_config_effective_security(p);
  std::string eff = eff_c ? eff_c : "";
  if (p->type == PROXY_TYPE_HYSTERIA2 && eff != "reality") eff = "tls";
  const char *server_name = !p->sni.empty() ? p->sni.c_str() : p->server.c_str();
  if (eff == "tls") {
    const char *fp = nullptr;
    if (!tls_fingerprint(c, false, &fp)) return false;
    sb_put_string(stream, "security", "tls");
    json_ptr tls(json_object_new_object());
    sb_put_string(tls.get(), "serverName", server_name);
    if (fp) sb_put_string(tls.get(), "fingerprint", fp);
    if (!p->tls->alpn.empty())
      if (json_ptr alpn = csv_array(p->tls->alpn)) sb_put(tls.get(), "alpn", alpn.release());
    if (!p->tls->cert_pin_sha256.value.empty()) {
      sb_put_string(tls.get(), "pinnedPeerCertSha256", p->tls->cert_pin_sha256.value);
      sb_put_string(tls.get(), "pinnedPeerCertificateChainSha256", p->tls->cert_pin_sha256.value);
    }
    if (!p->tls->ech_config.empty() || !p->tls->ech_query_server_name.empty()) {
      std::optional<std::string> value = ech_source_for_xray(p);
      if (!value || value->empty()) {
        xray_generator_log(LOG_LEVEL_ERR, c.label, "%s (%s): canonical xray gate allowed invalid ECH config encoding",
                           c.id.c_str(), proxy_type_name(p->type));
        reject(c, REASON_XRAY_ECH_CONFIG_INVALID, "xray_ech_invalid_config_encoding");
        return false;
      }
      sb_put_string(tls.get(), "echConfigList", *value);
    }
    return sb_put(stream, "tlsSettings", tls.release());
  }
  if (eff == "reality") {
    const char *fp = nullptr;
    if (!tls_fingerprint(c, true, &fp)) return false;
    if (!fp) {
      xray_generator_log(LOG_LEVEL_ERR, c.label, "%s (%s): xray reality requires a uTLS fingerprint", c.id.c_str(),
                         proxy_type_name(p->type));
      reject(c, REASON_XRAY_UTLS_DISABLED_STATE_UNREPRESENTABLE, "xray_reality_fingerprint_required");
      return false;
    }
    sb_put_string(stream, "security", "reality");
    json_ptr r(json_object_new_object());
    sb_put_string(r.get(), "serverName", server_name);
    sb_put_string(r.get(), "fingerprint", fp);
    sb_put_string(r.get(), "publicKey", p->reality->public_key.value);
    sb_put_string(r.get(), "password", p->reality->public_key.value);
    if (!p->reality->short_id.value.empty()) sb_put_string(r.get(), "shortId", p->reality->short_id.value);
    if (!p->reality->spider_x.value.empty()) {
      std::string spider = p->reality->spider_x.value;
      for (int i = 0; i < 8 && spider.find('%') != std::string::npos; ++i) {
        std::string decoded = proxy_percent_decode(spider, false);
        if (decoded == spider) break;
        spider = decoded;
      }
      if (!spider.empty() && spider[0] == '/')
        sb_put_string(r.get(), "spiderX", spider);
      else
        xray_generator_log(LOG_LEVEL_WARN, c.label, "%s: dropping invalid reality spiderX '%s' during xray emit",
                           c.id.c_str(), p->reality->spider_x.value.c_str());
    }
    if (!p->reality->pqv.value.empty()) sb_put_string(r.get(), "mldsa65Verify", p->reality->pqv.value);
    return sb_put(stream, "realitySettings", r.release());
  }
  if (eff.empty() || eff == "none") {
    json_object *network = get(stream, "network");
    if (network && strcmp(json_object_get_string(network), "kcp") == 0) sb_put_string(stream, "security", "none");
    return true;
  }
  xray_generator_log(LOG_LEVEL_ERR, c.label, "%s (%s): canonical xray gate allowed unsupported security %s",
                     c.id.c_str(), proxy_type_name(p->type), eff.c_str());
  reject(c, REASON_UNSUPPORTED_PROTOCOL, "xray_security_unsupported");
  return false;
}

// ---- protocol -------------------------------------------------------------------

json_object *server_entry(const ProxyConfig *p) {
  json_object *s = json_object_new_object();
  sb_put_string(s, "address", p->server);
  sb_put_int(s, "port", p->port);
  return s;
}

json_object *one(json_object *item) {
  json_object *a = json_object_new_array();
  json_object_array_add(a, item);
  return a;
}

bool vmess_padding_implied(const std::string &security) {
  return security == "auto" || security == "aes-128-gcm" || security == "chacha20-poly1305";
}

// The protocol settings of each proxy type: the name goes to `protocol`,
// the fields into `settings`. False (the proxy refused) for what the gate
// should have stopped.
void put_socks_http_settings(const ProxyConfig *p, const char **protocol, json_object *settings) {
  *protocol = p->type == PROXY_TYPE_SOCKS5 ? "socks" : "http";
  sb_put_string(settings, "address", p->server);
  sb_put_int(settings, "port", p->port);
  if (!p->username.empty()) sb_put_string(settings, "user", p->username);
  if (!p->password.empty()) sb_put_string(settings, "pass", p->password);
}

bool put_shadowsocks_settings(xray_ctx &c, const char **protocol, json_object *settings) {
  const ProxyConfig *p = c.p;
  std::string method(ss_cipher_normalize(p->cipher.value));
  bool ok = false;
  for (const char *m : {"none", "aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"})
    ok = ok || method == m;
  if (!ok) {
    xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: canonical xray gate allowed unsupported Shadowsocks method '%s'",
                       c.id.c_str(), p->cipher.value.empty() ? "(unknown)" : p->cipher.value.c_str());
    reject(c, REASON_UNSUPPORTED_PROTOCOL, "xray_ss_method_unsupported");
    return false;
  }
  *protocol = "shadowsocks";
  json_object *s = server_entry(p);
  sb_put_string(s, "method", method);
  sb_put_string(s, "password", p->password);
  sb_put(settings, "servers", one(s));
  return true;
}

void put_vless_settings(const ProxyConfig *p, const char **protocol, json_object *settings) {
  *protocol = "vless";
  json_object *user = json_object_new_object();
  sb_put_string(user, "id", p->uuid);
  bool pq = !p->extra->vless_encryption.value.empty() && p->extra->vless_encryption.value != "none";
  sb_put_string(user, "encryption", pq ? p->extra->vless_encryption.value : std::string("none"));
  if (const char *flow = proxy_config_flow(p)) sb_put_string(user, "flow", flow);
  json_object *s = server_entry(p);
  sb_put(s, "users", one(user));
  sb_put(settings, "vnext", one(s));
}

bool put_vmess_settings(xray_ctx &c, const char **protocol, json_object *settings) {
  const ProxyConfig *p = c.p;
  std::string security = p->cipher.value.empty() ? "auto" : p->cipher.value;
  if (p->vmess_global_padding_set && p->vmess_global_padding != vmess_padding_implied(security)) {
    xray_generator_log(LOG_LEVEL_ERR, c.label,
                       "%s (%s): canonical xray gate allowed unrepresentable VMess global_padding=%s for security "
                       "'%s'",
                       c.id.c_str(), proxy_type_name(p->type), p->vmess_global_padding ? "true" : "false",
                       security.c_str());
    reject(c, REASON_UNSUPPORTED_PROTOCOL, "xray_vmess_global_padding_unrepresentable");
    return false;
  }
  *protocol = "vmess";
  json_object *user = json_object_new_object();
  sb_put_string(user, "id", p->uuid);
  sb_put_string(user, "security", security);
  bool al = p->vmess_authenticated_length_set && p->vmess_authenticated_length;
  bool nts = p->vmess_no_termination_signal_set && p->vmess_no_termination_signal;
  if (al || nts)
    sb_put_string(user, "experiments",
                  al && nts ? "AuthenticatedLength|NoTerminationSignal"
                  : al      ? "AuthenticatedLength"
                            : "NoTerminationSignal");
  sb_put_int(user, "alterId", p->alter_id);
  json_object *s = server_entry(p);
  sb_put(s, "users", one(user));
  sb_put(settings, "vnext", one(s));
  return true;
}

void put_trojan_settings(const ProxyConfig *p, const char **protocol, json_object *settings) {
  *protocol = "trojan";
  sb_put_string(settings, "address", p->server);
  sb_put_int(settings, "port", p->port);
  sb_put_string(settings, "password", p->password);
}

bool put_hysteria_settings(xray_ctx &c, const char **protocol, json_object *settings) {
  const ProxyConfig *p = c.p;
  if (p->hysteria->up_mbps.value < 1 || p->hysteria->down_mbps.value < 1) {
    xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: canonical xray gate allowed hysteria without required up/down Mbps",
                       c.id.c_str());
    reject(c, REASON_UNSUPPORTED_PROTOCOL, "xray_hysteria_missing_bandwidth");
    return false;
  }
  *protocol = "hysteria";
  json_object *s = server_entry(p);
  if (!p->password.empty()) sb_put_string(s, "auth_str", p->password);
  if (proxy_config_up_mbps_state(p) == proxy_field_state::set) sb_put_int(s, "up_mbps", p->hysteria->up_mbps.value);
  if (proxy_config_down_mbps_state(p) == proxy_field_state::set) sb_put_int(s, "down_mbps", p->hysteria->down_mbps.value);
  const std::string &obfs = !p->hysteria->obfs_password.value.empty() ? p->hysteria->obfs_password.value : p->hysteria->obfs.value;
  if (!obfs.empty()) sb_put_string(s, "obfs", obfs);
  sb_put(settings, "servers", one(s));
  return true;
}

void put_hysteria2_settings(const ProxyConfig *p, const char **protocol, json_object *settings) {
  *protocol = "hysteria";
  sb_put_int(settings, "version", 2);
  sb_put_string(settings, "address", p->server);
  sb_put_int(settings, "port", p->port);
}

bool build_protocol(xray_ctx &c, const char **protocol, json_ptr *settings_out) {
  const ProxyConfig *p = c.p;
  json_ptr settings(json_object_new_object());
  switch (p->type) {
    case PROXY_TYPE_SOCKS5:
    case PROXY_TYPE_HTTP:
    case PROXY_TYPE_HTTPS:
      put_socks_http_settings(p, protocol, settings.get());
      break;
    case PROXY_TYPE_SHADOWSOCKS:
      if (!put_shadowsocks_settings(c, protocol, settings.get())) return false;
      break;
    case PROXY_TYPE_VLESS:
      put_vless_settings(p, protocol, settings.get());
      break;
    case PROXY_TYPE_VMESS:
      if (!put_vmess_settings(c, protocol, settings.get())) return false;
      break;
    case PROXY_TYPE_TROJAN:
      put_trojan_settings(p, protocol, settings.get());
      break;
    case PROXY_TYPE_HYSTERIA:
      if (!put_hysteria_settings(c, protocol, settings.get())) return false;
      break;
    case PROXY_TYPE_HYSTERIA2:
      put_hysteria2_settings(p, protocol, settings.get());
      break;
    default:
      xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: canonical xray gate allowed unsupported protocol type %d",
                         c.id.c_str(), static_cast<int>(p->type));
      reject(c, REASON_UNSUPPORTED_PROTOCOL, "xray_protocol_type_unsupported");
      return false;
  }
  *settings_out = std::move(settings);
  return true;
}

json_ptr build_outbound(xray_ctx &c, const char *tag, const char *mark) {
  const ProxyConfig *p = c.p;
  if (!gate(c)) return nullptr;
  if (p->type == PROXY_TYPE_VLESS && !p->extra->vless_encryption.value.empty() && p->extra->vless_encryption.value != "none")
    logger_log(LOG_LEVEL_INFO, "xray_generator", "PQ VLESS proxy routed through xray-core (encryption=%s)",
               p->extra->vless_encryption.value.c_str());
  else if (p->type == PROXY_TYPE_VLESS && p->extra->flow.value == "xtls-rprx-vision-udp443")
    logger_log(LOG_LEVEL_INFO, "xray_generator", "VLESS+vision-udp443 proxy routed through xray-core (flow=%s)",
               p->extra->flow.value.c_str());
  json_ptr stream(json_object_new_object());
  if (!build_transport(c, tag, stream.get()) || !build_security(c, stream.get())) return nullptr;
  const char *protocol = nullptr;
  json_ptr settings;
  if (!build_protocol(c, &protocol, &settings)) return nullptr;
  if (p->tcp_fast_open) sb_put_bool(xray_stream_sockopt(stream.get()), "tcpFastOpen", true);
  json_ptr out(json_object_new_object());
  sb_put_string(out.get(), "tag", tag);
  sb_put_string(out.get(), "protocol", protocol);
  sb_put(out.get(), "settings", settings.release());
  sb_put(out.get(), "streamSettings", stream.release());
  xray_outbound_set_mark(out.get(), mark);
  return out;
}

json_ptr raw_outbound(xray_ctx &c, const char *tag, const char *mark) {
  json_ptr doc;
  if (!parse_kept(c.p->extra->raw_xray_outbound, "raw xray outbound JSON", &doc)) return nullptr;
  if (!doc) {
    xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: failed to parse raw xray outbound JSON", c.id.c_str());
    return nullptr;
  }
  json_object *list = get(doc.get(), "outbounds");
  bool had_outbounds = list && json_object_is_type(list, json_type_array);
  json_object *selected = xray_parser_select_outbound(doc.get());
  if (!selected) {
    if (had_outbounds)
      xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: failed to select primary outbound from raw xray config",
                         c.id.c_str());
    else
      xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: failed to extract outbound from xray JSON", c.id.c_str());
    return nullptr;
  }
  json_object *copy = nullptr;
  if (json_object_deep_copy(selected, &copy, nullptr) != 0) return nullptr;
  json_ptr out(copy);
  json_object *reality = get(get(out.get(), "streamSettings"), "realitySettings");
  if (reality && json_object_is_type(reality, json_type_object)) {
    json_object *pk = get(reality, "publicKey");
    json_object *pw = get(reality, "password");
    bool pk_str = pk && json_object_is_type(pk, json_type_string);
    bool pw_str = pw && json_object_is_type(pw, json_type_string);
    if (pk_str && !pw_str) json_object_object_add(reality, "password", json_object_get(pk));
    if (pw_str && !pk_str) json_object_object_add(reality, "publicKey", json_object_get(pw));
  }
  if (get(out.get(), "type") && !get(out.get(), "protocol")) {
    xray_generator_log(LOG_LEVEL_ERR, c.label, "%s: raw xray outbound JSON must use xray format, sing-box outbound rejected",
                       c.id.c_str());
    return nullptr;
  }
  for (const char *key : {"inbounds", "log", "routing", "dns", "policy", "api", "stats", "reverse", "transport",
                          "observatory", "tag"})
    json_object_object_del(out.get(), key);
  json_object_object_add(out.get(), "tag", json_object_new_string(tag));
  if (had_outbounds || xray_outbound_is_proxy(out.get())) xray_outbound_set_mark(out.get(), mark);
  return out;
}

bool trace_has_field_reject(const DecisionTrace &t) {
  for (uint64_t i = 0; i < t.field_decision_count && i < TRACE_MAX_ENTRIES; ++i)
    if (t.field_decisions[i].decision == DECISION_REJECT) return true;
  return false;
}

bool trace_untouched(const DecisionTrace &t) {
  return t.route == ROUTE_REJECT && t.reason == REASON_UNSUPPORTED_PROTOCOL && !t.builtin_rule && !t.route_rule &&
         !t.emit_reject;
}

void vlog(int level, const char *module, const char *label, const char *format, va_list args) {
  char message[2048];
  vsnprintf(message, sizeof message, format, args);
  if (label && strncmp(label, "source=", 7) == 0)
    logger_log(level, module, "%s: %s", label, message);
  else if (label && *label)
    logger_log(level, module, "Section %s: %s", label, message);
  else
    logger_log(level, module, "%s", message);
}

}  // namespace

void xray_generator_log(int level, const char *label, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vlog(level, "xray_generator", label, format, args);
  va_end(args);
}

void xray_chain_log_error(const char *label, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vlog(LOG_LEVEL_ERR, "xray_chain", label, format, args);
  va_end(args);
}

json_object *xray_outbound_stream_settings(json_object *outbound) {
  json_object *stream = get(outbound, "streamSettings");
  if (stream && json_object_is_type(stream, json_type_object)) return stream;
  stream = json_object_new_object();
  json_object_object_add(outbound, "streamSettings", stream);
  return stream;
}

json_object *xray_stream_sockopt(json_object *stream) {
  json_object *sockopt = get(stream, "sockopt");
  if (sockopt && json_object_is_type(sockopt, json_type_object)) return sockopt;
  sockopt = json_object_new_object();
  json_object_object_add(stream, "sockopt", sockopt);
  return sockopt;
}

void xray_outbound_set_mark(json_object *outbound, const char *mark) {
  if (!outbound || !mark || !*mark) return;
  json_object *sockopt = xray_stream_sockopt(xray_outbound_stream_settings(outbound));
  json_object_object_add(sockopt, "mark", json_object_new_int64(strtol(mark, nullptr, 0)));
}

std::string xray_key_to_camel_case(const std::string &key) {
  static constexpr std::pair<std::string_view, const char *> kTable[] = {
      {"x_padding_bytes", "xPaddingBytes"},
      {"x_padding_obfs_mode", "xPaddingObfsMode"},
      {"no_grpc_header", "noGRPCHeader"},
      {"no_sse_header", "noSSEHeader"},
      {"x_padding_key", "xPaddingKey"},
      {"x_padding_header", "xPaddingHeader"},
      {"x_padding_placement", "xPaddingPlacement"},
      {"x_padding_method", "xPaddingMethod"},
      {"session_placement", "sessionPlacement"},
      {"session_key", "sessionKey"},
      {"seq_placement", "seqPlacement"},
      {"seq_key", "seqKey"},
      {"uplink_data_placement", "uplinkDataPlacement"},
      {"uplink_data_key", "uplinkDataKey"},
      {"uplink_http_method", "uplinkHTTPMethod"},
      {"sc_max_each_post_bytes", "scMaxEachPostBytes"},
      {"sc_min_posts_interval_ms", "scMinPostsIntervalMs"},
      {"sc_stream_up_server_secs", "scStreamUpServerSecs"},
      {"sc_max_buffered_posts", "scMaxBufferedPosts"},
      {"server_max_header_bytes", "serverMaxHeaderBytes"},
      {"max_concurrency", "maxConcurrency"},
      {"max_connections", "maxConnections"},
      {"c_max_reuse_times", "cMaxReuseTimes"},
      {"h_max_request_times", "hMaxRequestTimes"},
      {"h_max_reusable_secs", "hMaxReusableSecs"},
      {"h_keep_alive_period", "hKeepAlivePeriod"},
  };
  for (const auto &[snake, camel] : kTable)
    if (snake == key) return camel;
  std::string out;
  bool upper = false;
  for (char ch : key) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    out += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    upper = false;
  }
  return out;
}

json_ptr xray_json_camelize(json_object *value, bool keep_keys) {
  if (!value) return nullptr;
  if (json_object_is_type(value, json_type_object)) {
    json_ptr out(json_object_new_object());
    json_object_object_foreach(value, key, member) {
      if (!member) continue;
      bool headers = strcmp(key, "headers") == 0;
      json_ptr converted = xray_json_camelize(member, headers);
      if (!converted) return nullptr;
      std::string name = keep_keys ? std::string(key) : xray_key_to_camel_case(key);
      json_object_object_add(out.get(), name.c_str(), converted.release());
    }
    return out;
  }
  if (json_object_is_type(value, json_type_array)) {
    json_ptr out(json_object_new_array());
    for (size_t i = 0; i < json_object_array_length(value); ++i) {
      json_object *item = json_object_array_get_idx(value, i);
      if (!item) {
        json_object_array_add(out.get(), nullptr);
        continue;
      }
      json_ptr converted = xray_json_camelize(item, keep_keys);
      if (!converted) return nullptr;
      json_object_array_add(out.get(), converted.release());
    }
    return out;
  }
  return json_ptr(json_object_get(value));
}

void json_prune_nulls(json_object *value) {
  if (!value) return;
  if (json_object_is_type(value, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(value); ++i) json_prune_nulls(json_object_array_get_idx(value, i));
    return;
  }
  if (!json_object_is_type(value, json_type_object)) return;
  std::vector<std::string> nulls;
  json_object_object_foreach(value, key, member) {
    if (!member) nulls.push_back(key);
    else json_prune_nulls(member);
  }
  for (const std::string &k : nulls) json_object_object_del(value, k.c_str());
}

bool xray_finalmask_object(const ProxyConfig *proxy, const char *tag, const char *label, const char *name,
                           json_ptr *out) {
  out->reset();
  if (!proxy || proxy->extra->finalmask.value.empty()) return true;
  json_ptr mask;
  if (!parse_kept(proxy->extra->finalmask.value, "FinalMask JSON", &mask)) return false;
  if (is_object(mask))
    *out = std::move(mask);
  else
    xray_generator_log(LOG_LEVEL_WARN, label, "Ignoring invalid %s finalmask JSON for %s", name, tag ? tag : "");
  return true;
}

EmitResult xray_emit_outbound(RoutePlan *plan, const char *tag, const char *mark, const char *section) {
  EmitResult result;
  proxy_emit_result_init(&result, EMIT_FAILED);
  if (plan) result.trace = plan->trace;
  if (!plan || !plan->proxy) {
    proxy_route_plan_release(plan);
    return result;
  }
  if (plan->route != ROUTE_XRAY) {
    result.status = plan->route == ROUTE_REJECT ? EMIT_REJECTED : EMIT_SKIPPED;
    if (plan->route == ROUTE_REJECT) result.trace.route = ROUTE_REJECT;
    proxy_route_plan_release(plan);
    return result;
  }
  CanonicalProxyPtr model = proxy_canonical_wrap(std::move(plan->proxy));
  proxy_route_plan_release(plan);
  if (model && tag && *tag) {
    xray_ctx c;
    c.p = model->config.get();
    c.trace = &result.trace;
    c.label = section;
    c.id = proxy_format_log_id(c.p);
    if (!c.p->extra->raw_xray_outbound.empty()) {
      result.outbound = raw_outbound(c, tag, mark);
    } else if (!c.p->extra->raw_singbox_outbound.empty()) {
      xray_generator_log(LOG_LEVEL_WARN, section, "%s (%s): native sing-box raw outbound is unsupported in xray JSON path, skipping",
                         c.id.c_str(), proxy_type_name(c.p->type));
      reject(c, REASON_UNSUPPORTED_PROTOCOL, "raw_singbox_unsupported_in_xray_path");
    } else {
      result.outbound = build_outbound(c, tag, mark);
    }
  }
  if (result.outbound) {
    result.status = EMIT_EMITTED;
    return result;
  }
  const DecisionTrace &t = result.trace;
  result.status = t.emit_reject || t.route != ROUTE_XRAY || trace_has_field_reject(t) ? EMIT_REJECTED : EMIT_FAILED;
  return result;
}

EmitResult xray_emit_proxy(const ProxyConfig *proxy, const char *tag, const char *mark, const char *label) {
  EmitResult result;
  proxy_emit_result_init(&result, EMIT_FAILED);
  if (!proxy || !tag || !*tag) return result;
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  if (!proxy_config_has_raw_singbox(proxy) && !proxy_config_has_raw_xray(proxy))
    proxy_orchestrator_build_route_plan(proxy, &plan);
  return xray_outbound_bridge_emit(proxy, &plan, tag, mark, label);
}

EmitResult xray_chain_emit_outbound(const ProxyConfig *proxy, RoutePlan *plan, const char *tag, const char *label) {
  EmitResult result;
  proxy_emit_result_init(&result, EMIT_FAILED);
  if (!proxy || !tag || !*tag) {
    proxy_route_plan_release(plan);
    return result;
  }
  result = xray_outbound_bridge_emit(proxy, plan, tag, nullptr, label);
  if (!trace_untouched(result.trace))
    proxy_orchestrator_log_decision(proxy, tag, label, nullptr, result.trace);
  if (result.status == EMIT_EMITTED && result.outbound) {
    xray_outbound_strip_chaining(result.outbound.get());
  } else if (result.status != EMIT_REJECTED) {
    xray_chain_log_error(label, "Failed to build chain outbound JSON (tag=%s)", tag);
  }
  return result;
}
