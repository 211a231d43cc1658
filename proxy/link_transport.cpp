// Transport and TLS query fields of VLESS, VMess and Trojan links, their
// shared value setters, the link records' final validation and the HTTP
// transport normalisation of imported records.
#include "proxy/link_transport.h"

#include "core/json_helpers.h"
#include "core/logger.h"
#include "proxy/xhttp_extra.h"
#include "proxy/link_fields.h"
#include "proxy/proxy_finalise.h"
#include "proxy/proxy_values.h"
#include "proxy/xray_finalmask.h"

namespace {

bool xhttp_mode_allowed(std::string_view m) {
  return m == "auto" || m == "packet-up" || m == "stream-up" || m == "stream-one";
}

bool kcp_header_allowed(std::string_view h) {
  return h == "none" || h == "srtp" || h == "utp" || h == "wechat-video" || h == "dtls" || h == "wireguard";
}

// Read one text by its aliases and store it with its state.
int read_text(const proxy_url_parts *parts, std::initializer_list<const char *> names,
              proxy_field<std::string> *field, bool lower = false) {
  std::string value;
  int presence = 0;
  if (!proxy_url_query_first(parts, names, &value, &presence)) return 0;
  return proxy_config_set_field(*field, proxy_presence_text(value, presence), lower);
}

// The first present alias decides; a non-integer fails the reader.
int read_int_strict(const proxy_url_parts *parts, std::initializer_list<const char *> names,
                    proxy_field<int32_t> *field) {
  for (const char *name : names) {
    int32_t v = 0;
    proxy_field_state st = proxy_field_state::absent;
    if (!proxy_url_query_int(parts, name, &v, &st)) return 0;
    if (st == proxy_field_state::absent) continue;
    *field = {st == proxy_field_state::set ? v : 0, st};
    return 1;
  }
  return 1;
}

int read_int_kept(const proxy_url_parts *parts, std::initializer_list<const char *> names,
                  proxy_field<int32_t> *field) {
  int32_t v = 0;
  proxy_field_state st = proxy_field_state::absent;
  if (!proxy_url_query_int_first(parts, names, &v, &st)) return 0;
  *field = {st == proxy_field_state::set ? v : 0, st};
  return 1;
}

int read_transport_tcp(ProxyConfig *r, const proxy_url_parts *parts) {
  bool flag = false, present = false;
  if (!proxy_url_query_bool_first(parts, {"tfo", "tcp-fast-open", "tcp_fast_open"}, &flag, &present)) return 0;
  if (present) r->tcp_fast_open = flag;
  return 1;
}

int read_transport_ws(ProxyConfig *r, const proxy_url_parts *parts) {
  if (!read_text(parts, {"path"}, &r->ws->path)) return 0;
  if (!read_text(parts, {"host"}, &r->ws->host)) return 0;
  if (!read_int_strict(parts, {"maxEarlyData", "max_early_data"}, &r->ws->max_early_data))
    return 0;
  if (!read_text(parts, {"earlyDataHeaderName", "early_data_header_name"}, &r->ws->early_data_header))
    return 0;
  bool flag = false, present = false;
  if (!proxy_url_query_bool_first(parts, {"acceptProxyProtocol", "accept_proxy_protocol"}, &flag, &present))
    return 0;
  if (present) {
    r->ws->accept_proxy_protocol.value = flag;
    r->ws->accept_proxy_protocol.state = proxy_field_state::set;
  }
  return read_int_strict(parts, {"heartbeatPeriod", "heartbeat_period"}, &r->ws->heartbeat_period);
}

int read_transport_grpc(ProxyConfig *r, const proxy_url_parts *parts) {
  std::string value;
  int presence = 0;
  if (!read_text(parts, {"serviceName", "grpc-service-name", "grpc_service_name"}, &r->grpc->service_name))
    return 0;
  if (!read_text(parts, {"authority"}, &r->grpc->authority)) return 0;
  if (!read_text(parts, {"mode"}, &r->grpc->mode)) return 0;
  if (!r->grpc->mode.present()) {
    if (!proxy_url_query_get(parts, "multiMode", false, &value, &presence)) return 0;
    r->grpc->mode.state = proxy_presence_state(presence);
    bool flag = false;
    if (presence == 2) {
      if (proxy_bool_word(value, &flag)) {
        r->grpc->mode.value = flag ? "multi" : "gun";
        r->grpc->mode.state = proxy_field_state::set;
      } else {
        r->grpc->mode.value.clear();
        r->grpc->mode.state = proxy_field_state::invalid;
      }
    }
  }
  r->grpc->idle_timeout_seconds = 0;
  if (!read_text(parts, {"idle_timeout"}, &r->grpc->idle_timeout)) return 0;
  r->grpc->health_check_timeout_seconds = 0;
  if (!read_text(parts, {"health_check_timeout", "ping_timeout"}, &r->grpc->health_check_timeout))
    return 0;
  if (!proxy_url_query_get(parts, "permit_without_stream", false, &value, &presence)) return 0;
  r->grpc->permit_without_stream.value = false;
  r->grpc->permit_without_stream.state = proxy_field_state::absent;
  if (presence == 2) {
    bool flag = false;
    if (proxy_bool_word(value, &flag)) {
      r->grpc->permit_without_stream.value = flag;
      r->grpc->permit_without_stream.state = proxy_field_state::set;
    } else {
      r->grpc->permit_without_stream.state = proxy_field_state::invalid;
    }
  }
  return 1;
}

int read_transport_http(ProxyConfig *r, const proxy_url_parts *parts) {
  std::string value;
  int presence = 0;
  if (!read_text(parts, {"path"}, &r->http->path)) return 0;
  if (!read_text(parts, {"host"}, &r->http->host)) return 0;
  if (!proxy_url_query_first(parts, {"method"}, &value, &presence)) return 0;
  if (!proxy_set_http_method(r, proxy_presence_text(value, presence), presence, true)) return 0;
  if (!proxy_url_query_first(parts, {"headers"}, &value, &presence)) return 0;
  return proxy_set_headers_json(&r->http->headers, proxy_presence_text(value, presence));
}

int read_transport_h2(ProxyConfig *r, const proxy_url_parts *parts) {
  if (!read_text(parts, {"path"}, &r->h2->path)) return 0;
  return read_text(parts, {"host"}, &r->h2->host);
}

int read_transport_httpupgrade(ProxyConfig *r, const proxy_url_parts *parts) {
  std::string value;
  int presence = 0;
  if (!read_text(parts, {"path"}, &r->httpupgrade->path)) return 0;
  if (!read_text(parts, {"host"}, &r->httpupgrade->host)) return 0;
  if (!proxy_url_query_first(parts, {"headers"}, &value, &presence)) return 0;
  return proxy_set_headers_json(&r->httpupgrade->headers,
                                proxy_presence_text(value, presence));
}

// Without an "extra" parameter, the extra settings given as separate query
// parameters are gathered into one JSON object.
int collect_xhttp_extra_query(ProxyConfig *r, const proxy_url_parts *parts) {
  json_ptr collected(json_object_new_object());
  if (!collected) return 0;
  proxy_query_cursor cur(parts->query);
  proxy_query_param p;
  while (cur.next(&p)) {
    if (!p.has_value || p.key.empty()) continue;
    std::string key(text_trim_ctl_view(proxy_percent_decode(p.key, false)));
    if (key.empty()) continue;
    std::string norm = xhttp_extra_normalize_key(key, nullptr);
    if (!xhttp_extra_key_allowed(norm)) continue;
    std::string val(text_trim_ctl_view(proxy_percent_decode(p.value, false)));
    if (val.empty()) continue;
    link_count_fields(2 * val.size());  // the estimate and the parse
    json_ptr parsed = json_parse_strict(val);
    json_object *v = parsed ? parsed.release()
                            : json_object_new_string_len(val.data(), static_cast<int>(val.size()));
    json_object_object_add(collected.get(), key.c_str(), v);
  }
  if (json_object_object_length(collected.get()) > 0) {
    r->xhttp->extra.value = xhttp_json_compact(collected.get());
    r->xhttp->extra.state = proxy_field_state::set;
  }
  return 1;
}

int read_transport_xhttp(ProxyConfig *r, const proxy_url_parts *parts) {
  std::string value;
  int presence = 0;
  if (!read_text(parts, {"path"}, &r->xhttp->path)) return 0;
  if (!read_text(parts, {"host"}, &r->xhttp->host)) return 0;
  if (!proxy_url_query_first(parts, {"mode"}, &value, &presence)) return 0;
  proxy_xhttp_word_normalize(&value);
  if (!proxy_set_xhttp_mode(r, proxy_presence_text(value, presence), presence)) return 0;
  if (r->type == PROXY_TYPE_VMESS && !r->xhttp->mode.has_value()) {
    if (!proxy_url_query_first(parts, {"type"}, &value, &presence)) return 0;
    if (presence == 2) {
      std::string copy = value;
      proxy_xhttp_word_normalize(&copy);
      if (xhttp_mode_allowed(copy) && !proxy_set_xhttp_mode(r, std::string_view(copy), 2)) return 0;
    }
  }
  if (!read_text(parts, {"extra"}, &r->xhttp->extra)) return 0;
  if (r->xhttp->extra.value.empty() && !r->xhttp->extra.has_value() && parts->has_query &&
      !collect_xhttp_extra_query(r, parts))
    return 0;
  proxy_extra_text_normalize(&r->xhttp->extra.value);
  return proxy_xhttp_extra_check(r);
}

int read_transport_kcp(ProxyConfig *r, const proxy_url_parts *parts) {
  std::string value;
  int presence = 0;
  if (!proxy_url_query_get(parts, "seed", false, &value, &presence)) return 0;
  if (!proxy_set_kcp_seed(r, proxy_presence_text(value, presence), presence)) return 0;
  if (!proxy_url_query_get(parts, "headerType", false, &value, &presence)) return 0;
  if (!proxy_set_kcp_header(r, proxy_presence_text(value, presence), presence)) return 0;
  if (!read_int_kept(parts, {"mtu"}, &r->kcp->mtu)) return 0;
  if (!read_int_kept(parts, {"tti"}, &r->kcp->tti)) return 0;
  if (!read_int_kept(parts, {"uplinkCapacity"}, &r->kcp->uplink_capacity)) return 0;
  if (!read_int_kept(parts, {"downlinkCapacity"}, &r->kcp->downlink_capacity))
    return 0;
  if (!proxy_url_query_get(parts, "congestion", false, &value, &presence)) return 0;
  r->kcp->congestion.value = false;
  r->kcp->congestion.state = proxy_field_state::absent;
  if (presence != 0)
    proxy_bool_state(&r->kcp->congestion, proxy_presence_text(value, presence), presence);
  if (!read_int_kept(parts, {"readBufferSize"}, &r->kcp->read_buffer_size)) return 0;
  if (!read_int_kept(parts, {"writeBufferSize"}, &r->kcp->write_buffer_size))
    return 0;
  if (!proxy_url_query_get(parts, "fm", false, &value, &presence)) return 0;
  if (presence != 0 &&
      !proxy_config_set_finalmask(r, proxy_presence_text(value, presence), true, false, "KCP"))
    return 0;
  return 1;
}

// Transport query fields, read by the transport the link names.
int read_transport(ProxyConfig *r, const proxy_url_parts *parts) {
  std::string_view t = r->transport.value;
  if (t.empty() || t == "tcp" || t == "raw") return read_transport_tcp(r, parts);
  if (t == "ws") return read_transport_ws(r, parts);
  if (t == "grpc") return read_transport_grpc(r, parts);
  if (t == "http") return read_transport_http(r, parts);
  if (t == "h2") return read_transport_h2(r, parts);
  if (t == "httpupgrade") return read_transport_httpupgrade(r, parts);
  if (t == "xhttp") return read_transport_xhttp(r, parts);
  if (t == "kcp") return read_transport_kcp(r, parts);
  return 1;
}

}  // namespace

