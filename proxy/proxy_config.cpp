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

// Before the finaliser has run, a state is derived from the value: a
// non-empty text, a positive number or a true flag counts as set.
bool value_given(const std::string &value) { return !value.empty(); }
bool value_given(int32_t value) { return value > 0; }
bool value_given(bool value) { return value; }

template <class T>
proxy_field_state derived_state(const ProxyConfig *r, const proxy_field<T> &field) {
  if (r->states_final) return field.state;
  return value_given(field.value) ? proxy_field_state::set : proxy_field_state::absent;
}

// The stored state when given, else derived from the value.
template <class T>
proxy_field_state sticky_state(const ProxyConfig *r, const proxy_field<T> &field) {
  if (field.present()) return field.state;
  return derived_state(r, field);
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
  return std::make_unique<ProxyConfig>(*record);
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

int proxy_config_set_field(proxy_field<std::string> &field, std::optional<std::string_view> text, bool lower) {
  if (!text) {
    field.clear();
    return 1;
  }
  if (text->empty()) {
    field = {std::string(), proxy_field_state::empty};
    return 1;
  }
  field.set(std::string(*text));
  if (lower) ascii_lower(field.value);
  return 1;
}

void proxy_config_clear_finalmask(ProxyConfig *record) {
  if (!record) return;
  record->extra->finalmask.clear();
}

int proxy_config_sni_from_server(ProxyConfig *record) {
  if (!record || record->server.empty()) return 0;
  record->sni = record->server;
  return 1;
}

// ---- accessors -------------------------------------------------------------

proxy_field_state proxy_config_security_state(const ProxyConfig *r) { return r ? derived_state(r, r->security) : proxy_field_state::absent; }
proxy_field_state proxy_config_transport_state(const ProxyConfig *r) { return r ? derived_state(r, r->transport) : proxy_field_state::absent; }
proxy_field_state proxy_config_cipher_state(const ProxyConfig *r) { return r ? derived_state(r, r->cipher) : proxy_field_state::absent; }
proxy_field_state proxy_config_flow_state(const ProxyConfig *r) { return r ? derived_state(r, r->extra->flow) : proxy_field_state::absent; }
proxy_field_state proxy_config_fingerprint_state(const ProxyConfig *r) { return r ? derived_state(r, r->tls->fingerprint) : proxy_field_state::absent; }
proxy_field_state proxy_config_reality_public_key_state(const ProxyConfig *r) { return r ? derived_state(r, r->reality->public_key) : proxy_field_state::absent; }
proxy_field_state proxy_config_reality_short_id_state(const ProxyConfig *r) { return r ? derived_state(r, r->reality->short_id) : proxy_field_state::absent; }
proxy_field_state proxy_config_reality_spider_x_state(const ProxyConfig *r) { return r ? derived_state(r, r->reality->spider_x) : proxy_field_state::absent; }
proxy_field_state proxy_config_vless_encryption_state(const ProxyConfig *r) { return r ? derived_state(r, r->extra->vless_encryption) : proxy_field_state::absent; }
proxy_field_state proxy_config_reality_pqv_state(const ProxyConfig *r) { return r ? derived_state(r, r->reality->pqv) : proxy_field_state::absent; }
proxy_field_state proxy_config_ws_early_data_header_state(const ProxyConfig *r) { return r ? derived_state(r, r->ws->early_data_header) : proxy_field_state::absent; }
proxy_field_state proxy_config_kcp_header_state(const ProxyConfig *r) { return r ? derived_state(r, r->kcp->header) : proxy_field_state::absent; }
proxy_field_state proxy_config_packet_encoding_state(const ProxyConfig *r) { return r ? derived_state(r, r->extra->packet_encoding) : proxy_field_state::absent; }
proxy_field_state proxy_config_finalmask_state(const ProxyConfig *r) { return r ? derived_state(r, r->extra->finalmask) : proxy_field_state::absent; }
proxy_field_state proxy_config_xhttp_mode_state(const ProxyConfig *r) { return r ? sticky_state(r, r->xhttp->mode) : proxy_field_state::absent; }
proxy_field_state proxy_config_xhttp_extra_state(const ProxyConfig *r) { return r ? sticky_state(r, r->xhttp->extra) : proxy_field_state::absent; }
proxy_field_state proxy_config_ws_max_early_data_state(const ProxyConfig *r) { return r ? derived_state(r, r->ws->max_early_data) : proxy_field_state::absent; }
proxy_field_state proxy_config_ws_heartbeat_period_state(const ProxyConfig *r) { return r ? derived_state(r, r->ws->heartbeat_period) : proxy_field_state::absent; }
proxy_field_state proxy_config_kcp_mtu_state(const ProxyConfig *r) { return r ? derived_state(r, r->kcp->mtu) : proxy_field_state::absent; }
proxy_field_state proxy_config_kcp_tti_state(const ProxyConfig *r) { return r ? derived_state(r, r->kcp->tti) : proxy_field_state::absent; }
proxy_field_state proxy_config_kcp_read_buffer_size_state(const ProxyConfig *r) { return r ? derived_state(r, r->kcp->read_buffer_size) : proxy_field_state::absent; }
proxy_field_state proxy_config_kcp_write_buffer_size_state(const ProxyConfig *r) { return r ? derived_state(r, r->kcp->write_buffer_size) : proxy_field_state::absent; }
proxy_field_state proxy_config_up_mbps_state(const ProxyConfig *r) { return r ? sticky_state(r, r->hysteria->up_mbps) : proxy_field_state::absent; }
proxy_field_state proxy_config_down_mbps_state(const ProxyConfig *r) { return r ? sticky_state(r, r->hysteria->down_mbps) : proxy_field_state::absent; }
proxy_field_state proxy_config_kcp_uplink_capacity_state(const ProxyConfig *r) { return r ? sticky_state(r, r->kcp->uplink_capacity) : proxy_field_state::absent; }
proxy_field_state proxy_config_kcp_downlink_capacity_state(const ProxyConfig *r) { return r ? sticky_state(r, r->kcp->downlink_capacity) : proxy_field_state::absent; }
proxy_field_state proxy_config_ws_accept_proxy_protocol_state(const ProxyConfig *r) { return r ? derived_state(r, r->ws->accept_proxy_protocol) : proxy_field_state::absent; }
proxy_field_state proxy_config_kcp_congestion_state(const ProxyConfig *r) { return r ? derived_state(r, r->kcp->congestion) : proxy_field_state::absent; }

proxy_toggle proxy_config_utls_state(const ProxyConfig *r) {
  if (!r) return proxy_toggle::unset;
  if (r->states_final) return r->utls_state;
  return r->utls_enabled ? proxy_toggle::on : proxy_toggle::unset;
}

proxy_toggle proxy_config_ech_state(const ProxyConfig *r) {
  if (!r) return proxy_toggle::unset;
  if (r->states_final) return r->tls->ech_state;
  return (!r->tls->ech_config.empty() || !r->tls->ech_query_server_name.empty()) ? proxy_toggle::on
                                                                                  : proxy_toggle::unset;
}

proxy_field_state proxy_config_grpc_extended_state(const ProxyConfig *r) {
  if (!r) return proxy_field_state::absent;
  const ProxyGrpcOptions &g = *r->grpc;
  if (r->states_final || g.extended_state == proxy_field_state::invalid) return g.extended_state;
  if (g.mode.is_invalid() || g.authority.is_invalid() || g.idle_timeout.is_invalid() ||
      g.health_check_timeout.is_invalid() || g.permit_without_stream.is_invalid())
    return proxy_field_state::invalid;
  if (g.extended_state == proxy_field_state::empty || g.extended_state == proxy_field_state::set)
    return g.extended_state;
  if (g.authority.present() || g.mode.present()) return proxy_field_state::empty;
  if (g.idle_timeout.present() || g.health_check_timeout.present() || g.permit_without_stream.present() ||
      !g.mode.value.empty() || !g.authority.value.empty() || !g.idle_timeout.value.empty() ||
      !g.health_check_timeout.value.empty() || g.idle_timeout_seconds > 0)
    return proxy_field_state::empty;
  if (g.health_check_timeout_seconds > 0) return proxy_field_state::empty;
  return g.permit_without_stream.value ? proxy_field_state::empty : proxy_field_state::absent;
}

// ---- derived views ---------------------------------------------------------

const char *proxy_config_security(const ProxyConfig *r) {
  if (!r) return nullptr;
  proxy_field_state st = proxy_config_security_state(r);
  if (st == proxy_field_state::empty) return "none";
  if ((st == proxy_field_state::set || st == proxy_field_state::invalid) && !r->security.value.empty())
    return r->security.value.c_str();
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
      return proxy_config_security_state(r) == proxy_field_state::absent ? "tls" : s;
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
  proxy_field_state st = proxy_config_flow_state(r);
  if ((st == proxy_field_state::set || st == proxy_field_state::invalid) && !r->extra->flow.value.empty())
    return r->extra->flow.value.c_str();
  return nullptr;
}

int proxy_config_utls_specified(const ProxyConfig *r) {
  proxy_toggle st = proxy_config_utls_state(r);
  return st == proxy_toggle::on || st == proxy_toggle::off;
}

int proxy_config_has_fingerprint(const ProxyConfig *r) {
  return r && proxy_config_fingerprint_state(r) == proxy_field_state::set && !r->tls->fingerprint.value.empty();
}

int proxy_config_utls_enabled_without_fingerprint(const ProxyConfig *r) {
  return r && proxy_config_fingerprint_state(r) == proxy_field_state::absent &&
         proxy_config_utls_state(r) == proxy_toggle::on && r->tls->fingerprint.value.empty() && r->utls_enabled;
}

int proxy_config_kcp_has_invalid_field(const ProxyConfig *r) {
  if (!r) return 0;
  return r->kcp->seed.is_invalid() ||
         proxy_config_kcp_header_state(r) == proxy_field_state::invalid ||
         proxy_config_kcp_mtu_state(r) == proxy_field_state::invalid ||
         proxy_config_kcp_tti_state(r) == proxy_field_state::invalid ||
         proxy_config_kcp_uplink_capacity_state(r) == proxy_field_state::invalid ||
         proxy_config_kcp_downlink_capacity_state(r) == proxy_field_state::invalid ||
         proxy_config_kcp_congestion_state(r) == proxy_field_state::invalid ||
         proxy_config_kcp_read_buffer_size_state(r) == proxy_field_state::invalid ||
         proxy_config_kcp_write_buffer_size_state(r) == proxy_field_state::invalid;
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
