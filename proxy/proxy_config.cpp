// The proxy record: life cycle, type names, the state setter and accessors,
// derived views and the shared numeric and endpoint checks.
#include "proxy/proxy_config.h"

#include "core/logger.h"
#include "core/validators.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <new>

namespace {

const char *const kTypeNames[] = {
    "unknown", "socks",  "socks4",    "socks4a", "socks5", "http",  "https",
    "shadowsocks", "vless", "vmess", "trojan", "hysteria", "hysteria2", "tuic",
    "anytls", "mieru", "naive", "snell", "sudoku",
};

proxy_field_state_t text_state(const ProxyConfig *r, const std::string &text,
                               proxy_field_state_t stored) {
  if (!r) return 0;
  if (r->states_final) return stored;
  return text.empty() ? PROXY_FIELD_ABSENT : PROXY_FIELD_SET;
}

// Stored state when given, else derived from the text.
proxy_field_state_t sticky_text_state(const ProxyConfig *r, const std::string &text,
                                      proxy_field_state_t stored) {
  if (!r) return 0;
  if (r->states_final || stored != 0) return stored;
  return text.empty() ? PROXY_FIELD_ABSENT : PROXY_FIELD_SET;
}

proxy_field_state_t int_state(const ProxyConfig *r, int32_t value, proxy_field_state_t stored) {
  if (!r) return 0;
  if (r->states_final) return stored;
  return value > 0 ? PROXY_FIELD_SET : PROXY_FIELD_ABSENT;
}

proxy_field_state_t sticky_int_state(const ProxyConfig *r, int32_t value,
                                     proxy_field_state_t stored) {
  if (!r) return 0;
  if (r->states_final || stored != 0) return stored;
  return value > 0 ? PROXY_FIELD_SET : PROXY_FIELD_ABSENT;
}

proxy_field_state_t flag_state(const ProxyConfig *r, bool flag, proxy_field_state_t stored) {
  if (!r) return 0;
  if (r->states_final) return stored;
  return flag ? PROXY_FIELD_SET : PROXY_FIELD_ABSENT;
}

void ascii_lower(std::string &s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

ProxyConfigPtr proxy_config_new() {
  ProxyConfigPtr record(new (std::nothrow) ProxyConfig());
  if (!record) logger_log(LOG_LEVEL_ERR, "proxy_parser", "Failed to allocate ProxyConfig");
  return record;
}

void proxy_config_free(ProxyConfig *record) { delete record; }

ProxyConfigPtr proxy_config_clone(const ProxyConfig *record) {
  if (!record) return nullptr;
  try {
    return ProxyConfigPtr(new ProxyConfig(*record));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void proxy_config_release(ProxyConfigPtr *record) {
  if (record) record->reset();
}

void proxy_config_drop_empty_groups(ProxyConfig *r) {
  if (!r) return;
  r->ws.drop_if_default();
  r->http.drop_if_default();
  r->h2.drop_if_default();
  r->httpupgrade.drop_if_default();
  r->grpc.drop_if_default();
  r->xhttp.drop_if_default();
  r->kcp.drop_if_default();
  r->tls.drop_if_default();
  r->reality.drop_if_default();
  r->hysteria.drop_if_default();
  r->protocol.drop_if_default();
  r->extra.drop_if_default();
  r->subscription.drop_if_default();
}

const char *proxy_type_name(proxy_type_t type) {
  if (type >= 1 && type <= PROXY_TYPE_SUDOKU) return kTypeNames[type];
  return "unknown";
}

int proxy_config_set_field(std::string &field, proxy_field_state_t &state,
                           std::optional<std::string_view> text, bool lower) {
  if (!text) {
    field.clear();
    state = PROXY_FIELD_ABSENT;
    return 1;
  }
  if (text->empty()) {
    field.clear();
    state = PROXY_FIELD_EMPTY;
    return 1;
  }
  field.assign(text->data(), text->size());
  if (lower) ascii_lower(field);
  state = PROXY_FIELD_SET;
  return 1;
}

void proxy_config_clear_finalmask(ProxyConfig *record) {
  if (!record) return;
  record->extra->finalmask.clear();
  record->extra->finalmask_state = PROXY_FIELD_ABSENT;
}

int proxy_config_sni_from_server(ProxyConfig *record) {
  if (!record || record->server.empty()) return 0;
  record->sni = record->server;
  return 1;
}

// ---- accessors -------------------------------------------------------------

proxy_field_state_t proxy_config_states_final(const ProxyConfig *r) { return r && r->states_final ? 1 : 0; }
proxy_field_state_t proxy_config_security_state(const ProxyConfig *r) { return r ? text_state(r, r->security, r->security_state) : 0; }
proxy_field_state_t proxy_config_transport_state(const ProxyConfig *r) { return r ? text_state(r, r->transport, r->transport_state) : 0; }
proxy_field_state_t proxy_config_cipher_state(const ProxyConfig *r) { return r ? text_state(r, r->cipher, r->cipher_state) : 0; }
proxy_field_state_t proxy_config_flow_state(const ProxyConfig *r) { return r ? text_state(r, r->extra->flow, r->extra->flow_state) : 0; }
proxy_field_state_t proxy_config_fingerprint_state(const ProxyConfig *r) { return r ? text_state(r, r->tls->fingerprint, r->tls->fingerprint_state) : 0; }
proxy_field_state_t proxy_config_reality_public_key_state(const ProxyConfig *r) { return r ? text_state(r, r->reality->public_key, r->reality->public_key_state) : 0; }
proxy_field_state_t proxy_config_reality_short_id_state(const ProxyConfig *r) { return r ? text_state(r, r->reality->short_id, r->reality->short_id_state) : 0; }
proxy_field_state_t proxy_config_reality_spider_x_state(const ProxyConfig *r) { return r ? text_state(r, r->reality->spider_x, r->reality->spider_x_state) : 0; }
proxy_field_state_t proxy_config_vless_encryption_state(const ProxyConfig *r) { return r ? text_state(r, r->extra->vless_encryption, r->extra->vless_encryption_state) : 0; }
proxy_field_state_t proxy_config_reality_pqv_state(const ProxyConfig *r) { return r ? text_state(r, r->reality->pqv, r->reality->pqv_state) : 0; }
proxy_field_state_t proxy_config_ws_early_data_header_state(const ProxyConfig *r) { return r ? text_state(r, r->ws->early_data_header, r->ws->early_data_header_state) : 0; }
proxy_field_state_t proxy_config_kcp_header_state(const ProxyConfig *r) { return r ? text_state(r, r->kcp->header, r->kcp->header_state) : 0; }
proxy_field_state_t proxy_config_packet_encoding_state(const ProxyConfig *r) { return r ? text_state(r, r->extra->packet_encoding, r->extra->packet_encoding_state) : 0; }
proxy_field_state_t proxy_config_finalmask_state(const ProxyConfig *r) { return r ? text_state(r, r->extra->finalmask, r->extra->finalmask_state) : 0; }
proxy_field_state_t proxy_config_xhttp_mode_state(const ProxyConfig *r) { return r ? sticky_text_state(r, r->xhttp->mode, r->xhttp->mode_state) : 0; }
proxy_field_state_t proxy_config_xhttp_extra_state(const ProxyConfig *r) { return r ? sticky_text_state(r, r->xhttp->extra, r->xhttp->extra_state) : 0; }
proxy_field_state_t proxy_config_ws_max_early_data_state(const ProxyConfig *r) { return r ? int_state(r, r->ws->max_early_data, r->ws->max_early_data_state) : 0; }
proxy_field_state_t proxy_config_ws_heartbeat_period_state(const ProxyConfig *r) { return r ? int_state(r, r->ws->heartbeat_period, r->ws->heartbeat_period_state) : 0; }
proxy_field_state_t proxy_config_kcp_mtu_state(const ProxyConfig *r) { return r ? int_state(r, r->kcp->mtu, r->kcp->mtu_state) : 0; }
proxy_field_state_t proxy_config_kcp_tti_state(const ProxyConfig *r) { return r ? int_state(r, r->kcp->tti, r->kcp->tti_state) : 0; }
proxy_field_state_t proxy_config_kcp_read_buffer_size_state(const ProxyConfig *r) { return r ? int_state(r, r->kcp->read_buffer_size, r->kcp->read_buffer_size_state) : 0; }
proxy_field_state_t proxy_config_kcp_write_buffer_size_state(const ProxyConfig *r) { return r ? int_state(r, r->kcp->write_buffer_size, r->kcp->write_buffer_size_state) : 0; }
proxy_field_state_t proxy_config_up_mbps_state(const ProxyConfig *r) { return r ? sticky_int_state(r, r->hysteria->up_mbps, r->hysteria->up_mbps_state) : 0; }
proxy_field_state_t proxy_config_down_mbps_state(const ProxyConfig *r) { return r ? sticky_int_state(r, r->hysteria->down_mbps, r->hysteria->down_mbps_state) : 0; }
proxy_field_state_t proxy_config_kcp_uplink_capacity_state(const ProxyConfig *r) { return r ? sticky_int_state(r, r->kcp->uplink_capacity, r->kcp->uplink_capacity_state) : 0; }
proxy_field_state_t proxy_config_kcp_downlink_capacity_state(const ProxyConfig *r) { return r ? sticky_int_state(r, r->kcp->downlink_capacity, r->kcp->downlink_capacity_state) : 0; }
proxy_field_state_t proxy_config_ws_accept_proxy_protocol_state(const ProxyConfig *r) { return r ? flag_state(r, r->ws->accept_proxy_protocol, r->ws->accept_proxy_protocol_state) : 0; }
proxy_field_state_t proxy_config_kcp_congestion_state(const ProxyConfig *r) { return r ? flag_state(r, r->kcp->congestion, r->kcp->congestion_state) : 0; }

proxy_field_state_t proxy_config_utls_state(const ProxyConfig *r) {
  if (!r) return 0;
  if (r->states_final) return r->utls_state;
  return r->utls_enabled ? 1 : 0;
}

proxy_field_state_t proxy_config_ech_state(const ProxyConfig *r) {
  if (!r) return 0;
  if (r->states_final) return r->tls->ech_state;
  return (!r->tls->ech_config.empty() || !r->tls->ech_query_server_name.empty()) ? 1 : 0;
}

proxy_field_state_t proxy_config_grpc_extended_state(const ProxyConfig *r) {
  if (!r) return 0;
  if (r->states_final || r->grpc->extended_state == PROXY_FIELD_INVALID) return r->grpc->extended_state;
  if (r->grpc->mode_state == PROXY_FIELD_INVALID || r->grpc->authority_state == PROXY_FIELD_INVALID ||
      r->grpc->idle_timeout_state == PROXY_FIELD_INVALID ||
      r->grpc->health_check_timeout_state == PROXY_FIELD_INVALID ||
      r->grpc->permit_without_stream_state == PROXY_FIELD_INVALID)
    return PROXY_FIELD_INVALID;
  if (r->grpc->extended_state == 1 || r->grpc->extended_state == 2) return r->grpc->extended_state;
  if (r->grpc->authority_state != 0 || r->grpc->mode_state != 0) return 1;
  if (r->grpc->idle_timeout_state != 0 || r->grpc->health_check_timeout_state != 0 ||
      r->grpc->permit_without_stream_state != 0 || !r->grpc->mode.empty() ||
      !r->grpc->authority.empty() || !r->grpc->idle_timeout.empty() ||
      !r->grpc->health_check_timeout.empty() || r->grpc->idle_timeout_seconds > 0)
    return 1;
  if (r->grpc->health_check_timeout_seconds > 0) return 1;
  return r->grpc->permit_without_stream ? 1 : 0;
}

// ---- derived views ---------------------------------------------------------

const char *proxy_config_security(const ProxyConfig *r) {
  if (!r) return nullptr;
  proxy_field_state_t st = proxy_config_security_state(r);
  if (st == PROXY_FIELD_EMPTY) return "none";
  if ((st == PROXY_FIELD_SET || st == PROXY_FIELD_INVALID) && !r->security.empty())
    return r->security.c_str();
  return nullptr;
}

const char *proxy_config_effective_security(const ProxyConfig *r) {
  if (!r) return nullptr;
  const char *s = proxy_config_security(r);
  bool has = s && *s;
  switch (r->type) {
    case PROXY_TYPE_HTTPS:
      return has ? s : "tls";
    case PROXY_TYPE_TROJAN:
      return proxy_config_security_state(r) == PROXY_FIELD_ABSENT ? "tls" : s;
    case PROXY_TYPE_HYSTERIA:
    case PROXY_TYPE_ANYTLS:
      return (!has || std::string_view(s) == "none") ? "tls" : s;
    case PROXY_TYPE_SNELL:
    case PROXY_TYPE_SUDOKU:
      return has ? s : "none";
    default:
      return s;
  }
}

const char *proxy_config_flow(const ProxyConfig *r) {
  if (!r) return nullptr;
  proxy_field_state_t st = proxy_config_flow_state(r);
  if ((st == PROXY_FIELD_SET || st == PROXY_FIELD_INVALID) && !r->extra->flow.empty()) return r->extra->flow.c_str();
  return nullptr;
}

int proxy_config_utls_specified(const ProxyConfig *r) {
  proxy_field_state_t st = proxy_config_utls_state(r);
  return st == 1 || st == 2;
}

int proxy_config_has_fingerprint(const ProxyConfig *r) {
  return r && proxy_config_fingerprint_state(r) == PROXY_FIELD_SET && !r->tls->fingerprint.empty();
}

int proxy_config_utls_enabled_without_fingerprint(const ProxyConfig *r) {
  return r && proxy_config_fingerprint_state(r) == PROXY_FIELD_ABSENT &&
         proxy_config_utls_state(r) == 1 && r->tls->fingerprint.empty() && r->utls_enabled;
}

int proxy_config_kcp_has_invalid_field(const ProxyConfig *r) {
  if (!r) return 0;
  return r->kcp->seed_state == PROXY_FIELD_INVALID ||
         proxy_config_kcp_header_state(r) == PROXY_FIELD_INVALID ||
         proxy_config_kcp_mtu_state(r) == PROXY_FIELD_INVALID ||
         proxy_config_kcp_tti_state(r) == PROXY_FIELD_INVALID ||
         proxy_config_kcp_uplink_capacity_state(r) == PROXY_FIELD_INVALID ||
         proxy_config_kcp_downlink_capacity_state(r) == PROXY_FIELD_INVALID ||
         proxy_config_kcp_congestion_state(r) == PROXY_FIELD_INVALID ||
         proxy_config_kcp_read_buffer_size_state(r) == PROXY_FIELD_INVALID ||
         proxy_config_kcp_write_buffer_size_state(r) == PROXY_FIELD_INVALID;
}

int proxy_config_effective_port(const ProxyConfig *r) {
  if (!r) return 0;
  if (r->port >= 1 && r->port <= 65535) return r->port;
  if (r->type != PROXY_TYPE_MIERU || r->protocol->mieru_port_ranges.empty()) return 0;
  const std::string &list = r->protocol->mieru_port_ranges;
  size_t i = 0;
  int64_t value = 0;
  while (i < list.size() && list[i] >= '0' && list[i] <= '9') {
    value = value * 10 + (list[i] - '0');
    if (value > 65535) return 0;
    ++i;
  }
  if (i == 0 || value < 1) return 0;
  while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n' ||
                             list[i] == '\r' || list[i] == '\v' || list[i] == '\f'))
    ++i;
  if (i == list.size() || list[i] == '-' || list[i] == ',') return static_cast<int>(value);
  return 0;
}

int proxy_config_has_usable_port(const ProxyConfig *r) { return proxy_config_effective_port(r) > 0; }

// ---- shared checks ---------------------------------------------------------

int proxy_parse_decimal(std::string_view text, bool allow_zero, int32_t *out) {
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > 2147483647) return 0;
  }
  if (value == 0 && !allow_zero) return 0;
  if (out) *out = static_cast<int32_t>(value);
  return 1;
}

