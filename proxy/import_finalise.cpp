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

namespace {

void clear_ws(ProxyConfig *r) {
  r->ws->path.clear();
  r->ws->host.clear();
  r->ws->headers.clear();
  r->ws->max_early_data.value = 0, r->ws->max_early_data.state = proxy_field_state::absent;
  r->ws->early_data_header.clear();
  r->ws->accept_proxy_protocol.value = false, r->ws->accept_proxy_protocol.state = proxy_field_state::absent;
  r->ws->heartbeat_period.value = 0, r->ws->heartbeat_period.state = proxy_field_state::absent;
}

void clear_xhttp(ProxyConfig *r) {
  r->xhttp->path.clear();
  r->xhttp->host.clear();
  r->xhttp->mode.clear();
  r->xhttp->extra.clear();
}

void clear_http(ProxyConfig *r) {
  r->http->path.clear();
  r->http->host.clear();
  r->http->method.clear();
  r->http->headers.clear();
}

void clear_h2(ProxyConfig *r) {
  r->h2->path.clear();
  r->h2->host.clear();
}

void clear_httpupgrade(ProxyConfig *r) {
  r->httpupgrade->path.clear();
  r->httpupgrade->host.clear();
  r->httpupgrade->headers.clear();
}

void clear_grpc(ProxyConfig *r) {
  r->grpc->service_name.clear();
  r->grpc->mode.clear();
  r->grpc->authority.clear();
  r->grpc->idle_timeout.clear();
  r->grpc->idle_timeout_seconds = 0;
  r->grpc->health_check_timeout.clear();
  r->grpc->health_check_timeout_seconds = 0;
  r->grpc->permit_without_stream.value = false, r->grpc->permit_without_stream.state = proxy_field_state::absent;
  r->grpc->extended_state = proxy_field_state::absent;
}

void clear_kcp(ProxyConfig *r) {
  r->kcp->seed.clear();
  r->kcp->header.clear();
  r->kcp->mtu.value = 0, r->kcp->mtu.state = proxy_field_state::absent;
  r->kcp->tti.value = 0, r->kcp->tti.state = proxy_field_state::absent;
  r->kcp->uplink_capacity.value = 0, r->kcp->uplink_capacity.state = proxy_field_state::absent;
  r->kcp->downlink_capacity.value = 0, r->kcp->downlink_capacity.state = proxy_field_state::absent;
  r->kcp->congestion.value = false, r->kcp->congestion.state = proxy_field_state::absent;
  r->kcp->read_buffer_size.value = 0, r->kcp->read_buffer_size.state = proxy_field_state::absent;
  r->kcp->write_buffer_size.value = 0, r->kcp->write_buffer_size.state = proxy_field_state::absent;
  if (r->type != PROXY_TYPE_HYSTERIA2) proxy_config_clear_finalmask(r);
}

void raise_extended(ProxyConfig *r) {
  if (r->grpc->extended_state == proxy_field_state::absent) r->grpc->extended_state = proxy_field_state::empty;
}

// "...?ed=2048" on a ws path: the early data moves into its own fields.
void ws_early_data_from_path(ProxyConfig *r) {
  size_t pos = r->ws->path.value.find("?ed=");
  if (pos == std::string::npos) return;
  std::string_view tail = std::string_view(r->ws->path.value).substr(pos + 4);
  if (tail.empty()) {
    r->ws->path.value.resize(pos);
    if (r->ws->path.value.empty()) r->ws->path.value = "/";
    return;
  }
  int32_t n = 0;
  if (!proxy_parse_decimal(tail, true, &n)) return;
  r->ws->path.value.resize(pos);
  if (r->ws->path.value.empty()) r->ws->path.value = "/";
  r->ws->max_early_data.value = n;
  r->ws->max_early_data.state = proxy_field_state::set;
  if (n > 0) {
    r->ws->early_data_header.value = "Sec-WebSocket-Protocol";
    r->ws->early_data_header.state = proxy_field_state::set;
  } else {
    r->ws->early_data_header.clear();
  }
}

bool transport_step(ProxyConfig *r, const char *label) {
  r->transport.state = proxy_enum_field_normalize(
      &r->transport.value, {"tcp", "raw", "ws", "grpc", "quic", "http", "h2", "httpupgrade", "xhttp", "kcp", "mkcp",
                      "splithttp"});
  if (r->transport.state != proxy_field_state::set) return true;
  if (r->transport.value == "mkcp") r->transport.value = "kcp";
  else if (r->transport.value == "splithttp") r->transport.value = "xhttp";
  const std::string &t = r->transport.value;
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
    if (!proxy_value_check_no_space(r->grpc->service_name.value, label, "gRPC serviceName", *r)) return false;
    proxy_field_state_from_presence(&r->grpc->service_name, !r->grpc->service_name.value.empty());
    bool authority_given = !r->grpc->authority.value.empty() || r->grpc->authority.present();
    proxy_field_clean(&r->grpc->authority.value);
    proxy_field_state_from_presence(&r->grpc->authority, authority_given);
    if (r->grpc->authority.present()) raise_extended(r);
    proxy_field_state mode = proxy_enum_field_normalize(&r->grpc->mode.value, {"gun", "multi"});
    if (mode != proxy_field_state::absent || r->grpc->mode.is_invalid()) {
      if (mode != proxy_field_state::absent) r->grpc->mode.state = mode;
    }
    if (r->grpc->mode.is_invalid()) r->grpc->extended_state = proxy_field_state::invalid;
    else if (r->grpc->mode.state == proxy_field_state::empty || r->grpc->mode.is_set()) raise_extended(r);
  } else if (t == "kcp") {
    bool seed_given = !r->kcp->seed.value.empty();
    proxy_field_clean_or_clear(&r->kcp->seed.value, label, "kcp seed", *r, true);
    proxy_field_state_from_presence(&r->kcp->seed, seed_given);
    proxy_field_state h = proxy_enum_field_normalize(
        &r->kcp->header.value, {"none", "srtp", "utp", "wechat-video", "dtls", "wireguard"});
    if (h != proxy_field_state::absent) r->kcp->header.state = h;
  } else if (t == "xhttp") {
    if (!proxy_transport_normalize_path_host(r, label)) return false;
    proxy_field_state m = proxy_enum_field_normalize(&r->xhttp->mode.value, {"auto", "packet-up", "stream-up", "stream-one"});
    if (m != proxy_field_state::absent) r->xhttp->mode.state = m;
    proxy_extra_text_normalize(&r->xhttp->extra.value);
    proxy_xhttp_extra_check(r);
  } else if (t == "http" || t == "h2" || t == "httpupgrade") {
    if (!proxy_transport_headers_normalize(r, label)) return false;
  }
  return true;
}

