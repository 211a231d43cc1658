#include "selftest/fixture_record_fields.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using setter = bool (*)(ProxyConfig &, const char *);

bool parse_int(const char *text, int32_t *out) {
  char *end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

bool parse_flag(const char *text, bool *out) {
  if (strcmp(text, "1") != 0 && strcmp(text, "0") != 0) return false;
  *out = text[0] == '1';
  return true;
}

bool parse_type(const char *text, proxy_type_t *out) {
  for (proxy_type_t type = PROXY_TYPE_SOCKS; type <= PROXY_TYPE_SUDOKU; ++type) {
    if (strcmp(proxy_type_name(type), text) == 0) {
      *out = type;
      return true;
    }
  }
  return false;
}

// A state or switch by its number (0..3), as the case tables write it.
template <class E>
bool parse_code(const char *text, E *out) {
  int32_t code = 0;
  if (!parse_int(text, &code) || code < 0 || code > 3) return false;
  *out = static_cast<E>(code);
  return true;
}

// A number whose state the finaliser derives from the value.
bool set_int(int32_t &field, const char *text) { return parse_int(text, &field); }
bool set_text(std::string &field, const char *text) {
  field = text;
  return true;
}

// One row per field a case table may name, grouped as the record groups its
// options.
struct field_row {
  const char *name;
  setter apply;
};

const field_row kFields[] = {
    {"type", [](ProxyConfig &p, const char *v) { return parse_type(v, &p.type); }},
    {"server", [](ProxyConfig &p, const char *v) { return set_text(p.server, v); }},
    {"port", [](ProxyConfig &p, const char *v) { return set_int(p.port, v); }},
    {"uuid", [](ProxyConfig &p, const char *v) { return set_text(p.uuid, v); }},
    {"password", [](ProxyConfig &p, const char *v) { return set_text(p.password, v); }},
    {"security", [](ProxyConfig &p, const char *v) { return set_text(p.security.value, v); }},
    {"transport", [](ProxyConfig &p, const char *v) { return set_text(p.transport.value, v); }},
    {"sni", [](ProxyConfig &p, const char *v) { return set_text(p.sni, v); }},
    {"insecure", [](ProxyConfig &p, const char *v) { return parse_flag(v, &p.insecure); }},
    {"tcp_fast_open", [](ProxyConfig &p, const char *v) { return parse_flag(v, &p.tcp_fast_open); }},
    {"force_singbox", [](ProxyConfig &p, const char *v) { return parse_flag(v, &p.force_singbox); }},
    {"force_xray", [](ProxyConfig &p, const char *v) { return parse_flag(v, &p.force_xray); }},
    {"utls", [](ProxyConfig &p, const char *v) { return parse_flag(v, &p.utls_enabled); }},
    {"utls_state", [](ProxyConfig &p, const char *v) { return parse_code(v, &p.utls_state); }},
    {"vmess_no_termination_signal",
     [](ProxyConfig &p, const char *v) {
       p.vmess_no_termination_signal_set = true;
       return parse_flag(v, &p.vmess_no_termination_signal);
     }},
    // TLS
    {"fingerprint", [](ProxyConfig &p, const char *v) { return set_text(p.tls->fingerprint.value, v); }},
    {"fingerprint_state", [](ProxyConfig &p, const char *v) { return parse_code(v, &p.tls->fingerprint.state); }},
    {"public_key_pin", [](ProxyConfig &p, const char *v) { return set_text(p.tls->cert_public_key_sha256.value, v); }},
    {"cert_pin", [](ProxyConfig &p, const char *v) { return set_text(p.tls->cert_pin_sha256.value, v); }},
    {"force_alpn", [](ProxyConfig &p, const char *v) { return set_text(p.tls->utls_force_alpn.value, v); }},
    {"force_alpn_state", [](ProxyConfig &p, const char *v) { return parse_code(v, &p.tls->utls_force_alpn.state); }},
    {"ech_config", [](ProxyConfig &p, const char *v) { return set_text(p.tls->ech_config, v); }},
    {"ech_query_server_name", [](ProxyConfig &p, const char *v) { return set_text(p.tls->ech_query_server_name, v); }},
    {"ech_state", [](ProxyConfig &p, const char *v) { return parse_code(v, &p.tls->ech_state); }},
    // REALITY
    {"reality_public_key", [](ProxyConfig &p, const char *v) { return set_text(p.reality->public_key.value, v); }},
    {"reality_short_id", [](ProxyConfig &p, const char *v) { return set_text(p.reality->short_id.value, v); }},
    {"spider_x", [](ProxyConfig &p, const char *v) { return set_text(p.reality->spider_x.value, v); }},
    {"pqv", [](ProxyConfig &p, const char *v) { return set_text(p.reality->pqv.value, v); }},
    // Protocol extras
    {"flow", [](ProxyConfig &p, const char *v) { return set_text(p.extra->flow.value, v); }},
    {"packet_encoding", [](ProxyConfig &p, const char *v) { return set_text(p.extra->packet_encoding.value, v); }},
    {"packet_encoding_state",
     [](ProxyConfig &p, const char *v) { return parse_code(v, &p.extra->packet_encoding.state); }},
    {"finalmask", [](ProxyConfig &p, const char *v) { return set_text(p.extra->finalmask.value, v); }},
    // Transports
    {"ws_path", [](ProxyConfig &p, const char *v) { return set_text(p.ws->path.value, v); }},
    {"ws_host", [](ProxyConfig &p, const char *v) { return set_text(p.ws->host.value, v); }},
    {"ws_max_early_data", [](ProxyConfig &p, const char *v) { return set_int(p.ws->max_early_data.value, v); }},
    {"ws_early_data_header", [](ProxyConfig &p, const char *v) { return set_text(p.ws->early_data_header.value, v); }},
    {"ws_accept_proxy_protocol",
     [](ProxyConfig &p, const char *v) { return parse_flag(v, &p.ws->accept_proxy_protocol.value); }},
    {"ws_heartbeat_period", [](ProxyConfig &p, const char *v) { return set_int(p.ws->heartbeat_period.value, v); }},
    {"http_path", [](ProxyConfig &p, const char *v) { return set_text(p.http->path.value, v); }},
    {"http_host", [](ProxyConfig &p, const char *v) { return set_text(p.http->host.value, v); }},
    {"http_method", [](ProxyConfig &p, const char *v) { return set_text(p.http->method.value, v); }},
    {"http_headers", [](ProxyConfig &p, const char *v) { return set_text(p.http->headers.value, v); }},
    {"h2_path", [](ProxyConfig &p, const char *v) { return set_text(p.h2->path.value, v); }},
    {"h2_host", [](ProxyConfig &p, const char *v) { return set_text(p.h2->host.value, v); }},
    {"httpupgrade_path", [](ProxyConfig &p, const char *v) { return set_text(p.httpupgrade->path.value, v); }},
    {"httpupgrade_host", [](ProxyConfig &p, const char *v) { return set_text(p.httpupgrade->host.value, v); }},
    {"httpupgrade_headers", [](ProxyConfig &p, const char *v) { return set_text(p.httpupgrade->headers.value, v); }},
    {"grpc_service_name", [](ProxyConfig &p, const char *v) { return set_text(p.grpc->service_name.value, v); }},
    {"grpc_mode", [](ProxyConfig &p, const char *v) { return set_text(p.grpc->mode.value, v); }},
    {"grpc_authority", [](ProxyConfig &p, const char *v) { return set_text(p.grpc->authority.value, v); }},
    {"xhttp_path", [](ProxyConfig &p, const char *v) { return set_text(p.xhttp->path.value, v); }},
    {"xhttp_host", [](ProxyConfig &p, const char *v) { return set_text(p.xhttp->host.value, v); }},
    {"xhttp_mode", [](ProxyConfig &p, const char *v) { return set_text(p.xhttp->mode.value, v); }},
    {"xhttp_mode_state", [](ProxyConfig &p, const char *v) { return parse_code(v, &p.xhttp->mode.state); }},
    {"xhttp_extra", [](ProxyConfig &p, const char *v) { return set_text(p.xhttp->extra.value, v); }},
    {"kcp_seed", [](ProxyConfig &p, const char *v) { return set_text(p.kcp->seed.value, v); }},
    {"kcp_header", [](ProxyConfig &p, const char *v) { return set_text(p.kcp->header.value, v); }},
    {"kcp_header_state", [](ProxyConfig &p, const char *v) { return parse_code(v, &p.kcp->header.state); }},
    {"kcp_mtu", [](ProxyConfig &p, const char *v) { return set_int(p.kcp->mtu.value, v); }},
};

const field_row *find_field(const char *name) {
  for (const field_row &row : kFields)
    if (strcmp(row.name, name) == 0) return &row;
  return nullptr;
}

}  // namespace

ProxyConfigPtr selftests_fixture_record(const fixture_fields &fields, std::string *error) {
  ProxyConfigPtr record = proxy_config_new();
  if (!record) {
    if (error) *error = "no memory for the record";
    return nullptr;
  }
  for (const fixture_field &field : fields) {
    const field_row *row = field.name ? find_field(field.name) : nullptr;
    if (!row || !field.value || !row->apply(*record, field.value)) {
      if (error) *error = std::string("fixture field ") + (field.name ? field.name : "(null)") + " not applied";
      return nullptr;
    }
  }
  return record;
}