int proxy_read_transport_query(ProxyConfig *record, const proxy_url_parts *parts) {
  if (!record) return 0;
  if (read_transport(record, parts)) return 1;
  proxy_transport_parse_warn(record, "URL");
  return 0;
}

int proxy_finalize_link_record(ProxyConfig *r) {
  if (!r) return 0;
  const char *label = proxy_protocol_label(nullptr, r);
  if (!proxy_endpoint_value_check(r->server, true, label, "host", *r)) return 0;
  if (!r->sni.empty() && !proxy_endpoint_value_check(r->sni, false, label, "sni", *r)) return 0;
  if (r->transport.value == "grpc" && !proxy_value_check_no_space(r->grpc->service_name.value, label, "gRPC serviceName", *r))
    return 0;
  proxy_config_recheck_states(r);
  // Settle the states engine selection tests: an unknown VMess cipher, a
  // REALITY key or VLESS encryption that cannot be used are kept with state 3
  // rather than passed on as set.
  if (!proxy_check_vmess_cipher(r, label)) return 0;
  proxy_check_reality(r, label);
  proxy_check_vless_encryption(r, label);
  if (r->sni.empty() && !r->server.empty()) {
    const char *sec = proxy_config_effective_security(r);
    if (sec && (std::string_view(sec) == "tls" || std::string_view(sec) == "reality")) r->sni = r->server;
  }
  if (!r->tls->ech_config.empty() || !r->tls->ech_query_server_name.empty()) r->tls->ech_state = proxy_toggle::on;
  const ProxyGrpcOptions &g = *r->grpc;
  if (g.mode.is_invalid() || g.authority.is_invalid() || g.idle_timeout.is_invalid() ||
      g.health_check_timeout.is_invalid() || g.permit_without_stream.is_invalid())
    r->grpc->extended_state = proxy_field_state::invalid;
  else if (g.mode.present() || g.authority.present() || g.idle_timeout.present() || g.health_check_timeout.present() ||
           g.permit_without_stream.present())
    r->grpc->extended_state = proxy_field_state::empty;
  r->states_final = true;
  proxy_config_drop_empty_groups(r);
  return 1;
}