void security_step(ProxyConfig *r) {
  bool vtrio = r->type == PROXY_TYPE_VLESS || r->type == PROXY_TYPE_VMESS || r->type == PROXY_TYPE_TROJAN;
  if (vtrio) {
    std::string probe = r->security.value;
    proxy_field_clean(&probe);
    ascii_lower_inplace(&probe);
    if (probe == "false") r->security.value = "none";
    proxy_field_state st = proxy_enum_field_normalize(&r->security.value, {"none", "tls", "reality"});
    if (st != proxy_field_state::absent) r->security.state = st;
  } else if (r->type == PROXY_TYPE_HYSTERIA2) {
    proxy_field_clean(&r->security.value);
    ascii_lower_inplace(&r->security.value);
    if (!r->security.value.empty()) r->security.state = r->security.value == "tls" ? proxy_field_state::set : proxy_field_state::invalid;
  } else {
    proxy_field_clean(&r->security.value);
    if (!r->security.value.empty()) r->security.state = proxy_field_state::set;
  }
  if (r->security.state != proxy_field_state::set && r->security.state != proxy_field_state::invalid) r->security.value.clear();
}

void flow_step(ProxyConfig *r) {
  if (r->type == PROXY_TYPE_VLESS) {
    proxy_field_state st = proxy_enum_field_normalize(&r->extra->flow.value, {"xtls-rprx-vision", "xtls-rprx-vision-udp443"});
    if (st != proxy_field_state::absent) r->extra->flow.state = st;
  } else {
    proxy_field_clean(&r->extra->flow.value);
    if (!r->extra->flow.value.empty()) r->extra->flow.state = proxy_field_state::invalid;
  }
  if (r->extra->flow.state != proxy_field_state::set && r->extra->flow.state != proxy_field_state::invalid) r->extra->flow.value.clear();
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

int proxy_config_finalize_import(ProxyConfig *r) {
  if (!r) return 0;
  const char *label = proxy_type_name(r->type);
  if (!transport_step(r, label)) return 0;
  proxy_list_field_clean(&r->tls->alpn, false, false);
  bool fp_present = !r->tls->fingerprint.value.empty() || r->tls->fingerprint.present();
  proxy_field_clean(&r->tls->fingerprint.value);
  proxy_field_state_from_presence(&r->tls->fingerprint, fp_present);
  proxy_field_clean(&r->tls->ech_config);
  security_step(r);
  flow_step(r);
  if (!r->extra->finalmask.value.empty()) {
    std::string text = r->extra->finalmask.value;
    if (!proxy_config_set_finalmask(r, std::string_view(text), true, r->type == PROXY_TYPE_HYSTERIA2, label))
      return 0;
    if (r->extra->finalmask.is_invalid()) {
      std::string id = proxy_format_log_id(r);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: imported finalmask kept as invalid state for %s", label, id.c_str());
    }
  }
  if (r->type == PROXY_TYPE_HYSTERIA2 && !hysteria2_step(r)) return 0;
  bool alpn_present = !r->tls->utls_force_alpn.value.empty() || r->tls->utls_force_alpn.present();
  proxy_field_clean(&r->tls->utls_force_alpn.value);
  ascii_upper_inplace(&r->tls->utls_force_alpn.value);
  proxy_field_state_from_presence(&r->tls->utls_force_alpn, alpn_present);
  proxy_field_clean_if_set(&r->reality->spider_x.value);
  bool pe_before = !r->extra->packet_encoding.value.empty() || r->extra->packet_encoding.present();
  proxy_field_clean(&r->extra->packet_encoding.value);
  ascii_lower_inplace(&r->extra->packet_encoding.value);
  if (!r->extra->packet_encoding.value.empty()) {
    if (packet_encoding_is_valid(r->extra->packet_encoding.value.c_str())) {
      r->extra->packet_encoding.state = proxy_field_state::set;
    } else {
      r->extra->packet_encoding.state = proxy_field_state::invalid;
      std::string id = proxy_format_log_id(r);
      std::string shown = proxy_log_sanitize(r->extra->packet_encoding.value, 64);
      proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid packetEncoding '%s' for %s - keeping invalid state", label,
                       shown.c_str(), id.c_str());
    }
  } else {
    r->extra->packet_encoding.state = pe_before ? proxy_field_state::empty : proxy_field_state::absent;
  }
  return proxy_config_validate_and_finalize(r) ? 1 : 0;
}
