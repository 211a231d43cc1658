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
  proxy_field_reset(&r->ws->path, &r->ws->path_state);
  proxy_field_reset(&r->ws->host, &r->ws->host_state);
  proxy_field_reset(&r->ws->headers, &r->ws->headers_state);
  r->ws->max_early_data = 0, r->ws->max_early_data_state = 0;
  proxy_field_reset(&r->ws->early_data_header, &r->ws->early_data_header_state);
  r->ws->accept_proxy_protocol = false, r->ws->accept_proxy_protocol_state = 0;
  r->ws->heartbeat_period = 0, r->ws->heartbeat_period_state = 0;
}

void clear_xhttp(ProxyConfig *r) {
  proxy_field_reset(&r->xhttp->path, &r->xhttp->path_state);
  proxy_field_reset(&r->xhttp->host, &r->xhttp->host_state);
  proxy_field_reset(&r->xhttp->mode, &r->xhttp->mode_state);
  proxy_field_reset(&r->xhttp->extra, &r->xhttp->extra_state);
}

void clear_http(ProxyConfig *r) {
  proxy_field_reset(&r->http->path, &r->http->path_state);
  proxy_field_reset(&r->http->host, &r->http->host_state);
  proxy_field_reset(&r->http->method, &r->http->method_state);
  proxy_field_reset(&r->http->headers, &r->http->headers_state);
}

void clear_h2(ProxyConfig *r) {
  proxy_field_reset(&r->h2->path, &r->h2->path_state);
  proxy_field_reset(&r->h2->host, &r->h2->host_state);
}

void clear_httpupgrade(ProxyConfig *r) {
  proxy_field_reset(&r->httpupgrade->path, &r->httpupgrade->path_state);
  proxy_field_reset(&r->httpupgrade->host, &r->httpupgrade->host_state);
  proxy_field_reset(&r->httpupgrade->headers, &r->httpupgrade->headers_state);
}

void clear_grpc(ProxyConfig *r) {
  proxy_field_reset(&r->grpc->service_name, &r->grpc->service_name_state);
  proxy_field_reset(&r->grpc->mode, &r->grpc->mode_state);
  proxy_field_reset(&r->grpc->authority, &r->grpc->authority_state);
  proxy_field_reset(&r->grpc->idle_timeout, &r->grpc->idle_timeout_state);
  r->grpc->idle_timeout_seconds = 0;
  proxy_field_reset(&r->grpc->health_check_timeout, &r->grpc->health_check_timeout_state);
  r->grpc->health_check_timeout_seconds = 0;
  r->grpc->permit_without_stream = false, r->grpc->permit_without_stream_state = 0;
  r->grpc->extended_state = 0;
}

void clear_kcp(ProxyConfig *r) {
  proxy_field_reset(&r->kcp->seed, &r->kcp->seed_state);
  proxy_field_reset(&r->kcp->header, &r->kcp->header_state);
  r->kcp->mtu = 0, r->kcp->mtu_state = 0;
  r->kcp->tti = 0, r->kcp->tti_state = 0;
  r->kcp->uplink_capacity = 0, r->kcp->uplink_capacity_state = 0;
  r->kcp->downlink_capacity = 0, r->kcp->downlink_capacity_state = 0;
  r->kcp->congestion = false, r->kcp->congestion_state = 0;
  r->kcp->read_buffer_size = 0, r->kcp->read_buffer_size_state = 0;
  r->kcp->write_buffer_size = 0, r->kcp->write_buffer_size_state = 0;
  if (r->type != PROXY_TYPE_HYSTERIA2) proxy_config_clear_finalmask(r);
}

void raise_extended(ProxyConfig *r) {
  if (r->grpc->extended_state == 0) r->grpc->extended_state = 1;
}