int proxy_transport_headers_normalize(ProxyConfig *r, const char *label) {
  if (!r) return 0;
  if (!proxy_transport_normalize_path_host(r, label)) return 0;
  proxy_field<std::string> *headers = nullptr;
  const char *hlabel = nullptr;
  if (r->transport.value == "http") {
    bool given = r->http->method.present() || !r->http->method.value.empty();
    proxy_field_clean(&r->http->method.value);
    if (r->type != PROXY_TYPE_VMESS) ascii_upper_inplace(&r->http->method.value);
    proxy_field_state_from_presence(&r->http->method, given);
    headers = &r->http->headers, hlabel = "HTTP transport headers";
  } else if (r->transport.value == "httpupgrade") {
    headers = &r->httpupgrade->headers, hlabel = "HTTPUpgrade transport headers";
  } else {
    return 1;
  }
  bool had_text = !headers->value.empty();
  proxy_field_clean(&headers->value);
  if (headers->value.empty()) {
    if (headers->state == proxy_field_state::invalid) return 1;
    if (headers->present() || had_text) headers->state = proxy_field_state::empty;
    return 1;
  }
  link_count_fields(2 * headers->value.size());  // the estimate and the parse
  json_ptr parsed = json_parse_strict(headers->value);
  if (parsed && json_object_get_type(parsed.get()) == json_type_object) {
    headers->value = xhttp_json_compact(parsed.get());
    headers->state = proxy_field_state::set;
    return 1;
  }
  std::string id = proxy_format_log_id(r);
  proxy_parser_log(LOG_LEVEL_WARN, "%s: invalid %s JSON for %s - preserving raw invalid value",
                   proxy_type_name(r->type), hlabel, id.c_str());
  headers->state = proxy_field_state::invalid;
  return 1;
}

