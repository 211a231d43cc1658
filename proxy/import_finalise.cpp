// Importer finalisation: canonical transport names, no leftovers of other
// transports, canonical security and flow per protocol, FinalMask and realm
// checks, packet encoding, then the common record validation.
#include "proxy/import_finalise.h"

#include "core/logger.h"
#include "proxy/xhttp_extra.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_transport.h"
#include "proxy/proxy_finalise.h"
#include "proxy/proxy_values.h"
#include "proxy/xray_finalmask.h"

#include <new>

namespace {

void clear_ws(ProxyConfig *r) {
  proxy_field_reset(&r->ws_path, &r->ws_path_state);
  proxy_field_reset(&r->ws_host, &r->ws_host_state);
  proxy_field_reset(&r->ws_headers, &r->ws_headers_state);
  r->ws_max_early_data = 0, r->ws_max_early_data_state = 0;
  proxy_field_reset(&r->ws_early_data_header, &r->ws_early_data_header_state);
  r->ws_accept_proxy_protocol = false, r->ws_accept_proxy_protocol_state = 0;
  r->ws_heartbeat_period = 0, r->ws_heartbeat_period_state = 0;
}

void clear_xhttp(ProxyConfig *r) {
  proxy_field_reset(&r->xhttp_path, &r->xhttp_path_state);
  proxy_field_reset(&r->xhttp_host, &r->xhttp_host_state);
  proxy_field_reset(&r->xhttp_mode, &r->xhttp_mode_state);
  proxy_field_reset(&r->xhttp_extra, &r->xhttp_extra_state);
}

void clear_http(ProxyConfig *r) {
  proxy_field_reset(&r->http_path, &r->http_path_state);
  proxy_field_reset(&r->http_host, &r->http_host_state);
  proxy_field_reset(&r->http_method, &r->http_method_state);
  proxy_field_reset(&r->http_headers, &r->http_headers_state);
}

void clear_h2(ProxyConfig *r) {
  proxy_field_reset(&r->h2_path, &r->h2_path_state);
  proxy_field_reset(&r->h2_host, &r->h2_host_state);
}

void clear_httpupgrade(ProxyConfig *r) {
  proxy_field_reset(&r->httpupgrade_path, &r->httpupgrade_path_state);
  proxy_field_reset(&r->httpupgrade_host, &r->httpupgrade_host_state);
  proxy_field_reset(&r->httpupgrade_headers, &r->httpupgrade_headers_state);
}

void clear_grpc(ProxyConfig *r) {
  proxy_field_reset(&r->grpc_service_name, &r->grpc_service_name_state);
  proxy_field_reset(&r->grpc_mode, &r->grpc_mode_state);
  proxy_field_reset(&r->grpc_authority, &r->grpc_authority_state);
  proxy_field_reset(&r->grpc_idle_timeout, &r->grpc_idle_timeout_state);
  r->grpc_idle_timeout_seconds = 0;
  proxy_field_reset(&r->grpc_health_check_timeout, &r->grpc_health_check_timeout_state);
  r->grpc_health_check_timeout_seconds = 0;
  r->grpc_permit_without_stream = false, r->grpc_permit_without_stream_state = 0;
  r->grpc_extended_state = 0;
}

void clear_kcp(ProxyConfig *r) {
  proxy_field_reset(&r->kcp_seed, &r->kcp_seed_state);
  proxy_field_reset(&r->kcp_header, &r->kcp_header_state);
  r->kcp_mtu = 0, r->kcp_mtu_state = 0;
  r->kcp_tti = 0, r->kcp_tti_state = 0;
  r->kcp_uplink_capacity = 0, r->kcp_uplink_capacity_state = 0;
  r->kcp_downlink_capacity = 0, r->kcp_downlink_capacity_state = 0;
  r->kcp_congestion = false, r->kcp_congestion_state = 0;
  r->kcp_read_buffer_size = 0, r->kcp_read_buffer_size_state = 0;
  r->kcp_write_buffer_size = 0, r->kcp_write_buffer_size_state = 0;
  if (r->type != PROXY_TYPE_HYSTERIA2) proxy_config_clear_finalmask(r);
}

void raise_extended(ProxyConfig *r) {
  if (r->grpc_extended_state == 0) r->grpc_extended_state = 1;
}

// "...?ed=2048" on a ws path: the early data moves into its own fields.
void ws_early_data_from_path(ProxyConfig *r) {
  size_t pos = r->ws_path.find("?ed=");
  if (pos == std::string::npos) return;
  std::string_view tail = std::string_view(r->ws_path).substr(pos + 4);
  if (tail.empty()) {
    r->ws_path.resize(pos);
    if (r->ws_path.empty()) r->ws_path = "/";
    return;
  }
  int32_t n = 0;
  if (!proxy_parse_decimal(tail, true, &n)) return;
  r->ws_path.resize(pos);
  if (r->ws_path.empty()) r->ws_path = "/";
  r->ws_max_early_data = n;
  r->ws_max_early_data_state = PROXY_FIELD_SET;
  if (n > 0) {
    r->ws_early_data_header = "Sec-WebSocket-Protocol";
    r->ws_early_data_header_state = PROXY_FIELD_SET;
  } else {
    proxy_field_reset(&r->ws_early_data_header, &r->ws_early_data_header_state);
  }
}

bool transport_step(ProxyConfig *r, const char *label) {
  r->transport_state = proxy_enum_field_normalize(
      &r->transport, {"tcp", "raw", "ws", "grpc", "quic", "http", "h2", "httpupgrade", "xhttp", "kcp", "mkcp",
                      "splithttp"});
  if (r->transport_state != PROXY_FIELD_SET) return true;
  if (r->transport == "mkcp") r->transport = "kcp";
  else if (r->transport == "splithttp") r->transport = "xhttp";
  const std::string &t = r->transport;
  if (t != "ws") clear_ws(r);
  if (t != "xhttp") clear_xhttp(r);
  if (t != "http") clear_http(r);
  if (t != "h2") clear_h2(r);
  if (t != "httpupgrade") clear_httpupgrade(r);
  if (t != "grpc") clear_grpc(r);
  if (t != "kcp") clear_kcp(r);
  if (t == "ws") {
    if (!proxy_transport_normalize_path_host(r, label)) return false;
    ws_early_data_from_path(r);
  } else if (t == "grpc") {
    if (!proxy_value_check_no_space(r->grpc_service_name, label, "gRPC serviceName", *r)) return false;
    proxy_field_state_from_presence(&r->grpc_service_name_state, r->grpc_service_name, !r->grpc_service_name.empty());
    bool authority_given = !r->grpc_authority.empty() || r->grpc_authority_state != 0;
    proxy_field_clean(&r->grpc_authority);
    proxy_field_state_from_presence(&r->grpc_authority_state, r->grpc_authority, authority_given);
    if (r->grpc_authority_state != 0) raise_extended(r);
    proxy_field_state_t mode = proxy_enum_field_normalize(&r->grpc_mode, {"gun", "multi"});
    if (mode != 0 || r->grpc_mode_state == PROXY_FIELD_INVALID) {
      if (mode != 0) r->grpc_mode_state = mode;
    }
    if (r->grpc_mode_state == PROXY_FIELD_INVALID) r->grpc_extended_state = PROXY_FIELD_INVALID;
    else if (r->grpc_mode_state == 1 || r->grpc_mode_state == 2) raise_extended(r);
  } else if (t == "kcp") {
    bool seed_given = !r->kcp_seed.empty();
    proxy_field_clean_or_clear(&r->kcp_seed, label, "kcp seed", *r, true);
    proxy_field_state_from_presence(&r->kcp_seed_state, r->kcp_seed, seed_given);
    proxy_field_state_t h = proxy_enum_field_normalize(
        &r->kcp_header, {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"});
    if (h != 0) r->kcp_header_state = h;
  } else if (t == "xhttp") {
    if (!proxy_transport_normalize_path_host(r, label)) return false;
    proxy_field_state_t m = proxy_enum_field_normalize(&r->xhttp_mode, {"auto", "packet-up", "stream-up", "stream-one"});
    if (m != 0) r->xhttp_mode_state = m;
    proxy_extra_text_normalize(&r->xhttp_extra);
    proxy_xhttp_extra_check(r);
  } else if (t == "http" || t == "h2" || t == "httpupgrade") {
    if (!proxy_transport_headers_normalize(r, label)) return false;
  }
  return true;
}

void security_step(ProxyConfig *r) {
  bool vtrio = r->type == PROXY_TYPE_VLESS || r->type == PROXY_TYPE_VMESS || r->type == PROXY_TYPE_TROJAN;
  if (vtrio) {
    std::string probe = r->security;
    proxy_field_clean(&probe);
    ascii_lower_inplace(&probe);
    if (probe == "false") r->security = "none";
    proxy_field_state_t st = proxy_enum_field_normalize(&r->security, {"none", "tls", "reality"});
    if (st != 0) r->security_state = st;
  } else if (r->type == PROXY_TYPE_HYSTERIA2) {
    proxy_field_clean(&r->security);
    ascii_lower_inplace(&r->security);
    if (!r->security.empty()) r->security_state = r->security == "tls" ? PROXY_FIELD_SET : PROXY_FIELD_INVALID;
  } else {
    proxy_field_clean(&r->security);
    if (!r->security.empty()) r->security_state = PROXY_FIELD_SET;
  }
  if (r->security_state != PROXY_FIELD_SET && r->security_state != PROXY_FIELD_INVALID) r->security.clear();
}

void flow_step(ProxyConfig *r) {
  if (r->type == PROXY_TYPE_VLESS) {
    proxy_field_state_t st = proxy_enum_field_normalize(&r->flow, {"xtls-rprx-vision", "xtls-rprx-vision-udp443"});
    if (st != 0) r->flow_state = st;
  } else {
    proxy_field_clean(&r->flow);
    if (!r->flow.empty()) r->flow_state = PROXY_FIELD_INVALID;
  }
  if (r->flow_state != PROXY_FIELD_SET && r->flow_state != PROXY_FIELD_INVALID) r->flow.clear();
}

bool hysteria2_step(ProxyConfig *r) {
  if (!proxy_check_obfs(r, proxy_type_name(r->type), true)) return false;
  if (r->realm_server_url.empty()) return true;
  std::string id = proxy_format_log_id(r);
  if (r->realm_stun_servers.empty()) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: Hysteria2 imported realm config missing required stun_servers", id.c_str());
    return false;
  }
  std::string_view list = r->realm_stun_servers;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!proxy_endpoint_text_valid(item.c_str())) {
      proxy_parser_log(LOG_LEVEL_WARN, "%s: Hysteria2 imported realm config has invalid stun_servers", id.c_str());
      return false;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (r->realm_id.empty()) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: Hysteria2 imported realm config missing required realm_id", id.c_str());
    return false;
  }
  return true;
}

}  // namespace