static int json_int_bounded(json_object *value, bool allow_zero, int32_t *out) {
  if (!value) return 0;
  switch (json_object_get_type(value)) {
    case json_type_int: {
      int64_t v = json_object_get_int64(value);
      // json-c keeps values above INT64_MAX as unsigned; those never fit.
      if (json_object_get_uint64(value) > static_cast<uint64_t>(INT64_MAX)) return 0;
      if (v > 2147483647 || v < (allow_zero ? 0 : 1)) return 0;
      if (out) *out = static_cast<int32_t>(v);
      return 1;
    }
    case json_type_double: {
      double d = json_object_get_double(value);
      if (!std::isfinite(d) || d != std::floor(d)) return 0;
      if (d < (allow_zero ? 0.0 : 1.0) || d > 2147483647.0) return 0;
      if (out) *out = static_cast<int32_t>(d);
      return 1;
    }
    case json_type_string:
      return proxy_parse_decimal(std::string_view(json_object_get_string(value),
                                                  static_cast<size_t>(json_object_get_string_len(value))),
                                 allow_zero, out);
    default:
      return 0;
  }
}

int proxy_json_positive_int(json_object *value, int32_t *out) { return json_int_bounded(value, false, out); }
int proxy_json_nonnegative_int(json_object *value, int32_t *out) { return json_int_bounded(value, true, out); }

int proxy_port_text_valid(std::string_view text) {
  int32_t v = 0;
  return proxy_parse_decimal(text, false, &v) && v < 65536;
}

int proxy_endpoint_text_valid(const char *text) {
  if (!text || !*text) return 0;
  std::string_view t(text);
  for (char ch : t) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ',' || c < '!' || c == 0x7F) return 0;
  }
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos || close == 1) return 0;
    if (close + 1 >= t.size() || t[close + 1] != ':') return 0;
    return proxy_port_text_valid(t.substr(close + 2));
  }
  size_t colons = 0;
  for (char c : t)
    if (c == ':') ++colons;
  if (colons >= 2) {
    // The whole text must be an IPv6 address.
    return is_valid_ipv6(t) ? 1 : 0;
  }
  if (colons == 1) {
    size_t colon = t.find(':');
    if (colon == 0) return 0;
    return proxy_port_text_valid(t.substr(colon + 1));
  }
  return 1;
}