// ---- setters ---------------------------------------------------------------

int proxy_set_transport(ProxyConfig *r, std::optional<std::string_view> text) {
  if (!r) return 0;
  if (!text) return proxy_config_set_field(r->transport, std::nullopt, false);
  std::string v(text_trim_space_view(*text));
  ascii_lower_inplace(&v);
  if (v == "mkcp") v = "kcp";
  else if (v == "splithttp") v = "xhttp";
  return proxy_config_set_field(r->transport, std::string_view(v), false);
}

int proxy_set_security(ProxyConfig *r, std::optional<std::string_view> text) {
  if (!r) return 0;
  if (!text) return proxy_config_set_field(r->security, std::nullopt, false);
  std::string v(text_trim_space_view(*text));
  ascii_lower_inplace(&v);
  if ((r->type == PROXY_TYPE_VLESS || r->type == PROXY_TYPE_VMESS || r->type == PROXY_TYPE_TROJAN) && v == "false")
    v = "none";
  return proxy_config_set_field(r->security, std::string_view(v), false);
}

int proxy_set_fingerprint(ProxyConfig *r, std::optional<std::string_view> text) {
  return r ? proxy_config_set_field(r->tls->fingerprint, text, true) : 0;
}

int proxy_set_packet_encoding(ProxyConfig *r, std::optional<std::string_view> text) {
  return r ? proxy_config_set_field(r->extra->packet_encoding, text, true) : 0;
}

int proxy_set_optional_text(std::string *field, std::optional<std::string_view> text) {
  if (!field) return 0;
  if (!text || text->empty())
    field->clear();
  else
    field->assign(text->data(), text->size());
  return 1;
}

int proxy_set_http_method(ProxyConfig *r, std::optional<std::string_view> text, int presence, bool upper) {
  if (!r) return 0;
  if (presence == 3) {
    r->http->method.value.clear();
    r->http->method.state = proxy_field_state::invalid;
    return 1;
  }
  proxy_config_set_field(r->http->method, text, false);
  if (r->http->method.is_set()) {
    text_trim_space(&r->http->method.value);
    if (r->http->method.value.empty()) r->http->method.state = proxy_field_state::empty;
  }
  if (upper && (r->type == PROXY_TYPE_VLESS || r->type == PROXY_TYPE_TROJAN)) ascii_upper_inplace(&r->http->method.value);
  return 1;
}

