// The xray JSON importer and outbound parser: xray-core outbounds turned into
// proxy records, with the completeness check, the stream settings, the
// placeholder entries of providers and the raw passthrough of what the
// record cannot express.
#include "proxy/xray_importer.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error_codes.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "platform/fallible_alloc.h"
#include "platform/json_ptr.h"
#include "platform/work_count.h"
#include "proxy/import_finalise.h"
#include "proxy/link_fields.h"
#include "proxy/link_parser.h"
#include "proxy/link_shadowsocks_hysteria.h"
#include "proxy/proxy_caps.h"
#include "proxy/subscription_text.h"

namespace {

constexpr const char *kModule = "xray_parser";

json_object *get(json_object *o, const char *key) {
  json_object *v = nullptr;
  return o && json_object_is_type(o, json_type_object) && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

json_object *object_at(json_object *o, const char *key) {
  json_object *v = get(o, key);
  return v && json_object_is_type(v, json_type_object) ? v : nullptr;
}

const char *str(json_object *o, const char *key) {
  json_object *v = get(o, key);
  return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
}

const char *nonempty(json_object *o, const char *key) {
  const char *s = str(o, key);
  return s && *s ? s : nullptr;
}

bool is_int(json_object *v) { return v && json_object_is_type(v, json_type_int); }

int64_t int_of(json_object *o, const char *key) {
  json_object *v = get(o, key);
  return is_int(v) ? json_object_get_int64(v) : 0;
}

json_object *first_object(json_object *o, const char *key) {
  json_object *a = get(o, key);
  if (!a || !json_object_is_type(a, json_type_array) || json_object_array_length(a) == 0) return nullptr;
  json_object *first = json_object_array_get_idx(a, 0);
  return first && json_object_is_type(first, json_type_object) ? first : nullptr;
}

bool safe_string(json_object *v) {
  return v && json_object_is_type(v, json_type_string) &&
         strlen(json_object_get_string(v)) == size_t(json_object_get_string_len(v));
}

// Texts of an outbound reach the record with their memory asked for: a
// value may be as large as the document. A refusal is noted for the import
// under way on this thread, which then fails as a refusal; the outbound
// parser's none alone would read as an outbound it rejected.
thread_local bool t_no_memory = false;

// `bytes` 0: what was refused has no size of its own (a JSON value made).
bool refuse(size_t bytes) {
  if (!t_no_memory && bytes)
    xray_parser_log(LOG_LEVEL_ERR, "Cannot allocate memory for a text of an outbound (%zu bytes)", bytes);
  else if (!t_no_memory)
    xray_parser_log(LOG_LEVEL_ERR, "Cannot allocate memory for a text of an outbound");
  t_no_memory = true;
  return false;
}

// The value replaces the field's; false when its memory was refused.
bool copy_text(std::string &field, std::string_view value) {
  work_count(work_reader::subscription, value.size());
  field.clear();
  if (!alloc_try_reserve(&field, value.size())) return refuse(value.size());
  field.assign(value);
  return true;
}

bool append_text(std::string &joined, std::string_view value) {
  return alloc_try_append(&joined, value.data(), value.size()) || refuse(joined.size() + value.size());
}

// The value with its state: cleared for none, empty, or set.
void set_text(proxy_field<std::string> &field, const char *value) {
  if (!value || !*value) {
    proxy_config_set_field(field, value, false);
    return;
  }
  if (copy_text(field.value, value)) field.state = proxy_field_state::set;
}

// The value as compact JSON text, with its state.
void set_compact(proxy_field<std::string> &field, json_object *o) {
  const char *text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (!text) {
    refuse(0);
    return;
  }
  set_text(field, text);
}

// An integer from 0 to INT32_MAX: a JSON integer or a decimal string with
// only trailing white space.
bool bounded_int(json_object *v, int32_t *out) {
  if (is_int(v)) {
    int64_t n = json_object_get_int64(v);
    if (n < 0 || n > INT32_MAX) return false;
    *out = int32_t(n);
    return true;
  }
  if (!v || !json_object_is_type(v, json_type_string)) return false;
  const char *s = json_object_get_string(v);
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(s, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') end++;
  if (errno || *end || n < 0 || n > INT32_MAX) return false;
  *out = int32_t(n);
  return true;
}

std::string current_label() {
  std::string label = proxy_parser_set_context(nullptr);
  proxy_parser_set_context(label.empty() ? nullptr : label.c_str());
  return label;
}

std::string identity(json_object *outbound, const char *name) {
  const char *address = nullptr;
  int port = 0;
  xray_parser_outbound_endpoint(outbound, &address, &port);
  return proxy_format_log_id_parts(name ? name : "", address ? address : "", port);
}

bool loopback_address(const char *address) {
  if (!address) return false;
  if (strcasecmp(address, "localhost") == 0) return true;
  std::string text = address;
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in_addr v4{};
  if (inet_aton(text.c_str(), &v4) == 1) return ntohl(v4.s_addr) == INADDR_LOOPBACK;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// ---- fingerprints -------------------------------------------------------------

struct fingerprint_state {
  int priority = 0;
  const char *source = nullptr;
};

void merge_fingerprint(ProxyConfig *r, fingerprint_state *fp, const char *source, int priority, const char *value) {
  if (!value || !*value) return;
  if (r->tls->fingerprint.value.empty()) {
    set_text(r->tls->fingerprint, value);
    *fp = {priority, source};
    return;
  }
  if (r->tls->fingerprint.value == value) {
    if (priority > fp->priority) *fp = {priority, source};
    return;
  }
  const char *old_source = fp->source ? fp->source : "previous";
  if (priority > fp->priority) {
    xray_parser_log(LOG_LEVEL_WARN, "Conflicting Xray fingerprint values (%s=%s overrides %s=%s)", source, value,
                    old_source, r->tls->fingerprint.value.c_str());
    set_text(r->tls->fingerprint, value);
    *fp = {priority, source};
  } else {
    xray_parser_log(LOG_LEVEL_WARN, "Conflicting Xray fingerprint values (%s=%s ignored, keeping %s=%s)", source, value,
                    old_source, r->tls->fingerprint.value.c_str());
  }
}

// ---- stream settings ------------------------------------------------------------

bool read_server_name(json_object *settings, ProxyConfig *r, const char *refusal) {
  json_object *v = get(settings, "serverName");
  if (!v) return true;
  if (!safe_string(v)) {
    xray_parser_log(LOG_LEVEL_WARN, "%s", refusal);
    return false;
  }
  copy_text(r->sni, json_object_get_string(v));
  return true;
}

// The non-empty string items of an array joined by `separator`; false when
// the memory for the text was refused.
bool join_strings(json_object *array, const char *separator, std::string *joined) {
  for (size_t i = 0; i < json_object_array_length(array); i++) {
    json_object *item = json_object_array_get_idx(array, i);
    if (!item || !json_object_is_type(item, json_type_string) || !*json_object_get_string(item)) continue;
    if (!joined->empty() && !append_text(*joined, separator)) return false;
    if (!append_text(*joined, json_object_get_string(item))) return false;
  }
  return true;
}

void read_ech(json_object *tls, ProxyConfig *r) {
  bool problem = false;
  json_object *list = get(tls, "echConfigList");
  if (list && json_object_is_type(list, json_type_string) && *json_object_get_string(list)) {
    copy_text(r->tls->ech_config, json_object_get_string(list));
    return;
  }
  if (list && !json_object_is_type(list, json_type_string)) problem = true;
  json_object *ech = get(tls, "ech");
  if (ech && json_object_is_type(ech, json_type_string)) {
    if (*json_object_get_string(ech)) copy_text(r->tls->ech_config, json_object_get_string(ech));
  } else if (ech && json_object_is_type(ech, json_type_object)) {
    json_object *enabled = get(ech, "enabled");
    if (enabled && json_object_is_type(enabled, json_type_boolean) && !json_object_get_boolean(enabled)) {
      r->tls->ech_state = proxy_toggle::off;
      return;
    }
    if (enabled && !json_object_is_type(enabled, json_type_boolean)) problem = true;
    r->tls->ech_query_server_name.clear();
    json_object *q = get(ech, "query_server_name");
    if (q && json_object_is_type(q, json_type_string))
      copy_text(r->tls->ech_query_server_name, json_object_get_string(q));
    else if (q)
      problem = true;
    json_object *config = get(ech, "config");
    if (config && json_object_is_type(config, json_type_string)) {
      if (*json_object_get_string(config)) copy_text(r->tls->ech_config, json_object_get_string(config));
    } else if (config && json_object_is_type(config, json_type_array)) {
      std::string joined;
      if (!join_strings(config, "\n", &joined)) return;
      if (!joined.empty()) r->tls->ech_config = std::move(joined);
    } else if (config) {
      problem = true;
    }
  } else if (ech) {
    problem = true;
  }
  if (problem) r->tls->ech_state = proxy_toggle::invalid;
}

bool read_tls(json_object *tls, ProxyConfig *r, fingerprint_state *fp) {
  if (!read_server_name(tls, r, "Xray tlsSettings.serverName is not a safe string, rejecting outbound")) return false;
  merge_fingerprint(r, fp, "tlsSettings.fingerprint", 2, nonempty(tls, "fingerprint"));
  json_object *insecure = get(tls, "allowInsecure");
  r->insecure = insecure && json_object_get_boolean(insecure);
  json_object *pin = get(tls, "pinnedPeerCertSha256");
  json_object *chain = get(tls, "pinnedPeerCertificateChainSha256");
  const char *pin_value = nullptr;
  if (pin && json_object_is_type(pin, json_type_string)) pin_value = json_object_get_string(pin);
  if ((!pin_value || !*pin_value) && chain && json_object_is_type(chain, json_type_array) &&
      json_object_array_length(chain) > 0) {
    json_object *first = json_object_array_get_idx(chain, 0);
    if (first && json_object_is_type(first, json_type_string)) pin_value = json_object_get_string(first);
  }
  if (pin_value && *pin_value) {
    set_text(r->tls->cert_pin_sha256, pin_value);
  } else if ((pin && json_object_is_type(pin, json_type_string)) || (chain && json_object_is_type(chain, json_type_array))) {
    r->tls->cert_pin_sha256.value.clear();
    r->tls->cert_pin_sha256.state = proxy_field_state::empty;
  }
  json_object *alpn = get(tls, "alpn");
  if (alpn && json_object_is_type(alpn, json_type_array)) {
    std::string joined;
    for (size_t i = 0; i < json_object_array_length(alpn); i++) {
      json_object *item = json_object_array_get_idx(alpn, i);
      if (!item || !json_object_is_type(item, json_type_string)) continue;
      std::string next = (joined.empty() ? "" : ",") + std::string(json_object_get_string(item));
      if (joined.size() + next.size() > 255) break;
      joined += next;
    }
    r->tls->alpn = joined;
  }
  read_ech(tls, r);
  return true;
}

void read_grpc(json_object *g, ProxyConfig *r) {
  json_object *name = get(g, "serviceName");
  if (name && json_object_is_type(name, json_type_string))
    set_text(r->grpc->service_name, json_object_get_string(name));
  else if (name)
    r->grpc->service_name.state = proxy_field_state::invalid;
  auto extended = [&](json_object *v, proxy_field_state &state, bool ok) {
    if (!v) return;
    if (r->grpc->extended_state == proxy_field_state::absent) r->grpc->extended_state = proxy_field_state::empty;
    if (ok) {
      state = proxy_field_state::set;
    } else {
      state = proxy_field_state::invalid;
      r->grpc->extended_state = proxy_field_state::invalid;
    }
  };
  json_object *idle = get(g, "idle_timeout");
  extended(idle, r->grpc->idle_timeout.state, idle && bounded_int(idle, &r->grpc->idle_timeout_seconds));
  json_object *health = get(g, "health_check_timeout");
  extended(health, r->grpc->health_check_timeout.state,
           health && bounded_int(health, &r->grpc->health_check_timeout_seconds));
  json_object *permit = get(g, "permit_without_stream");
  if (permit) {
    int value = -1;
    if (json_object_is_type(permit, json_type_boolean)) value = json_object_get_boolean(permit);
    else if (is_int(permit) && (json_object_get_int64(permit) == 0 || json_object_get_int64(permit) == 1))
      value = int(json_object_get_int64(permit));
    else if (json_object_is_type(permit, json_type_string)) {
      const char *s = json_object_get_string(permit);
      if (strcasecmp(s, "true") == 0 || strcmp(s, "1") == 0) value = 1;
      if (strcasecmp(s, "false") == 0 || strcmp(s, "0") == 0) value = 0;
    }
    if (value >= 0) r->grpc->permit_without_stream.value = value == 1;
    extended(permit, r->grpc->permit_without_stream.state, value >= 0);
  }
  json_object *multi = get(g, "multiMode");
  if (multi) {
    if (r->grpc->extended_state == proxy_field_state::absent) r->grpc->extended_state = proxy_field_state::empty;
    if (json_object_is_type(multi, json_type_boolean)) {
      set_text(r->grpc->mode, json_object_get_boolean(multi) ? "multi" : "gun");
    } else if (json_object_is_type(multi, json_type_string)) {
      set_text(r->grpc->mode, json_object_get_string(multi));
    } else {
      r->grpc->mode.state = proxy_field_state::invalid;
      r->grpc->extended_state = proxy_field_state::invalid;
    }
  }
  json_object *authority = get(g, "authority");
  if (authority) {
    if (r->grpc->extended_state == proxy_field_state::absent) r->grpc->extended_state = proxy_field_state::empty;
    if (json_object_is_type(authority, json_type_string)) {
      set_text(r->grpc->authority, json_object_get_string(authority));
    } else {
      r->grpc->authority.state = proxy_field_state::invalid;
      r->grpc->extended_state = proxy_field_state::invalid;
    }
  }
}

void read_http(json_object *h, ProxyConfig *r) {
  bool h2 = r->transport.value == "h2";
  if (const char *path = str(h, "path")) {
    if (h2) set_text(r->h2->path, path);
    else set_text(r->http->path, path);
  }
  json_object *hosts = get(h, "host");
  if (hosts && json_object_is_type(hosts, json_type_array)) {
    std::string joined;
    if (!join_strings(hosts, ",", &joined)) return;
    if (!joined.empty()) {
      if (h2) r->h2->host.set(std::move(joined));
      else r->http->host.set(std::move(joined));
    }
  }
  const char *method = nonempty(h, "method");
  json_object *headers = object_at(h, "headers");
  if (method || headers) {
    if (r->transport.value == "h2") {
      set_text(r->transport, "http");
      if (!r->h2->path.value.empty()) set_text(r->http->path, r->h2->path.value.c_str());
      if (!r->h2->host.value.empty()) set_text(r->http->host, r->h2->host.value.c_str());
      r->h2->path.value.clear();
      r->h2->path.state = proxy_field_state::absent;
      r->h2->host.value.clear();
      r->h2->host.state = proxy_field_state::absent;
    }
    if (method) set_text(r->http->method, method);
    if (headers) set_compact(r->http->headers, headers);
  }
}

void read_kcp(json_object *k, ProxyConfig *r) {
  struct {
    const char *key;
    proxy_field<int32_t> *field;
  } plain[] = {{"mtu", &r->kcp->mtu},
               {"tti", &r->kcp->tti},
               {"readBufferSize", &r->kcp->read_buffer_size},
               {"writeBufferSize", &r->kcp->write_buffer_size}};
  for (auto &p : plain)
    if (json_object *v = get(k, p.key)) {
      p.field->set(int32_t(json_object_get_int(v)));
    }
  if (bounded_int(get(k, "uplinkCapacity"), &r->kcp->uplink_capacity.value)) r->kcp->uplink_capacity.state = proxy_field_state::set;
  if (bounded_int(get(k, "downlinkCapacity"), &r->kcp->downlink_capacity.value))
    r->kcp->downlink_capacity.state = proxy_field_state::set;
  json_object *congestion = get(k, "congestion");
  if (congestion && json_object_is_type(congestion, json_type_boolean)) {
    r->kcp->congestion.value = json_object_get_boolean(congestion);
    r->kcp->congestion.state = proxy_field_state::set;
  }
  if (const char *seed = str(k, "seed")) set_text(r->kcp->seed, seed);
  if (const char *type = str(object_at(k, "header"), "type")) set_text(r->kcp->header, type);
}

void read_xhttp(json_object *x, ProxyConfig *r) {
  if (const char *path = str(x, "path")) set_text(r->xhttp->path, path);
  if (const char *host = str(x, "host")) set_text(r->xhttp->host, host);
  if (const char *mode = str(x, "mode")) set_text(r->xhttp->mode, mode);
  json_ptr extra(json_object_new_object());
  if (!extra) {
    refuse(0);
    return;
  }
  auto put = [&](const char *key, json_object *value) {
    if (strcmp(key, "downloadSettings") == 0)
      for (const char *k : {"download", "downloadSettings", "download_settings"}) json_object_object_del(extra.get(), k);
    return json_put(extra.get(), key, json_object_get(value)) || refuse(strlen(key));
  };
  if (json_object *inner = object_at(x, "extra")) {
    json_object_object_foreach(inner, key, value) if (!put(key, value)) return;
  }
  json_object_object_foreach(x, key, value) {
    if (!strcmp(key, "path") || !strcmp(key, "host") || !strcmp(key, "mode") || !strcmp(key, "extra")) continue;
    if (!put(key, value)) return;
  }
  if (json_object_object_length(extra.get()) > 0) set_compact(r->xhttp->extra, extra.get());
}

void read_utls(json_object *utls, ProxyConfig *r, fingerprint_state *fp, bool utls_security) {
  const char *f = nonempty(utls, "fingerprint");
  merge_fingerprint(r, fp, f ? "utlsSettings.fingerprint" : "utlsSettings.imitate", utls_security ? 3 : 1,
                    f ? f : nonempty(utls, "imitate"));
  json_object *force = get(utls, "forceAlpn");
  if (!force) force = get(utls, "forceALPN");
  if (force) {
    r->tls->utls_force_alpn.value.clear();
    if (json_object_is_type(force, json_type_string))
      set_text(r->tls->utls_force_alpn, json_object_get_string(force));
    else
      r->tls->utls_force_alpn.state = proxy_field_state::invalid;
  }
  json_object *no_sni = get(utls, "noSNI");
  if (no_sni && json_object_get_boolean(no_sni)) r->disable_sni = true;
}

bool read_reality(json_object *reality, ProxyConfig *r, fingerprint_state *fp) {
  set_text(r->security, "reality");
  if (!read_server_name(reality, r, "Xray realitySettings.serverName is not a safe string, rejecting outbound"))
    return false;
  merge_fingerprint(r, fp, "realitySettings.fingerprint", 4, nonempty(reality, "fingerprint"));
  const char *key = nonempty(reality, "publicKey");
  if (!key) key = str(reality, "password");
  if (key) set_text(r->reality->public_key, key);
  if (const char *sid = str(reality, "shortId")) set_text(r->reality->short_id, sid);
  if (const char *spider = str(reality, "spiderX")) set_text(r->reality->spider_x, spider);
  const char *pqv = nonempty(reality, "mldsa65Verify");
  if (!pqv) pqv = str(reality, "pqv");
  if (pqv) set_text(r->reality->pqv, pqv);
  return true;
}

// A RAW/TCP header camouflage is kept as text; only the raw xray passthrough can carry it.
void read_raw_header(json_object *header, ProxyConfig *r) {
  const char *type = nonempty(header, "type");
  if ((type && strcmp(type, "none") != 0) || get(header, "request") || get(header, "response")) {
    set_compact(r->extra->raw_tcp_header, header);
    if (type)
      xray_parser_log(LOG_LEVEL_WARN,
                      "Xray RAW/TCP header type '%s' is not representable in canonical ProxyConfig; raw xray "
                      "passthrough will be required",
                      type);
    else
      xray_parser_log(LOG_LEVEL_WARN,
                      "Xray RAW/TCP header camouflage is not representable in canonical ProxyConfig; raw xray "
                      "passthrough will be required");
  }
}

void read_ws(json_object *ws, ProxyConfig *r) {
  if (const char *path = str(ws, "path")) set_text(r->ws->path, path);
  if (json_object *headers = object_at(ws, "headers")) {
    set_compact(r->ws->headers, headers);
    if (const char *host = str(headers, "Host")) set_text(r->ws->host, host);
  }
  if (json_object *early = get(ws, "maxEarlyData")) {
    int32_t n = 0;
    if (is_int(early)) n = int32_t(json_object_get_int(early));
    else if (!bounded_int(early, &n)) n = 0;
    r->ws->max_early_data.value = n;
    r->ws->max_early_data.state = proxy_field_state::set;
  }
  if (json_object *name = get(ws, "earlyDataHeaderName")) {
    r->ws->early_data_header.state = proxy_field_state::empty;
    if (json_object_is_type(name, json_type_string))
      set_text(r->ws->early_data_header, json_object_get_string(name));
  }
  if (json_object *app = get(ws, "acceptProxyProtocol"); app && json_object_is_type(app, json_type_boolean)) {
    r->ws->accept_proxy_protocol.value = json_object_get_boolean(app);
    r->ws->accept_proxy_protocol.state = proxy_field_state::set;
  }
  if (json_object *hb = get(ws, "heartbeatPeriod"); is_int(hb)) {
    r->ws->heartbeat_period.value = int32_t(json_object_get_int(hb));
    r->ws->heartbeat_period.state = proxy_field_state::set;
  }
}

void read_httpupgrade(json_object *hu, ProxyConfig *r) {
  if (const char *path = str(hu, "path")) set_text(r->httpupgrade->path, path);
  if (const char *host = str(hu, "host")) set_text(r->httpupgrade->host, host);
  if (json_object *headers = object_at(hu, "headers"))
    set_compact(r->httpupgrade->headers, headers);
}

bool read_stream(json_object *outbound, ProxyConfig *r) {
  json_object *ss = object_at(outbound, "streamSettings");
  if (!ss) return true;
  bool hysteria = r->type == PROXY_TYPE_HYSTERIA || r->type == PROXY_TYPE_HYSTERIA2;
  fingerprint_state fp;
  if (const char *network = str(ss, "network"); network && !hysteria && strcmp(network, "hysteria") != 0) {
    const char *t = !strcmp(network, "mkcp") ? "kcp" : (!strcmp(network, "raw") || !strcmp(network, "tcp")) ? "tcp" : network;
    set_text(r->transport, t);
  }
  const char *security = str(ss, "security");
  bool utls_security = security && !strcmp(security, "utls");
  if (utls_security) {
    set_text(r->security, "tls");
    r->utls_enabled = true;
  } else if (security && strcmp(security, "none") != 0) {
    set_text(r->security, security);
  }
  json_object *utls = object_at(ss, "utlsSettings");
  if (utls) r->utls_enabled = true;
  json_object *tls = object_at(ss, "tlsSettings");
  if (!tls && utls_security && utls) tls = object_at(utls, "tlsConfig");
  if (tls && !read_tls(tls, r, &fp)) return false;
  if (json_object *finalmask = object_at(ss, "finalmask"); finalmask && (r->type == PROXY_TYPE_HYSTERIA2 || r->transport.value == "kcp"))
    set_compact(r->extra->finalmask, finalmask);
  if (utls) read_utls(utls, r, &fp, utls_security);
  if (json_object *reality = get(ss, "realitySettings"); reality && !read_reality(reality, r, &fp)) return false;
  json_object *raw = object_at(ss, "rawSettings");
  if (!raw) raw = object_at(ss, "tcpSettings");
  if (json_object *header = object_at(raw, "header")) read_raw_header(header, r);
  if (json_object *ws = object_at(ss, "wsSettings")) read_ws(ws, r);
  if (json_object *grpc = object_at(ss, "grpcSettings")) read_grpc(grpc, r);
  if (json_object *http = object_at(ss, "httpSettings")) read_http(http, r);
  if (json_object *hu = object_at(ss, "httpupgradeSettings")) read_httpupgrade(hu, r);
  if (json_object *kcp = object_at(ss, "kcpSettings")) read_kcp(kcp, r);
  json_object *xhttp = object_at(ss, "xhttpSettings");
  if (!xhttp) xhttp = object_at(ss, "splithttpSettings");
  if (xhttp) read_xhttp(xhttp, r);
  if (json_object *tfo = get(object_at(ss, "sockopt"), "tcpFastOpen"); tfo && json_object_get_boolean(tfo))
    r->tcp_fast_open = true;
  return true;
}

// ---- protocol mapping ------------------------------------------------------------

// The hysteria endpoint: servers[0] with an address and a port, else the
// settings themselves. Sets from_servers.
json_object *hysteria_entry(json_object *settings, bool *from_servers) {
  json_object *first = first_object(settings, "servers");
  *from_servers = first && nonempty(first, "address") && int_of(first, "port") > 0;
  if (*from_servers) return first;
  return nonempty(settings, "address") && int_of(settings, "port") > 0 ? settings : nullptr;
}

const char *hysteria_password(json_object *outbound, json_object *entry, bool from_servers, bool v2) {
  static const char *const kV1[] = {"auth_str", "password", "auth", nullptr};
  static const char *const kV2[] = {"password", "auth", nullptr};
  if (from_servers) {
    for (const char *const *key = v2 ? kV2 : kV1; *key; key++)
      if (const char *p = nonempty(entry, *key)) return p;
  }
  json_object *hs = object_at(object_at(outbound, "streamSettings"), "hysteriaSettings");
  if (const char *p = nonempty(hs, "auth")) return p;
  return nonempty(hs, "password");
}

bool map_vless_vmess(json_object *settings, ProxyConfig *r) {
  json_object *server = first_object(settings, "vnext");
  json_object *user = first_object(server, "users");
  if (!server || !user) return false;
  if (const char *address = nonempty(server, "address")) copy_text(r->server, address);
  r->port = int32_t(int_of(server, "port"));
  if (const char *id = str(user, "id")) copy_text(r->uuid, id);
  if (const char *flow = str(user, "flow")) set_text(r->extra->flow, flow);
  if (const char *enc = str(user, "encryption")) set_text(r->extra->vless_encryption, enc);
  r->alter_id = int32_t(int_of(user, "alterId"));
  if (r->type == PROXY_TYPE_VMESS) {
    if (const char *sec = str(user, "security")) set_text(r->cipher, sec);
    if (const char *exp = str(user, "experiments")) {
      r->vmess_authenticated_length_set = r->vmess_no_termination_signal_set = true;
      r->vmess_authenticated_length = strstr(exp, "AuthenticatedLength") != nullptr;
      r->vmess_no_termination_signal = strstr(exp, "NoTerminationSignal") != nullptr;
    }
  }
  return true;
}

bool map_trojan_shadowsocks(json_object *settings, ProxyConfig *r, const std::string &who) {
  json_object *entry = first_object(settings, "servers");
  if (!entry && r->type == PROXY_TYPE_TROJAN) entry = settings;
  if (!entry) return false;
  if (const char *address = nonempty(entry, "address")) copy_text(r->server, address);
  r->port = int32_t(int_of(entry, "port"));
  const char *password = str(entry, "password");
  if (r->type == PROXY_TYPE_TROJAN && (!password || !*password)) {
    xray_parser_log(LOG_LEVEL_WARN, "%s: trojan outbound missing required password, skipping", who.c_str());
    return false;
  }
  if (password) copy_text(r->password, password);
  if (r->type == PROXY_TYPE_SHADOWSOCKS)
    if (const char *method = str(entry, "method")) set_text(r->cipher, method);
  return true;
}

bool map_socks_http(json_object *settings, ProxyConfig *r) {
  json_object *first = first_object(settings, "servers");
  json_object *entry = first ? first : settings;
  if (!nonempty(entry, "address") || int_of(entry, "port") <= 0) return false;
  copy_text(r->server, nonempty(entry, "address"));
  r->port = int32_t(int_of(entry, "port"));
  json_object *creds = first ? first_object(first, "users") : settings;
  const char *user = nonempty(creds, "user");
  if (!user) user = nonempty(creds, "username");
  const char *pass = nonempty(creds, "pass");
  if (!pass) pass = nonempty(creds, "password");
  if (user) copy_text(r->username, user);
  if (pass) copy_text(r->password, pass);
  return true;
}

// Bandwidth and obfuscation given beside a hysteria servers[0] entry.
void read_hysteria_server_extras(json_object *entry, ProxyConfig *r, bool v2) {
  if (get(entry, "up_mbps")) {
    r->hysteria->up_mbps.value = int32_t(int_of(entry, "up_mbps"));
    r->hysteria->up_mbps.state = proxy_field_state::set;
  }
  if (get(entry, "down_mbps")) {
    r->hysteria->down_mbps.value = int32_t(int_of(entry, "down_mbps"));
    r->hysteria->down_mbps.state = proxy_field_state::set;
  }
  if (!v2) {
    if (const char *obfs = nonempty(entry, "obfs")) {
      set_text(r->hysteria->obfs, "salamander");
      set_text(r->hysteria->obfs_password, obfs);
    }
  } else if (json_object *obfs = object_at(entry, "obfs")) {
    auto field = [&](const char *key, proxy_field<std::string> &value) {
      json_object *v = get(obfs, key);
      if (!v) return;
      if (json_object_is_type(v, json_type_string)) set_text(value, json_object_get_string(v));
      else value.state = proxy_field_state::invalid;
    };
    field("type", r->hysteria->obfs);
    field("password", r->hysteria->obfs_password);
  }
}

bool map_hysteria(json_object *outbound, json_object *settings, ProxyConfig *r, const std::string &who) {
  bool from_servers = false;
  json_object *entry = hysteria_entry(settings, &from_servers);
  if (!entry) return false;
  bool v2 = r->type == PROXY_TYPE_HYSTERIA2;
  copy_text(r->server, nonempty(entry, "address"));
  r->port = int32_t(int_of(entry, "port"));
  if (const char *p = hysteria_password(outbound, entry, from_servers, v2)) copy_text(r->password, p);
  if (from_servers) read_hysteria_server_extras(entry, r, v2);
  if (!v2 && r->hysteria->up_mbps.value <= 0) {
    xray_parser_log(LOG_LEVEL_WARN, "%s: hysteria outbound missing required up_mbps, skipping", who.c_str());
    return false;
  }
  if (!v2 && r->hysteria->down_mbps.value <= 0) {
    xray_parser_log(LOG_LEVEL_WARN, "%s: hysteria outbound missing required down_mbps, skipping", who.c_str());
    return false;
  }
  return true;
}

bool map_protocol(json_object *outbound, ProxyConfig *r, const std::string &who) {
  json_object *settings = object_at(outbound, "settings");
  switch (r->type) {
    case PROXY_TYPE_VLESS:
    case PROXY_TYPE_VMESS:
      return map_vless_vmess(settings, r);
    case PROXY_TYPE_TROJAN:
    case PROXY_TYPE_SHADOWSOCKS:
      return map_trojan_shadowsocks(settings, r, who);
    case PROXY_TYPE_SOCKS:
    case PROXY_TYPE_HTTP:
      return map_socks_http(settings, r);
    case PROXY_TYPE_HYSTERIA:
    case PROXY_TYPE_HYSTERIA2:
      return map_hysteria(outbound, settings, r, who);
    default:
      return false;
  }
}

bool needs_raw(const ProxyConfig *r, json_object *outbound) {
  EngineCapabilitySet caps;
  proxy_caps_init_xray(&caps);
  for (uint32_t feature : {CAPS_FEATURE_UTLS_FORCE_ALPN, CAPS_FEATURE_RAW_TCP_HEADER, CAPS_FEATURE_UTLS,
                           CAPS_FEATURE_ECH, CAPS_FEATURE_ECH_QUERY_SERVER_NAME, CAPS_FEATURE_CERT_PUBLIC_KEY_SHA256,
                           CAPS_FEATURE_PINNED_PEER_CERT_SHA256, CAPS_FEATURE_XHTTP_EXTRA}) {
    uint32_t verdict = proxy_caps_check_feature(feature, r, true, &caps).verdict;
    if (verdict == CAPS_VERDICT_REJECT || verdict == CAPS_VERDICT_REJECT_STATE ||
        verdict == CAPS_VERDICT_REJECT_OTHER || verdict == CAPS_VERDICT_UNMAPPED)
      return true;
  }
  if (r->tls->ech_config.rfind("https://", 0) == 0 && r->tls->ech_config.size() > 8) return true;
  if (nonempty(object_at(outbound, "proxySettings"), "tag")) return true;
  if (nonempty(object_at(object_at(outbound, "streamSettings"), "sockopt"), "dialerProxy")) return true;
  const char *explicit_security = str(object_at(outbound, "streamSettings"), "security");
  return r->type == PROXY_TYPE_VMESS && r->cipher.value == "auto" && explicit_security && !strcmp(explicit_security, "tls");
}

bool notice_label(std::string_view label) {
  work_count(work_reader::subscription, 12 * label.size());
  std::string folded = subscription_text_fold(label);
  for (const char *word : {"hwid", "happ", "limit", "лимит", "не поддерж", "достигли", "истек", "истёк", "продл",
                           "expired", "renew"})
    if (folded.find(word) != std::string::npos) return true;
  return false;
}

ProxyConfigPtr parse_outbound(json_object *outbound, const char *name, bool from_subscription) {
  t_no_memory = false;
  if (!xray_outbound_is_proxy(outbound)) return nullptr;
  const char *protocol = str(outbound, "protocol");
  std::string who = identity(outbound, name);
  proxy_type_t type = xray_parser_protocol_type(protocol);
  if (!type) {
    if (protocol) xray_parser_log(LOG_LEVEL_WARN, "%s: unsupported xray protocol %s", who.c_str(), protocol);
    return nullptr;
  }
  if (!xray_outbound_validate_supported(outbound, name)) return nullptr;
  ProxyConfigPtr r = proxy_config_new();
  if (!r) {
    refuse(sizeof(ProxyConfig));
    return nullptr;
  }
  r->type = type;
  if (type == PROXY_TYPE_HYSTERIA &&
      int_of(object_at(object_at(outbound, "streamSettings"), "hysteriaSettings"), "version") >= 2)
    r->type = PROXY_TYPE_HYSTERIA2;
  if (!map_protocol(outbound, r.get(), who)) return nullptr;
  xray_parser_fill_endpoint(r.get(), outbound);
  if (!read_stream(outbound, r.get()) || t_no_memory) return nullptr;
  if (r->type == PROXY_TYPE_VMESS && !r->vmess_global_padding_set &&
      (r->cipher.value == "aes-128-gcm" || r->cipher.value == "chacha20-poly1305" || r->cipher.value == "auto")) {
    r->vmess_global_padding = true;
    r->vmess_global_padding_set = true;
  }
  if (!proxy_config_finalize_import(r.get())) return nullptr;
  if (r->server == "0.0.0.0" || r->port <= 0) {
    std::string_view label = !r->name.empty() ? std::string_view(r->name) : name && *name ? name : "unnamed";
    std::string id = proxy_format_log_id_parts(label, r->server, r->port);
    if (notice_label(label))
      xray_parser_log(LOG_LEVEL_WARN, "Skipping xray provider notice placeholder: %s", id.c_str());
    else
      xray_parser_log(LOG_LEVEL_INFO, "Skipping xray placeholder proxy: %s", id.c_str());
    return nullptr;
  }
  if (name && *name && !copy_text(r->name, name)) return nullptr;
  if (r->transport.value.empty()) set_text(r->transport, "tcp");
  if (r->extra->raw_xray_outbound.empty() && needs_raw(r.get(), outbound) &&
      !xray_parser_store_raw_outbound(r.get(), outbound, from_subscription))
    return nullptr;
  return r;
}

}  // namespace

void xray_parser_log(int level, const char *format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string label = proxy_log_sanitize(current_label(), 256);
  if (!label.empty())
    logger_log(level, kModule, "%s: %s", label.c_str(), message);
  else
    logger_log(level, kModule, "%s", message);
}

proxy_type_t xray_parser_protocol_type(const char *protocol) {
  if (!protocol) return 0;
  static const struct {
    const char *name;
    proxy_type_t type;
  } kTable[] = {{"vless", PROXY_TYPE_VLESS},       {"vmess", PROXY_TYPE_VMESS}, {"trojan", PROXY_TYPE_TROJAN},
                {"shadowsocks", PROXY_TYPE_SHADOWSOCKS}, {"socks", PROXY_TYPE_SOCKS}, {"http", PROXY_TYPE_HTTP},
                {"hysteria", PROXY_TYPE_HYSTERIA}, {"hysteria2", PROXY_TYPE_HYSTERIA2}};
  for (const auto &e : kTable)
    if (!strcmp(protocol, e.name)) return e.type;
  return 0;
}

int xray_outbound_is_proxy(json_object *o) {
  if (!o || !json_object_is_type(o, json_type_object)) return 0;
  const char *protocol = str(o, "protocol");
  if (!protocol || !strcmp(protocol, "freedom") || !strcmp(protocol, "blackhole") || !strcmp(protocol, "dns")) return 0;
  const char *tag = str(o, "tag");
  if (tag && (!strcmp(tag, "direct") || !strcmp(tag, "block") || !strcmp(tag, "dns-out") || !strcmp(tag, "reject")))
    return 0;
  if (!strcmp(protocol, "socks") || !strcmp(protocol, "http")) {
    if (tag && strstr(tag, "upstream")) return 0;
    if (loopback_address(str(first_object(object_at(o, "settings"), "servers"), "address"))) return 0;
  }
  return 1;
}

void xray_outbound_strip_chaining(json_object *o) {
  if (!o || !json_object_is_type(o, json_type_object)) return;
  json_object_object_del(o, "proxySettings");
  if (json_object *sockopt = object_at(object_at(o, "streamSettings"), "sockopt"))
    json_object_object_del(sockopt, "dialerProxy");
}

int xray_parser_outbound_endpoint(json_object *o, const char **address, int *port) {
  if (address) *address = nullptr;
  if (port) *port = 0;
  json_object *settings = object_at(o, "settings");
  if (!settings) return 0;
  json_object *entry = first_object(settings, "vnext");
  if (!entry) entry = first_object(settings, "servers");
  if (!entry) entry = settings;
  const char *a = str(entry, "address");
  int p = int(int_of(entry, "port"));
  if (address) *address = a;
  if (port) *port = p;
  return a && *a && p > 0 ? 1 : 0;
}

void xray_parser_fill_endpoint(ProxyConfig *r, json_object *o) {
  if (!r || !r->server.empty()) return;
  const char *address = nullptr;
  int port = 0;
  xray_parser_outbound_endpoint(o, &address, &port);
  if (address && *address) copy_text(r->server, address);
  if (port > 0) r->port = port;
}

int xray_parser_store_raw_outbound(ProxyConfig *r, json_object *o, bool from_subscription) {
  if (!r || !o || !json_object_is_type(o, json_type_object)) return 0;
  json_object *copy_raw = nullptr;
  if (json_object_deep_copy(o, &copy_raw, nullptr) != 0 || !copy_raw) return refuse(0);
  json_ptr copy(copy_raw);
  xray_outbound_strip_chaining(copy.get());
  if (from_subscription) {
    json_object_object_del(copy.get(), "sendThrough");
    if (json_object *sockopt = object_at(object_at(copy.get(), "streamSettings"), "sockopt"))
      for (const char *key : {"mark", "interface", "tproxy"}) json_object_object_del(sockopt, key);
  }
  size_t length = 0;
  const char *text = json_object_to_json_string_length(copy.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE,
                                                       &length);
  if (!text) return refuse(0);
  // The outbound copied, then written out.
  work_count(work_reader::subscription, 2 * length);
  if (length == 0) return 0;
  return copy_text(r->extra->raw_xray_outbound, std::string_view(text, length)) ? 1 : 0;
}

int xray_outbound_validate_supported(json_object *o, const char *name) {
  const char *protocol = str(o, "protocol");
  std::string who = identity(o, name);
  auto fail = [&](const char *word) {
    xray_parser_log(LOG_LEVEL_WARN, "%s: malformed supported xray outbound %s: missing/invalid %s", who.c_str(),
                    protocol && *protocol ? protocol : "(unknown)", word);
    return 0;
  };
  if (!o || !json_object_is_type(o, json_type_object)) return fail("outbound");
  if (!protocol || !*protocol) return fail("protocol");
  proxy_type_t type = xray_parser_protocol_type(protocol);
  if (!type) return 1;
  json_object *settings = object_at(o, "settings");
  if (type == PROXY_TYPE_HYSTERIA || type == PROXY_TYPE_HYSTERIA2) {
    bool from_servers = false;
    json_object *entry = hysteria_entry(settings, &from_servers);
    if (!entry) return fail("address/port");
    if (!strcmp(protocol, "hysteria2") && !hysteria_password(o, entry, from_servers, true)) return fail("password");
    return 1;
  }
  if (!settings) return fail("settings");
  if (type == PROXY_TYPE_VLESS || type == PROXY_TYPE_VMESS) {
    json_object *server = first_object(settings, "vnext");
    if (!server) return fail("vnext[0]");
    if (!nonempty(server, "address")) return fail("address");
    if (int_of(server, "port") <= 0) return fail("port");
    json_object *user = first_object(server, "users");
    if (!user) return fail("users[0].id");
    if (!nonempty(user, "id")) return fail("user.id");
    return 1;
  }
  json_object *entry = nullptr;
  if (type == PROXY_TYPE_SHADOWSOCKS) {
    entry = first_object(settings, "servers");
    if (!entry) return fail("servers[0]");
  } else {
    bool direct = nonempty(settings, "address") && int_of(settings, "port") > 0;
    entry = direct ? settings : first_object(settings, "servers");
    if (!entry) return fail("servers[0]");
  }
  if (!nonempty(entry, "address")) return fail("address");
  if (int_of(entry, "port") <= 0) return fail("port");
  if (type == PROXY_TYPE_SHADOWSOCKS) {
    const char *method = str(entry, "method");
    if (!method || !ss_cipher_is_supported(ss_cipher_normalize(method))) return fail("method");
  }
  if ((type == PROXY_TYPE_TROJAN || type == PROXY_TYPE_SHADOWSOCKS) && !nonempty(entry, "password"))
    return fail("password");
  return 1;
}

int xray_parser_read_stream_settings(json_object *outbound, ProxyConfig *record) {
  return record && read_stream(outbound, record) ? 1 : 0;
}

ProxyConfigPtr xray_parser_parse_outbound(json_object *outbound, const char *name) {
  return parse_outbound(outbound, name, true);
}

int xray_parser_detect_body(const char *text, size_t length) {
  if (!text || length < 20) return 0;
  std::string_view t(text, length);
  work_count(work_reader::subscription, 3 * length);
  size_t first = t.find_first_not_of(" \t\r\n\v\f");
  return first != std::string_view::npos && t[first] == '[' && t.find("\"outbounds\"") != std::string_view::npos &&
                 t.find("\"protocol\"") != std::string_view::npos
             ? 1
             : 0;
}

json_object *xray_parser_select_outbound(json_object *object) {
  if (!object || !json_object_is_type(object, json_type_object)) return nullptr;
  json_object *outbounds = get(object, "outbounds");
  if (!outbounds || !json_object_is_type(outbounds, json_type_array)) return object;
  json_object *first = nullptr;
  for (size_t i = 0; i < json_object_array_length(outbounds); i++) {
    json_object *o = json_object_array_get_idx(outbounds, i);
    if (!xray_outbound_is_proxy(o)) continue;
    const char *tag = str(o, "tag");
    if (tag && !strcmp(tag, "proxy")) return o;
    if (!first) first = o;
  }
  return first;
}

ProxyConfigPtr xray_parser_parse_config_outbound(json_object *outbound, const char *name) {
  t_no_memory = false;
  if (!xray_outbound_is_proxy(outbound)) return nullptr;
  ProxyConfigPtr r = parse_outbound(outbound, name, false);
  if (!r) {
    proxy_type_t type = xray_parser_protocol_type(str(outbound, "protocol"));
    if (!type || t_no_memory) return nullptr;
    r = proxy_config_new();
    if (!r) {
      refuse(sizeof(ProxyConfig));
      return nullptr;
    }
    r->type = type;
    if (name && *name) copy_text(r->name, name);
    xray_parser_fill_endpoint(r.get(), outbound);
    if (!read_stream(outbound, r.get()) || t_no_memory || !proxy_config_finalize_import(r.get())) return nullptr;
  }
  if (r->transport.value.empty()) set_text(r->transport, "tcp");
  if (!xray_parser_store_raw_outbound(r.get(), outbound, false)) return nullptr;
  return r;
}

namespace {

// An import that met a refusal of memory keeps nothing.
int refuse_document(std::vector<ProxyConfigPtr> *out) {
  out->clear();
  return ERROR_MEMORY;
}

}  // namespace

int xray_parser_parse_json(const char *text, std::vector<ProxyConfigPtr> *out, size_t max_count,
                           xray_parser_filter_fn filter, void *filter_context, size_t *validated, bool config_mode) {
  if (validated) *validated = 0;
  if (!out) return -1;
  out->clear();
  if (!text || max_count == 0) return -1;
  t_no_memory = false;
  // The estimate, and the JSON library's parse that follows.
  work_count(work_reader::subscription, 2 * strlen(text));
  const json_parse_share share(text, kModule, "JSON");
  if (!share) return ERROR_MEMORY;
  json_ptr root(json_tokener_parse(text));
  if (!root) {
    xray_parser_log(LOG_LEVEL_ERR, "Failed to parse JSON");
    return -1;
  }
  const bool array = json_object_is_type(root.get(), json_type_array);
  if (array && json_object_array_length(root.get()) == 0) return -1;
  if (!array && !(config_mode && json_object_is_type(root.get(), json_type_object))) {
    xray_parser_log(LOG_LEVEL_ERR, "JSON root is neither an array nor an object");
    return -1;
  }
  const size_t count = array ? json_object_array_length(root.get()) : 1;
  for (size_t i = 0; i < count && out->size() < max_count; i++) {
    json_object *entry = array ? json_object_array_get_idx(root.get(), i) : root.get();
    work_count(work_reader::subscription);
    if (!entry || !json_object_is_type(entry, json_type_object)) continue;
    const char *remarks = str(entry, "remarks");
    // The entry's outbounds, or the entry itself as its one outbound.
    json_object *list = get(entry, "outbounds");
    const bool listed = list && json_object_is_type(list, json_type_array);
    if (!listed && !get(entry, "protocol")) continue;
    if (!config_mode) {
      for (const char *key : {"observatory", "burstObservatory"})
        if (get(entry, key))
          xray_parser_log(LOG_LEVEL_INFO,
                          "Xray JSON entry [%zu] (%s) contains provider %s; provider observer runtime is not "
                          "supported, ignoring observer runtime objects",
                          i, remarks ? remarks : "unnamed", key);
    }
    const size_t outbounds = listed ? json_object_array_length(list) : 1;
    for (size_t j = 0; j < outbounds && out->size() < max_count; j++) {
      json_object *o = listed ? json_object_array_get_idx(list, j) : entry;
      work_count(work_reader::subscription);
      ProxyConfigPtr record;
      if (!config_mode) {
        record = parse_outbound(o, remarks, true);
      } else {
        const char *name = nonempty(o, "remarks");
        if (!name) name = nonempty(o, "remark");
        if (!name) name = remarks && *remarks ? remarks : nullptr;
        if (!name) name = str(o, "tag");
        record = xray_parser_parse_config_outbound(o, name);
      }
      if (t_no_memory) return refuse_document(out);
      if (!record) continue;
      if (validated) (*validated)++;
      if (filter && !filter(record.get(), filter_context)) continue;
      if (!alloc_grow_for(out, 1)) {
        refuse((out->size() + 1) * sizeof(ProxyConfigPtr));
        return refuse_document(out);
      }
      out->push_back(std::move(record));
    }
  }
  if (!out->empty() || (validated && *validated > 0)) {
    xray_parser_log(LOG_LEVEL_INFO, "Parsed %zu proxies from Xray JSON", out->size());
    return 0;
  }
  out->clear();
  return -1;
}

ProxyConfigPtr xray_parser_parse_config_text(const char *text, const char *name) {
  if (!text || !*text) return nullptr;
  const json_parse_share share(text, kModule, "JSON");
  if (!share) return nullptr;
  json_ptr root(json_tokener_parse(text));
  if (!root || !json_object_is_type(root.get(), json_type_object)) return nullptr;
  json_object *outbound = xray_parser_select_outbound(root.get());
  return outbound ? xray_parser_parse_config_outbound(outbound, name) : nullptr;
}
