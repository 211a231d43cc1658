// vmess:// links in their two shapes: a JSON object (Base64 or plain) with
// short keys, and an ordinary URL with query parameters.
#include "core/base64.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "proxy/xhttp_extra.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/link_transport.h"
#include "proxy/proxy_values.h"
#include "proxy/xray_finalmask.h"

#include <cstring>

namespace {

using keys_t = std::initializer_list<const char *>;

// ---- JSON value readers (0 ends the JSON shape) -------------------------------

json_object *get(json_object *obj, const char *key, bool *exists) {
  json_object *v = nullptr;
  *exists = json_object_object_get_ex(obj, key, &v);
  return v;
}

bool int32_text(std::string_view t, int32_t *out) {
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return false;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    v = v * 10 + (t[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool json_int32(json_object *v, int32_t *out) {
  if (!v || json_object_get_type(v) != json_type_int) return false;
  int64_t n = json_object_get_int64(v);
  if (json_object_get_uint64(v) > static_cast<uint64_t>(INT64_MAX) && n >= 0) return false;
  if (n > 2147483647LL || n < -2147483648LL) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

std::string_view sv(json_object *v) {
  return std::string_view(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
}

int vmess_json_string(json_object *obj, const char *key, std::string *out, int *presence) {
  bool exists = false;
  json_object *v = get(obj, key, &exists);
  *presence = 0;
  out->clear();
  if (!exists) return 1;
  if (!json_is_plain_string(v)) return 0;
  out->assign(sv(v));
  *presence = out->empty() ? 1 : 2;
  return 1;
}

int vmess_json_string_first(json_object *obj, keys_t keys, std::string *out, int *presence) {
  for (const char *k : keys) {
    if (!vmess_json_string(obj, k, out, presence)) return 0;
    if (*presence != 0) return 1;
  }
  return 1;
}

int vmess_json_string_or_list(json_object *obj, const char *key, std::string *out, int *presence) {
  bool exists = false;
  json_object *v = get(obj, key, &exists);
  *presence = 0;
  out->clear();
  if (!exists) return 1;
  if (v && json_object_get_type(v) == json_type_array) {
    size_t n = json_object_array_length(v);
    for (size_t i = 0; i < n; ++i) {
      json_object *e = json_object_array_get_idx(v, i);
      if (!json_is_plain_string(e)) return 0;
      if (i > 0) out->push_back(',');
      out->append(sv(e));
    }
    *presence = out->empty() ? 1 : 2;
    return 1;
  }
  return vmess_json_string(obj, key, out, presence);
}

int vmess_json_int(json_object *obj, const char *key, int32_t *value, int *presence) {
  bool exists = false;
  json_object *v = get(obj, key, &exists);
  *presence = 0;
  if (!exists) return 1;
  if (json_int32(v, value)) {
    *presence = 2;
    return 1;
  }
  if (!json_is_plain_string(v)) return 0;
  if (json_object_get_string_len(v) == 0) {
    *presence = 1;
    return 1;
  }
  if (!int32_text(sv(v), value)) return 0;
  *presence = 2;
  return 1;
}

int vmess_json_int_first(json_object *obj, keys_t keys, int32_t *value, int *presence) {
  for (const char *k : keys) {
    if (!vmess_json_int(obj, k, value, presence)) return 0;
    if (*presence != 0) return 1;
  }
  return 1;
}

void vmess_json_int_state(json_object *obj, keys_t keys, proxy_field<int32_t> *field) {
  field->state = proxy_field_state::absent;
  field->value = 0;
  for (const char *k : keys) {
    bool exists = false;
    json_object *v = get(obj, k, &exists);
    if (!exists) continue;
    int32_t n = 0;
    if (json_int32(v, &n) || (json_is_plain_string(v) && int32_text(sv(v), &n))) {
      field->value = n;
      field->state = proxy_field_state::set;
    } else if (json_is_plain_string(v) && json_object_get_string_len(v) == 0) {
      field->state = proxy_field_state::empty;
    } else {
      field->state = proxy_field_state::invalid;
    }
    return;
  }
}

int vmess_json_bool_first(json_object *obj, keys_t keys, bool *flag, bool *present) {
  *present = false;
  for (const char *k : keys) {
    bool exists = false;
    json_object *v = get(obj, k, &exists);
    if (!exists) continue;
    if (v && json_object_get_type(v) == json_type_boolean) {
      *flag = json_object_get_boolean(v);
    } else if (json_is_plain_string(v)) {
      if (!proxy_bool_word(sv(v), flag)) return 0;
    } else {
      return 0;
    }
    *present = true;
    return 1;
  }
  return 1;
}

void vmess_json_text_state(json_object *obj, keys_t keys, std::string *text, int *state) {
  *state = 0;
  text->clear();
  for (const char *k : keys) {
    bool exists = false;
    json_object *v = get(obj, k, &exists);
    if (!exists) continue;
    if (json_is_plain_string(v)) {
      text->assign(sv(v));
      *state = text->empty() ? 1 : 2;
    } else {
      *state = 3;
    }
    return;
  }
}

void vmess_json_timeout(proxy_field<std::string> *field, json_object *value, bool exists) {
  if (!exists || !value) {
    field->value.clear();
    field->state = proxy_field_state::absent;
    return;
  }
  if (json_is_plain_string(value)) {
    proxy_config_set_field(*field, sv(value), false);
  } else if (json_object_get_type(value) == json_type_int) {
    proxy_config_set_field(*field, std::string_view(std::to_string(json_object_get_int64(value))), false);
  } else {
    field->value.clear();
    field->state = proxy_field_state::invalid;
  }
}

void vmess_json_headers(proxy_field<std::string> *field, json_object *value, bool exists) {
  if (!exists || !value) {
    field->value.clear();
    field->state = proxy_field_state::absent;
    return;
  }
  if (json_is_plain_string(value)) {
    proxy_set_headers_json(field, sv(value));
  } else if (json_object_get_type(value) == json_type_object) {
    field->value = xhttp_json_compact(value);
    field->state = proxy_field_state::set;
  } else {
    field->value = xhttp_json_compact(value);
    field->state = proxy_field_state::invalid;
  }
}

int vmess_json_container(json_object *obj, const char *key, json_object **container, bool *top_level) {
  bool exists = false;
  json_object *v = get(obj, key, &exists);
  if (!exists) {
    *container = obj;
    *top_level = true;
    return 1;
  }
  if (!v || json_object_get_type(v) != json_type_object) return 0;
  *container = v;
  *top_level = false;
  return 1;
}

bool set_text(proxy_field<std::string> *field, const std::string &value, int presence, bool lower = false) {
  proxy_config_set_field(*field, proxy_presence_text(value, presence), lower);
  return true;
}

// ---- Base64 of the JSON shape --------------------------------------------------

// Shared JSON links end groups early with "=" anywhere, so any group may.
bool vmess_base64(std::string_view body, std::string *out) {
  std::optional<std::string> decoded = base64_decode(body, {.skip_space = true, .padding = base64_padding::any_group});
  if (!decoded) return false;
  *out = std::move(*decoded);
  return true;
}

json_ptr vmess_json_body(std::string_view link) {
  std::string_view body = link.substr(8);
  size_t hash = body.find('#');
  if (hash != std::string_view::npos) body = body.substr(0, hash);
  std::string_view t = text_trim_space_view(body);
  std::string text;
  if (!t.empty() && t.front() == '{') {
    text.assign(t);
  } else {
    if (!vmess_base64(body, &text)) return nullptr;
    size_t i = 0;
    while (i < text.size() && char_is_c_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '{') return nullptr;
  }
  link_count_fields(2 * text.size());  // the estimate and the parse
  json_ptr parsed = json_parse_strict(text);
  if (!parsed || json_object_get_type(parsed.get()) != json_type_object) return nullptr;
  return parsed;
}

// ---- JSON shape, transport settings --------------------------------------------

bool json_transport_tcp(ProxyConfig *r, json_object *top) {
  bool flag = false, present = false;
  if (!vmess_json_bool_first(top, {"tfo", "tcp-fast-open", "tcp_fast_open"}, &flag, &present)) return false;
  if (present) r->tcp_fast_open = flag;
  return true;
}

bool json_transport_ws(ProxyConfig *r, json_object *top) {
  std::string value;
  int presence = 0;
  json_object *c = nullptr;
  bool top_level = false;
  if (!vmess_json_container(top, "wsSettings", &c, &top_level)) return false;
  bool exists = false;
  json_object *headers = get(c, "headers", &exists);
  if (exists) {
    if (!headers) {
      r->ws->headers.value.clear();
      r->ws->headers.state = proxy_field_state::absent;
    } else if (json_object_get_type(headers) == json_type_object) {
      r->ws->headers.value = xhttp_json_compact(headers);
      r->ws->headers.state = proxy_field_state::set;
    } else {
      return false;
    }
  }
  if (!vmess_json_string(c, "path", &value, &presence)) return false;
  set_text(&r->ws->path, value, presence);
  if (!vmess_json_string(c, "host", &value, &presence)) return false;
  if (presence == 0 && headers && json_object_get_type(headers) == json_type_object) {
    if (!vmess_json_string_first(headers, {"Host", "host"}, &value, &presence)) return false;
  }
  set_text(&r->ws->host, value, presence);
  int32_t n = 0;
  if (!vmess_json_int_first(c, {"maxEarlyData", "max_early_data"}, &n, &presence)) return false;
  if (presence) {
    r->ws->max_early_data.value = presence == 2 ? n : 0;
    r->ws->max_early_data.state = proxy_presence_state(presence);
  }
  if (!vmess_json_string_first(c, {"earlyDataHeaderName", "early_data_header_name"}, &value, &presence))
    return false;
  set_text(&r->ws->early_data_header, value, presence);
  bool flag = false, present = false;
  if (!vmess_json_bool_first(c, {"acceptProxyProtocol", "accept_proxy_protocol"}, &flag, &present)) return false;
  if (present) {
    r->ws->accept_proxy_protocol.value = flag;
    r->ws->accept_proxy_protocol.state = proxy_field_state::set;
  }
  if (!vmess_json_int_first(c, {"heartbeatPeriod", "heartbeat_period"}, &n, &presence)) return false;
  if (presence) {
    r->ws->heartbeat_period.value = presence == 2 ? n : 0;
    r->ws->heartbeat_period.state = proxy_presence_state(presence);
  }
  return true;
}

bool json_transport_grpc(ProxyConfig *r, json_object *top) {
  std::string value;
  int presence = 0;
  json_object *c = nullptr;
  bool top_level = false;
  if (!vmess_json_container(top, "grpcSettings", &c, &top_level)) return false;
  if (!vmess_json_string_first(c, {"serviceName", "grpc-service-name", "grpc_service_name"}, &value, &presence))
    return false;
  if (presence == 0 && top_level) {
    if (!vmess_json_string_first(c, {"path", "host"}, &value, &presence)) return false;
  }
  set_text(&r->grpc->service_name, value, presence);
  if (!vmess_json_string(c, "authority", &value, &presence)) return false;
  set_text(&r->grpc->authority, value, presence);
  if (!vmess_json_string(c, "mode", &value, &presence)) return false;
  set_text(&r->grpc->mode, value, presence);
  bool exists = false;
  json_object *mm = get(c, "multiMode", &exists);
  if (!r->grpc->mode.present() && exists) {
    bool flag = false;
    if (mm && json_object_get_type(mm) == json_type_boolean) {
      r->grpc->mode.value = json_object_get_boolean(mm) ? "multi" : "gun";
      r->grpc->mode.state = proxy_field_state::set;
    } else if (json_is_plain_string(mm) && json_object_get_string_len(mm) == 0) {
      r->grpc->mode.state = proxy_field_state::empty;
    } else if (json_is_plain_string(mm) && proxy_bool_word(sv(mm), &flag)) {
      r->grpc->mode.value = flag ? "multi" : "gun";
      r->grpc->mode.state = proxy_field_state::set;
    } else {
      r->grpc->mode.state = proxy_field_state::invalid;
    }
  }
  json_object *idle = get(c, "idle_timeout", &exists);
  vmess_json_timeout(&r->grpc->idle_timeout, idle, exists);
  r->grpc->idle_timeout_seconds = 0;
  json_object *hc = get(c, "health_check_timeout", &exists);
  if (!exists) hc = get(c, "ping_timeout", &exists);
  vmess_json_timeout(&r->grpc->health_check_timeout, hc, exists);
  r->grpc->health_check_timeout_seconds = 0;
  json_object *pws = get(c, "permit_without_stream", &exists);
  r->grpc->permit_without_stream.value = false;
  r->grpc->permit_without_stream.state = proxy_field_state::absent;
  if (exists && pws) {
    bool flag = false;
    if (json_object_get_type(pws) == json_type_boolean) {
      r->grpc->permit_without_stream.value = json_object_get_boolean(pws);
      r->grpc->permit_without_stream.state = proxy_field_state::set;
    } else if (json_is_plain_string(pws) && json_object_get_string_len(pws) == 0) {
      r->grpc->permit_without_stream.state = proxy_field_state::empty;
    } else if (json_is_plain_string(pws) && proxy_bool_word(sv(pws), &flag)) {
      r->grpc->permit_without_stream.value = flag;
      r->grpc->permit_without_stream.state = proxy_field_state::set;
    } else {
      r->grpc->permit_without_stream.state = proxy_field_state::invalid;
    }
  }
  return true;
}

bool json_transport_http(ProxyConfig *r, json_object *top, bool h2) {
  std::string value;
  int presence = 0;
  json_object *c = nullptr;
  bool top_level = false;
  if (!vmess_json_container(top, "httpSettings", &c, &top_level)) return false;
  if (!vmess_json_string(c, "path", &value, &presence)) return false;
  set_text(h2 ? &r->h2->path : &r->http->path, value, presence);
  if (!vmess_json_string_or_list(c, "host", &value, &presence)) return false;
  set_text(h2 ? &r->h2->host : &r->http->host, value, presence);
  if (h2) return true;
  bool exists = false;
  json_object *m = get(c, "method", &exists);
  if (exists) {
    if (json_is_plain_string(m)) {
      std::string mv(sv(m));
      proxy_set_http_method(r, std::string_view(mv), mv.empty() ? 1 : 2, false);
    } else {
      proxy_set_http_method(r, std::nullopt, 3, false);
    }
  }
  json_object *h = get(c, "headers", &exists);
  vmess_json_headers(&r->http->headers, h, exists);
  return true;
}

bool json_transport_httpupgrade(ProxyConfig *r, json_object *top) {
  std::string value;
  int presence = 0;
  json_object *c = nullptr;
  bool top_level = false;
  if (!vmess_json_container(top, "httpupgradeSettings", &c, &top_level)) return false;
  if (!vmess_json_string(c, "path", &value, &presence)) return false;
  set_text(&r->httpupgrade->path, value, presence);
  if (!vmess_json_string(c, "host", &value, &presence)) return false;
  set_text(&r->httpupgrade->host, value, presence);
  bool exists = false;
  json_object *h = get(c, "headers", &exists);
  vmess_json_headers(&r->httpupgrade->headers, h, exists);
  return true;
}

bool json_transport_xhttp(ProxyConfig *r, json_object *top) {
  std::string value;
  int presence = 0;
  if (!vmess_json_string(top, "path", &value, &presence)) return false;
  set_text(&r->xhttp->path, value, presence);
  if (!vmess_json_string(top, "host", &value, &presence)) return false;
  set_text(&r->xhttp->host, value, presence);
  bool exists = false;
  json_object *mode = get(top, "mode", &exists);
  if (exists) {
    if (json_is_plain_string(mode)) {
      std::string mv(sv(mode));
      proxy_xhttp_word_normalize(&mv);
      proxy_set_xhttp_mode(r, std::string_view(mv), mv.empty() ? 1 : 2);
    } else {
      std::string text = xhttp_json_compact(mode);
      proxy_set_xhttp_mode(r, std::string_view(text), 3);
    }
  }
  if (!r->xhttp->mode.has_value()) {
    json_object *type = get(top, "type", &exists);
    if (exists && json_is_plain_string(type) && json_object_get_string_len(type) > 0) {
      std::string tv(sv(type));
      proxy_xhttp_word_normalize(&tv);
      if (xhttp_mode_normalize(tv) && tv == xhttp_mode_normalize(tv)) proxy_set_xhttp_mode(r, std::string_view(tv), 2);
    }
  }
  json_object *extra = get(top, "extra", &exists);
  if (!exists) {
    r->xhttp->extra.clear();
  } else {
    proxy_field_from_json_value(&r->xhttp->extra, extra);
  }
  if (!r->xhttp->extra.present() && r->xhttp->extra.value.empty() &&
      !vmess_json_collect_xhttp_extra(top, &r->xhttp->extra))
    return false;
  if (!r->xhttp->extra.value.empty() && !r->xhttp->extra.present()) r->xhttp->extra.state = proxy_field_state::set;
  proxy_extra_text_normalize(&r->xhttp->extra.value);
  return proxy_xhttp_extra_check(r) != 0;
}

bool json_transport_kcp(ProxyConfig *r, json_object *top) {
  std::string value;
  json_object *c = nullptr;
  bool top_level = false;
  if (!vmess_json_container(top, "kcpSettings", &c, &top_level)) return false;
  int state = 0;
  vmess_json_text_state(c, {"seed"}, &value, &state);
  if (state == 0 && top_level) vmess_json_text_state(c, {"path"}, &value, &state);
  proxy_set_kcp_seed(r, state == 3 ? std::nullopt : proxy_presence_text(value, state), state);
  if (top_level)
    vmess_json_text_state(c, {"type", "headerType"}, &value, &state);
  else
    vmess_json_text_state(c, {"headerType"}, &value, &state);
  proxy_set_kcp_header(r, state == 3 ? std::nullopt : proxy_presence_text(value, state), state);
  vmess_json_int_state(c, {"mtu"}, &r->kcp->mtu);
  vmess_json_int_state(c, {"tti"}, &r->kcp->tti);
  vmess_json_int_state(c, {"uplinkCapacity"}, &r->kcp->uplink_capacity);
  vmess_json_int_state(c, {"downlinkCapacity"}, &r->kcp->downlink_capacity);
  bool exists = false;
  json_object *cong = get(c, "congestion", &exists);
  r->kcp->congestion.clear();
  if (exists) {
    if (cong && json_object_get_type(cong) == json_type_boolean) {
      proxy_bool_state(&r->kcp->congestion,
                       std::string_view(json_object_get_boolean(cong) ? "true" : "false"), 2);
    } else if (json_is_plain_string(cong)) {
      std::string cv(sv(cong));
      proxy_bool_state(&r->kcp->congestion, std::string_view(cv), cv.empty() ? 1 : 2);
    } else {
      r->kcp->congestion.state = proxy_field_state::invalid;
    }
  }
  vmess_json_int_state(c, {"readBufferSize"}, &r->kcp->read_buffer_size);
  vmess_json_int_state(c, {"writeBufferSize"}, &r->kcp->write_buffer_size);
  json_object *fm = get(c, "fm", &exists);
  if (exists) {
    std::string text = json_is_plain_string(fm) ? std::string(sv(fm)) : xhttp_json_compact(fm);
    if (!proxy_config_set_finalmask(r, std::string_view(text), true, false, "KCP")) return false;
  }
  return true;
}

// Transport settings of the JSON shape, read by the transport the link names.
bool json_transport(ProxyConfig *r, json_object *top) {
  std::string_view t = r->transport.value;
  if (proxy_transport_is_tcp(r)) return json_transport_tcp(r, top);
  if (t == "ws") return json_transport_ws(r, top);
  if (t == "grpc") return json_transport_grpc(r, top);
  if (t == "http" || t == "h2") return json_transport_http(r, top, t == "h2");
  if (t == "httpupgrade") return json_transport_httpupgrade(r, top);
  if (t == "xhttp") return json_transport_xhttp(r, top);
  if (t == "kcp") return json_transport_kcp(r, top);
  return true;
}

// The JSON shape: 1 record, 0 fall back to the URL shape, -1 refuse.
int parse_json_shape(ProxyConfig *r, json_object *o) {
  std::string value;
  int presence = 0;
  if (!vmess_json_string(o, "ps", &value, &presence)) return 0;
  r->name = value;
  if (!vmess_json_string(o, "add", &value, &presence) || value.empty()) return 0;
  r->server = value;
  if (!vmess_json_string(o, "id", &value, &presence) || value.empty()) return 0;
  r->uuid = value;
  int32_t n = 0;
  if (!vmess_json_int(o, "port", &n, &presence)) return 0;
  r->port = presence == 2 ? n : 0;
  // A port outside 1..65535 can never be dialled.
  if (r->port < 1 || r->port > 65535) return 0;
  if (!vmess_json_int(o, "aid", &n, &presence)) return 0;
  r->alter_id = presence == 2 ? n : 0;

  if (!vmess_json_string(o, "net", &value, &presence)) return 0;
  proxy_set_transport(r, proxy_presence_text(value, presence));
  if (proxy_transport_is_tcp(r)) {
    if (!vmess_json_string(o, "type", &value, &presence)) return 0;
    if (presence == 2 && proxy_type_word_is_http_transport(value)) proxy_set_transport(r, std::string_view(value));
  }

  bool exists = false;
  json_object *tls = get(o, "tls", &exists);
  std::string security_word;
  bool security_is_word = false;
  if (!vmess_json_string(o, "security", &security_word, &presence)) return 0;
  int security_presence = presence;
  security_is_word = presence != 0 && proxy_security_word_known(security_word);
  if (exists) {
    if (json_is_plain_string(tls)) {
      proxy_set_security(r, sv(tls));
    } else if (tls && json_object_get_type(tls) == json_type_boolean) {
      proxy_set_security(r, std::string_view(json_object_get_boolean(tls) ? "tls" : "none"));
    } else {
      return 0;
    }
  } else if (security_is_word) {
    proxy_set_security(r, std::string_view(security_word));
  }
  if (!vmess_json_string(o, "scy", &value, &presence)) return 0;
  if (presence != 0) {
    proxy_config_set_field(r->cipher, proxy_presence_text(value, presence), true);
  } else if (security_presence != 0 && !security_is_word) {
    proxy_config_set_field(r->cipher, proxy_presence_text(security_word, security_presence), true);
  }

  if (!vmess_json_string(o, "packet_encoding", &value, &presence)) return 0;
  proxy_set_packet_encoding(r, proxy_presence_text(value, presence));
  if (!r->extra->packet_encoding.present()) {
    bool flag = false, present = false;
    if (!vmess_json_bool_first(o, {"xudp"}, &flag, &present)) return 0;
    if (present && flag) proxy_set_packet_encoding(r, std::string_view("xudp"));
  }
  if (!vmess_json_string(o, "fp", &value, &presence)) return 0;
  proxy_set_fingerprint(r, proxy_presence_text(value, presence));
  if (!vmess_json_string_first(o, {"pbk", "publicKey"}, &value, &presence)) return 0;
  set_text(&r->reality->public_key, value, presence);
  if (!vmess_json_string_first(o, {"sid", "shortId"}, &value, &presence)) return 0;
  set_text(&r->reality->short_id, value, presence);
  if (!vmess_json_string_first(o, {"spx", "spiderX"}, &value, &presence)) return 0;
  set_text(&r->reality->spider_x, value, presence);
  if (!vmess_json_string(o, "pqv", &value, &presence)) return 0;
  set_text(&r->reality->pqv, value, presence);
  if (!vmess_json_string_first(o, {"sni", "peer"}, &value, &presence)) return 0;
  proxy_set_optional_text(&r->sni, proxy_presence_text(value, presence));
  if (!vmess_json_string_or_list(o, "alpn", &value, &presence)) return 0;
  proxy_set_optional_text(&r->tls->alpn, proxy_presence_text(value, presence));
  bool flag = false, present = false;
  if (!vmess_json_bool_first(o, {"insecure", "skip-cert-verify", "allowInsecure", "allow_insecure"}, &flag, &present))
    return 0;
  if (present) r->insecure = flag;

  if (!json_transport(r, o)) {
    proxy_transport_parse_warn(r, "JSON");
    return 0;
  }
  if (!proxy_finalize_link_record(r)) return -1;
  return 1;
}

// ---- URL shape -----------------------------------------------------------------

bool parse_url_shape(ProxyConfig *r, std::string_view link) {
  proxy_url_parts parts;
  if (!proxy_url_split(link, &parts)) return false;
  if (parts.has_port && parts.port <= 0) return false;
  r->port = parts.has_port ? parts.port : 0;
  if (parts.has_fragment) {
    std::optional<std::string> name = proxy_percent_decode_strict(parts.fragment);
    if (name) r->name = std::move(*name);
  }
  std::optional<std::string> uuid;
  if (parts.has_userinfo) uuid = proxy_percent_decode_strict(parts.userinfo);
  if (!uuid || uuid->empty()) return false;
  r->uuid = std::move(*uuid);
  r->server.assign(parts.host);

  std::string value;
  int presence = 0;
  auto text = [&]() { return proxy_presence_text(value, presence); };
  if (!proxy_url_query_first(&parts, {"security", "tls"}, &value, &presence)) return false;
  proxy_set_security(r, text());
  if (!proxy_url_query_first(&parts, {"net", "type"}, &value, &presence)) return false;
  proxy_set_transport(r, text());
  if (proxy_transport_is_tcp(r)) {
    if (!proxy_url_query_get(&parts, "type", false, &value, &presence)) return false;
    if (presence == 2 && proxy_type_word_is_http_transport(value)) proxy_set_transport(r, std::string_view(value));
  }
  if (!proxy_url_query_get(&parts, "encryption", false, &value, &presence)) return false;
  proxy_config_set_field(r->cipher, text(), true);
  if (!proxy_url_query_get(&parts, "packet_encoding", false, &value, &presence)) return false;
  proxy_set_packet_encoding(r, text());
  if (!r->extra->packet_encoding.present()) {
    bool flag = false, present = false;
    if (!proxy_url_query_bool_first(&parts, {"xudp"}, &flag, &present)) return false;
    if (present && flag) proxy_set_packet_encoding(r, std::string_view("xudp"));
  }
  for (const char *name : {"aid", "alterId"}) {
    int32_t aid = 0;
    proxy_field_state state = proxy_field_state::absent;
    if (!proxy_url_query_int(&parts, name, &aid, &state)) return false;
    if (state == proxy_field_state::absent) continue;
    r->alter_id = state == proxy_field_state::set ? aid : 0;
    break;
  }
  if (!proxy_url_query_first(&parts, {"sni", "peer"}, &value, &presence)) return false;
  proxy_set_optional_text(&r->sni, text());
  if (!proxy_url_query_get(&parts, "alpn", false, &value, &presence)) return false;
  proxy_set_optional_text(&r->tls->alpn, text());
  if (!proxy_url_query_get(&parts, "fp", false, &value, &presence)) return false;
  proxy_set_fingerprint(r, text());
  if (!proxy_url_query_get(&parts, "pbk", false, &value, &presence)) return false;
  set_text(&r->reality->public_key, value, presence);
  if (!proxy_url_query_get(&parts, "sid", false, &value, &presence)) return false;
  set_text(&r->reality->short_id, value, presence);
  if (!proxy_url_query_get(&parts, "spx", false, &value, &presence)) return false;
  set_text(&r->reality->spider_x, value, presence);
  if (!proxy_url_query_get(&parts, "pqv", false, &value, &presence)) return false;
  set_text(&r->reality->pqv, value, presence);
  bool flag = false, present = false;
  if (!proxy_url_query_bool_first(&parts, {"insecure", "skip-cert-verify", "allowInsecure", "allow_insecure"}, &flag,
                                  &present))
    return false;
  if (present) r->insecure = flag;
  if (!proxy_read_transport_query(r, &parts)) return false;
  return proxy_finalize_link_record(r) != 0;
}

}  // namespace

ProxyConfigPtr proxy_parse_vmess_url(std::string_view link) {
  if (!link.starts_with("vmess://")) return nullptr;
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = PROXY_TYPE_VMESS;
  json_ptr json = vmess_json_body(link);
  if (json) {
    int shape = parse_json_shape(r.get(), json.get());
    if (shape > 0) return r;
    if (shape < 0) {
      proxy_parser_warn("VMess", "failed to finalize parsed surfaces");
      return nullptr;
    }
    // The URL shape starts over: nothing of the abandoned JSON reading stays.
    r = proxy_config_new();
    if (!r) return nullptr;
    r->type = PROXY_TYPE_VMESS;
  }
  if (parse_url_shape(r.get(), link)) return r;
  proxy_parser_warn("VMess", "failed to parse URL or typed JSON surface");
  return nullptr;
}