static int finalize_import(ProxyConfig *r) {
  if (!r) return 0;
  const char *label = proxy_type_name(r->type);
  if (!transport_step(r, label)) return 0;
  proxy_list_field_clean(&r->alpn, false, false);
  bool fp_present = !r->fingerprint.empty() || r->fingerprint_state != 0;
  proxy_field_clean(&r->fingerprint);
  proxy_field_state_from_presence(&r->fingerprint_state, r->fingerprint, fp_present);
  proxy_field_clean(&r->ech_config);
  security_step(r);
  flow_step(r);
  if (!r->finalmask.empty()) {
    std::string text = r->finalmask;
    if (!proxy_config_set_finalmask(r, std::string_view(text), true, r->type == PROXY_TYPE_HYSTERIA2, label))
      return 0;
    if (r->finalmask_state == PROXY_FIELD_INVALID) {
      std::string id = proxy_format_log_id(r);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: imported finalmask kept as invalid state for %s", label, id.c_str());
    }
  }
  if (r->type == PROXY_TYPE_HYSTERIA2 && !hysteria2_step(r)) return 0;
  bool alpn_present = !r->utls_force_alpn.empty() || r->utls_force_alpn_state != 0;
  proxy_field_clean(&r->utls_force_alpn);
  ascii_upper_inplace(&r->utls_force_alpn);
  proxy_field_state_from_presence(&r->utls_force_alpn_state, r->utls_force_alpn, alpn_present);
  proxy_field_clean_if_set(&r->reality_spider_x);
  bool pe_before = !r->packet_encoding.empty() || r->packet_encoding_state != 0;
  proxy_field_clean(&r->packet_encoding);
  ascii_lower_inplace(&r->packet_encoding);
  if (!r->packet_encoding.empty()) {
    if (packet_encoding_is_valid(r->packet_encoding.c_str())) {
      r->packet_encoding_state = PROXY_FIELD_SET;
    } else {
      r->packet_encoding_state = PROXY_FIELD_INVALID;
      std::string id = proxy_format_log_id(r);
      std::string shown = proxy_log_sanitize(r->packet_encoding, 64);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid packetEncoding '%s' for %s - keeping invalid state", label,
                       shown.c_str(), id.c_str());
    }
  } else {
    r->packet_encoding_state = pe_before ? PROXY_FIELD_EMPTY : PROXY_FIELD_ABSENT;
  }
  return proxy_config_validate_and_finalize(r) ? 1 : 0;
}

int proxy_config_finalize_import(ProxyConfig *r) {
  try {
    return finalize_import(r);
  } catch (const std::bad_alloc &) {
    return 0;
  }
}