// "...?ed=2048" on a ws path: the early data moves into its own fields.
void ws_early_data_from_path(ProxyConfig *r) {
  size_t pos = r->ws->path.find("?ed=");
  if (pos == std::string::npos) return;
  std::string_view tail = std::string_view(r->ws->path).substr(pos + 4);
  if (tail.empty()) {
    r->ws->path.resize(pos);
    if (r->ws->path.empty()) r->ws->path = "/";
    return;
  }
  int32_t n = 0;
  if (!proxy_parse_decimal(tail, true, &n)) return;
  r->ws->path.resize(pos);
  if (r->ws->path.empty()) r->ws->path = "/";
  r->ws->max_early_data = n;
  r->ws->max_early_data_state = PROXY_FIELD_SET;
  if (n > 0) {
    r->ws->early_data_header = "Sec-WebSocket-Protocol";
    r->ws->early_data_header_state = PROXY_FIELD_SET;
  } else {
    proxy_field_reset(&r->ws->early_data_header, &r->ws->early_data_header_state);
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
    if (!proxy_value_check_no_space(r->grpc->service_name, label, "gRPC serviceName", *r)) return false;
    proxy_field_state_from_presence(&r->grpc->service_name_state, r->grpc->service_name, !r->grpc->service_name.empty());
    bool authority_given = !r->grpc->authority.empty() || r->grpc->authority_state != 0;
    proxy_field_clean(&r->grpc->authority);
    proxy_field_state_from_presence(&r->grpc->authority_state, r->grpc->authority, authority_given);
    if (r->grpc->authority_state != 0) raise_extended(r);
    proxy_field_state_t mode = proxy_enum_field_normalize(&r->grpc->mode, {"gun", "multi"});
    if (mode != 0 || r->grpc->mode_state == PROXY_FIELD_INVALID) {
      if (mode != 0) r->grpc->mode_state = mode;
    }
    if (r->grpc->mode_state == PROXY_FIELD_INVALID) r->grpc->extended_state = PROXY_FIELD_INVALID;
    else if (r->grpc->mode_state == 1 || r->grpc->mode_state == 2) raise_extended(r);
  } else if (t == "kcp") {
    bool seed_given = !r->kcp->seed.empty();
    proxy_field_clean_or_clear(&r->kcp->seed, label, "kcp seed", *r, true);
    proxy_field_state_from_presence(&r->kcp->seed_state, r->kcp->seed, seed_given);
    proxy_field_state_t h = proxy_enum_field_normalize(
        &r->kcp->header, {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"});
    if (h != 0) r->kcp->header_state = h;
  } else if (t == "xhttp") {
    if (!proxy_transport_normalize_path_host(r, label)) return false;
    proxy_field_state_t m = proxy_enum_field_normalize(&r->xhttp->mode, {"auto", "packet-up", "stream-up", "stream-one"});
    if (m != 0) r->xhttp->mode_state = m;
    proxy_extra_text_normalize(&r->xhttp->extra);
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
    proxy_field_state_t st = proxy_enum_field_normalize(&r->extra->flow, {"xtls-rprx-vision", "xtls-rprx-vision-udp443"});
    if (st != 0) r->extra->flow_state = st;
  } else {
    proxy_field_clean(&r->extra->flow);
    if (!r->extra->flow.empty()) r->extra->flow_state = PROXY_FIELD_INVALID;
  }
  if (r->extra->flow_state != PROXY_FIELD_SET && r->extra->flow_state != PROXY_FIELD_INVALID) r->extra->flow.clear();
}

bool hysteria2_step(ProxyConfig *r) {
  if (!proxy_check_obfs(r, proxy_type_name(r->type), true)) return false;
  if (r->protocol->realm_server_url.empty()) return true;
  std::string id = proxy_format_log_id(r);
  if (r->protocol->realm_stun_servers.empty()) {
    proxy_parser_log(LOG_LEVEL_WARN, "%s: Hysteria2 imported realm config missing required stun_servers", id.c_str());
    return false;
  }
  std::string_view list = r->protocol->realm_stun_servers;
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
  if (r->protocol->realm_id.empty()) {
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
  proxy_list_field_clean(&r->tls->alpn, false, false);
  bool fp_present = !r->tls->fingerprint.empty() || r->tls->fingerprint_state != 0;
  proxy_field_clean(&r->tls->fingerprint);
  proxy_field_state_from_presence(&r->tls->fingerprint_state, r->tls->fingerprint, fp_present);
  proxy_field_clean(&r->tls->ech_config);
  security_step(r);
  flow_step(r);
  if (!r->extra->finalmask.empty()) {
    std::string text = r->extra->finalmask;
    if (!proxy_config_set_finalmask(r, std::string_view(text), true, r->type == PROXY_TYPE_HYSTERIA2, label))
      return 0;
    if (r->extra->finalmask_state == PROXY_FIELD_INVALID) {
      std::string id = proxy_format_log_id(r);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: imported finalmask kept as invalid state for %s", label, id.c_str());
    }
  }
  if (r->type == PROXY_TYPE_HYSTERIA2 && !hysteria2_step(r)) return 0;
  bool alpn_present = !r->tls->utls_force_alpn.empty() || r->tls->utls_force_alpn_state != 0;
  proxy_field_clean(&r->tls->utls_force_alpn);
  ascii_upper_inplace(&r->tls->utls_force_alpn);
  proxy_field_state_from_presence(&r->tls->utls_force_alpn_state, r->tls->utls_force_alpn, alpn_present);
  proxy_field_clean_if_set(&r->reality->spider_x);
  bool pe_before = !r->extra->packet_encoding.empty() || r->extra->packet_encoding_state != 0;
  proxy_field_clean(&r->extra->packet_encoding);
  ascii_lower_inplace(&r->extra->packet_encoding);
  if (!r->extra->packet_encoding.empty()) {
    if (packet_encoding_is_valid(r->extra->packet_encoding.c_str())) {
      r->extra->packet_encoding_state = PROXY_FIELD_SET;
    } else {
      r->extra->packet_encoding_state = PROXY_FIELD_INVALID;
      std::string id = proxy_format_log_id(r);
      std::string shown = proxy_log_sanitize(r->extra->packet_encoding, 64);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid packetEncoding '%s' for %s - keeping invalid state", label,
                       shown.c_str(), id.c_str());
    }
  } else {
    r->extra->packet_encoding_state = pe_before ? PROXY_FIELD_EMPTY : PROXY_FIELD_ABSENT;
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