int proxy_set_headers_json(proxy_field<std::string> *field, std::optional<std::string_view> text) {
  if (!field) return 0;
  if (!text) {
    field->clear();
    return 1;
  }
  std::string v(text_trim_space_view(*text));
  if (v.empty()) {
    *field = {std::string(), proxy_field_state::empty};
    return 1;
  }
  link_count_fields(2 * v.size());  // the estimate and the parse
  json_ptr parsed = json_parse_object_strict(v);
  if (parsed) {
    field->set(xhttp_json_compact(parsed.get()));
    return 1;
  }
  field->set_invalid(std::move(v));
  return 1;
}

int proxy_set_kcp_seed(ProxyConfig *r, std::optional<std::string_view> text, int presence) {
  if (!r) return 0;
  if (presence == 3) {
    r->kcp->seed.value.clear();
    r->kcp->seed.state = proxy_field_state::invalid;
    return 1;
  }
  proxy_config_set_field(r->kcp->seed, text, false);
  for (char ch : r->kcp->seed.value) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      r->kcp->seed.value.clear();
      r->kcp->seed.state = proxy_field_state::absent;
      break;
    }
  }
  return 1;
}

int proxy_set_kcp_header(ProxyConfig *r, std::optional<std::string_view> text, int presence) {
  if (!r) return 0;
  if (presence == 3) {
    r->kcp->header.value.clear();
    r->kcp->header.state = proxy_field_state::invalid;
    return 1;
  }
  proxy_config_set_field(r->kcp->header, text, true);
  if (!r->kcp->header.value.empty() && !kcp_header_allowed(r->kcp->header.value)) r->kcp->header.state = proxy_field_state::invalid;
  return 1;
}

int proxy_set_xhttp_mode(ProxyConfig *r, std::optional<std::string_view> text, int presence) {
  if (!r) return 0;
  if (presence == 0 || presence == 1) {
    r->xhttp->mode.value.clear();
    r->xhttp->mode.state = proxy_presence_state(presence);
    return 1;
  }
  if (!text) {
    r->xhttp->mode.value.clear();
    r->xhttp->mode.state = proxy_field_state::invalid;
    return 1;
  }
  if (text->empty()) {
    r->xhttp->mode.value.clear();
    r->xhttp->mode.state = proxy_field_state::empty;
    return 1;
  }
  r->xhttp->mode.value.assign(text->data(), text->size());
  r->xhttp->mode.state = (presence != 3 && xhttp_mode_allowed(r->xhttp->mode.value)) ? proxy_field_state::set : proxy_field_state::invalid;
  return 1;
}

int proxy_bool_state(proxy_field<bool> *field, std::optional<std::string_view> text, int presence) {
  if (!field) return 0;
  if (presence == 0) {
    field->clear();
    return 1;
  }
  if (presence == 1) {
    *field = {false, proxy_field_state::empty};
    return 1;
  }
  bool f = false;
  if (text && proxy_bool_word(*text, &f))
    field->set(f);
  else
    field->set_invalid(false);
  return 1;
}

void proxy_xhttp_word_normalize(std::string *text) {
  if (!text) return;
  for (char &c : *text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == '_') c = '-';
  }
}

int proxy_type_word_is_http_transport(std::string_view text) {
  std::string v(text_trim_space_view(text));
  ascii_lower_inplace(&v);
  return v == "http" || v == "h2" || v == "httpupgrade";
}

int proxy_security_word_known(std::string_view text) { return text == "none" || text == "tls" || text == "reality"; }

int proxy_transport_is_tcp(const ProxyConfig *r) {
  if (!r) return 0;
  return proxy_config_transport_state(r) == proxy_field_state::absent || r->transport.value == "tcp" || r->transport.value == "raw";
}

int proxy_xhttp_extra_check(ProxyConfig *r) {
  if (!r || r->transport.value != "xhttp") return 1;
  if (r->xhttp->extra.value.empty()) {
    if (r->xhttp->extra.is_set()) r->xhttp->extra.state = proxy_field_state::empty;
    return 1;
  }
  json_ptr obj;
  const char *mode = nullptr;
  r->xhttp->extra.state = xhttp_extra_load(r, &obj, &mode) ? proxy_field_state::set : proxy_field_state::invalid;
  return 1;
}
