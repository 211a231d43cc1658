// Compiling soft matrix documents (leniently for the daemon's files, strictly
// for the editor), the exact issues the editor reports, the "semantic_noop"
// warning, and evaluating compiled rules against a proxy's facts.
#include "engine/soft_matrix.h"

#include "core/logger.h"
#include "core/utf8_text.h"
#include "engine/decision_subjects.h"
#include "platform/json_ptr.h"
#include "platform/work_count.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

namespace {

constexpr const char *kModule = "proxy_soft_matrix";

// The issue record of the validation running on this thread (none outside).
thread_local SoftMatrixIssue *t_issue = nullptr;

std::string format_path(const std::string &internal) {
  if (internal == "top-level") return "$";
  std::string out = "$.";
  for (size_t i = 0; i < internal.size() && out.size() < 190;) {
    if (internal[i] == '[') {
      size_t close = internal.find(']', i);
      std::string digits = close == std::string::npos ? "" : internal.substr(i + 1, close - i - 1);
      bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
      if (numeric) {
        long n = std::strtol(digits.c_str(), nullptr, 10);
        out += "[" + std::to_string(n > 0 ? n - 1 : n) + "]";
        i = close + 1;
        continue;
      }
    }
    out += internal[i++];
  }
  if (out.size() > 190) out.resize(190);
  return out;
}

void record(bool warning, const char *code, const std::string &path, const char *field, const char *format,
            va_list args) {
  SoftMatrixIssue *issue = t_issue;
  if (!issue) return;
  bool recorded = issue->code[0] != '\0';
  if (warning && recorded) return;
  if (!warning && recorded && !issue->warning) return;
  *issue = SoftMatrixIssue{};
  issue->warning = warning;
  std::snprintf(issue->code, sizeof issue->code, "%s", code);
  std::string p = format_path(path);
  if (field && *field && p.size() + std::strlen(field) + 2 < sizeof issue->path) {
    if (field[0] != '[') p += '.';
    p += field;
  }
  std::snprintf(issue->path, sizeof issue->path, "%s", p.c_str());
  std::vsnprintf(issue->message, sizeof issue->message, format, args);
}

__attribute__((format(printf, 4, 5))) int issue(const char *code, const std::string &path, const char *field,
                                                const char *format, ...) {
  va_list args;
  va_start(args, format);
  record(false, code, path, field, format, args);
  va_end(args);
  return 0;
}

__attribute__((format(printf, 3, 4))) void warning(const std::string &path, const char *field, const char *format,
                                                   ...) {
  va_list args;
  va_start(args, format);
  record(true, "semantic_noop", path, field, format, args);
  va_end(args);
}

#define KX_WARN(...) logger_log(LOG_LEVEL_WARN, kModule, __VA_ARGS__)

// Restores the previous issue record when a validation ends.
struct IssueScope {
  SoftMatrixIssue *previous;
  explicit IssueScope(SoftMatrixIssue *current) : previous(t_issue) { t_issue = current; }
  ~IssueScope() { t_issue = previous; }
};

bool key_in(const char *key, std::initializer_list<const char *> allowed) {
  for (const char *a : allowed)
    if (std::strcmp(key, a) == 0) return true;
  return false;
}

// 1 when every key of the object is allowed; else the issue "unknown_key".
int keys_known(json_object *value, std::initializer_list<const char *> allowed, const std::string &path,
               bool log_it) {
  json_object_object_foreach(value, key, member) {
    (void)member;
    work_count(work_reader::soft_matrix);
    if (key_in(key, allowed)) continue;
    if (log_it) KX_WARN("Ignoring soft matrix %s: unknown key '%s'", path.c_str(), key);
    return issue("unknown_key", path, key, "Unknown key '%s'", key);
  }
  return 1;
}

json_object *member(json_object *object, const char *key) {
  json_object *value = nullptr;
  return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

bool has_member(json_object *object, const char *key) { return json_object_object_get_ex(object, key, nullptr); }

bool is_string(json_object *v) { return v && json_object_is_type(v, json_type_string); }

// ---- values and conditions ------------------------------------------------

int parse_value(json_object *v, uint32_t type, const std::string &path, SoftMatchValue *out) {
  work_count(work_reader::soft_matrix);
  out->type = type;
  if (type == PROXY_FACT_BOOL) {
    if (!v || !json_object_is_type(v, json_type_boolean))
      return issue("invalid_type", path, nullptr, "Expected a boolean value");
    out->boolean = json_object_get_boolean(v);
    return 1;
  }
  if (!is_string(v) || json_object_get_string_len(v) == 0)
    return issue("invalid_value", path, nullptr, "Expected a non-empty string value");
  out->text.assign(json_object_get_string(v), json_object_get_string_len(v));
  return 1;
}

int parse_condition(json_object *c, const std::string &path, SoftCondition *out) {
  work_count(work_reader::soft_matrix);
  if (!c || !json_object_is_type(c, json_type_object))
    return issue("invalid_type", path, nullptr, "Condition must be an object");
  if (!keys_known(c, {"fact", "eq", "in", "neq", "not_in"}, path, false)) return 0;
  json_object *fact = member(c, "fact");
  if (!is_string(fact) || json_object_get_string_len(fact) == 0)
    return issue("missing_fact", path, "fact", "Fact must be a non-empty string");
  const proxy_fact_row *row = proxy_fact_lookup_name(json_object_get_string(fact));
  if (!row) return issue("unknown_fact", path, "fact", "Unknown fact '%s'", json_object_get_string(fact));
  if (has_member(c, "neq") || has_member(c, "not_in"))
    return issue("unsupported_operator", path, nullptr, "Operators neq and not_in are not supported");
  bool eq = has_member(c, "eq");
  bool in = has_member(c, "in");
  if (eq == in) return issue("invalid_operator_count", path, nullptr, "Exactly one of eq or in is required");
  out->fact_id = row->id;
  out->value_type = row->value_type;
  if (eq) {
    out->op = SOFT_OP_EQ;
    out->values.resize(1);
    return parse_value(member(c, "eq"), row->value_type, path + ".eq", &out->values[0]);
  }
  out->op = SOFT_OP_IN;
  const std::string in_path = path + ".in";
  json_object *list = member(c, "in");
  if (!list || !json_object_is_type(list, json_type_array))
    return issue("invalid_type", in_path, nullptr, "Expected a non-empty array");
  size_t n = json_object_array_length(list);
  if (n == 0) return issue("empty_array", in_path, nullptr, "Value array must not be empty");
  out->values.resize(n);
  for (size_t i = 0; i < n; ++i)
    if (!parse_value(json_object_array_get_idx(list, i), row->value_type, in_path + "[" + std::to_string(i + 1) + "]",
                     &out->values[i]))
      return 0;
  return 1;
}

int parse_group(json_object *g, const char *kind, int n, SoftMatchGroup *out) {
  const std::string path = std::string(kind) + "_rules[" + std::to_string(n) + "].match";
  if (!g || !json_object_is_type(g, json_type_object))
    return issue("invalid_type", path, nullptr, "Match must be an object");
  if (!keys_known(g, {"all", "any"}, path, false)) return 0;
  bool all = has_member(g, "all");
  bool any = has_member(g, "any");
  if (all == any) {
    KX_WARN("Ignoring soft matrix %s: exactly one of match.all/match.any is required", path.c_str());
    return issue("invalid_match_group", path, nullptr, "Exactly one of all or any is required");
  }
  const char *key = all ? "all" : "any";
  out->mode = all ? SOFT_MATCH_ALL : SOFT_MATCH_ANY;
  json_object *list = member(g, key);
  if (!list || !json_object_is_type(list, json_type_array))
    return issue("invalid_type", path, key, "Match group must be an array");
  size_t count = json_object_array_length(list);
  if (count == 0) return issue("empty_array", path, key, "Match group must not be empty");
  out->conditions.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string cpath = path + "." + key + "[" + std::to_string(i + 1) + "]";
    if (!parse_condition(json_object_array_get_idx(list, i), cpath, &out->conditions[i])) {
      KX_WARN("Ignoring soft matrix %s: invalid condition at index %zu", path.c_str(), i);
      out->conditions.clear();
      return 0;
    }
  }
  return 1;
}

// ---- routing rules --------------------------------------------------------

int parse_route_array(json_object *v, const std::string &path, std::vector<uint32_t> *out) {
  if (!v || !json_object_is_type(v, json_type_array))
    return issue("invalid_type", path, nullptr, "Expected a non-empty route array");
  size_t n = json_object_array_length(v);
  if (n == 0) return issue("empty_array", path, nullptr, "Route array must not be empty");
  for (size_t i = 0; i < n; ++i) {
    json_object *item = json_object_array_get_idx(v, i);
    work_count(work_reader::soft_matrix);
    const std::string field = "[" + std::to_string(i) + "]";
    if (!is_string(item)) return issue("invalid_type", path, field.c_str(), "Route must be a string");
    uint32_t route = 0;
    if (!soft_matrix_route_from_text(json_object_get_string(item), &route))
      return issue("unknown_route", path, field.c_str(), "Unknown route '%s'", json_object_get_string(item));
    out->push_back(route);
  }
  return 1;
}

int parse_routing_rule(json_object *r, int n, SoftRoutingRule *out) {
  const std::string path = "routing_rules[" + std::to_string(n) + "]";
  if (!r || !json_object_is_type(r, json_type_object))
    return issue("invalid_type", path, nullptr, "Routing rule must be an object");
  if (!keys_known(r, {"match", "route", "allow_routes", "deny_routes", "prefer_route"}, path, true)) return 0;
  json_object *match = member(r, "match");
  if (!match || !json_object_is_type(match, json_type_object)) {
    KX_WARN("Ignoring soft matrix routing_rules[%d]: missing match object", n);
    return issue("missing_match", path, "match", "Match must be an object");
  }
  if (!parse_group(match, "routing", n, &out->match)) return 0;
  out->rule_number = n;
  if (has_member(r, "route")) {
    json_object *route = member(r, "route");
    if (!is_string(route)) {
      KX_WARN("Ignoring soft matrix routing_rules[%d]: route must be a string", n);
      return issue("invalid_type", path, "route", "Route must be a string");
    }
    if (!soft_matrix_route_from_text(json_object_get_string(route), &out->route)) {
      const char *text = json_object_get_string(route);
      KX_WARN("Ignoring soft matrix routing_rules[%d]: unknown route '%s'", n, text ? text : "(null)");
      return issue("unknown_route", path, "route", "Unknown route '%s'", text ? text : "(null)");
    }
    out->has_route = true;
    if (has_member(r, "allow_routes") || has_member(r, "deny_routes") || has_member(r, "prefer_route")) {
      KX_WARN("Ignoring soft matrix routing_rules[%d]: route cannot be combined with "
              "allow_routes/deny_routes/prefer_route", n);
      return issue("conflicting_actions", path, nullptr,
                   "route cannot be combined with allow_routes, deny_routes, or prefer_route");
    }
  }
  if (has_member(r, "allow_routes") && !parse_route_array(member(r, "allow_routes"), path + ".allow_routes",
                                                          &out->allow_routes))
    return 0;
  if (has_member(r, "deny_routes") && !parse_route_array(member(r, "deny_routes"), path + ".deny_routes",
                                                         &out->deny_routes))
    return 0;
  if (has_member(r, "prefer_route")) {
    json_object *prefer = member(r, "prefer_route");
    if (!is_string(prefer) || !soft_matrix_route_from_text(json_object_get_string(prefer), &out->prefer_route)) {
      KX_WARN("Ignoring soft matrix routing_rules[%d]: prefer_route must be 'singbox' or 'xray'", n);
      return issue("unknown_route", path, "prefer_route", "prefer_route must be 'singbox' or 'xray'");
    }
    out->has_prefer_route = true;
  }
  if (!out->has_route && out->allow_routes.empty() && out->deny_routes.empty() && !out->has_prefer_route) {
    KX_WARN("Ignoring soft matrix routing_rules[%d]: missing action part", n);
    return issue("missing_action", path, nullptr, "At least one routing action is required");
  }
  return 1;
}

// ---- semantic no-ops ------------------------------------------------------

// A subject row applies to a subject named exactly `name` (prefix false) or
// starting with it without starting with `excluded`.
struct SubjectPattern {
  const char *name;
  bool prefix;
  const char *excluded;

  bool applies(const char *subject) const {
    if (!prefix) return std::strcmp(subject, name) == 0;
    if (std::strncmp(subject, name, std::strlen(name)) != 0) return false;
    return !excluded || std::strncmp(subject, excluded, std::strlen(excluded)) != 0;
  }
};

// A string fact with one or two accepted values, or a bool fact that must be
// true.
struct Requirement {
  SubjectPattern subject;
  const char *fact;
  const char *accepted[2];
};

#define KX_EXACT(n) SubjectPattern{n, false, nullptr}
#define KX_UNDER(n) SubjectPattern{n, true, nullptr}
#define KX_TRUE(subject, fact) Requirement{KX_EXACT(subject), fact, {nullptr, nullptr}}

const Requirement kRequirements[] = {
    {KX_EXACT("xhttp.extra"), "proxy.transport", {"xhttp", nullptr}},
    {KX_EXACT("transport.xhttp"), "proxy.transport", {"xhttp", nullptr}},
    {KX_UNDER("transport.xhttp."), "proxy.transport", {"xhttp", nullptr}},
    {KX_UNDER("transport.grpc."), "proxy.transport", {"grpc", nullptr}},
    {KX_EXACT("transport.ws"), "proxy.transport", {"ws", nullptr}},
    {KX_UNDER("transport.ws."), "proxy.transport", {"ws", nullptr}},
    {KX_EXACT("transport.httpupgrade"), "proxy.transport", {"httpupgrade", nullptr}},
    {KX_UNDER("transport.httpupgrade."), "proxy.transport", {"httpupgrade", nullptr}},
    {KX_EXACT("transport.http"), "proxy.transport", {"http", nullptr}},
    {KX_UNDER("transport.http."), "proxy.transport", {"http", nullptr}},
    {KX_EXACT("transport.h2"), "proxy.transport", {"h2", nullptr}},
    {KX_UNDER("transport.h2."), "proxy.transport", {"h2", nullptr}},
    {KX_EXACT("transport.kcp"), "proxy.transport", {"kcp", nullptr}},
    {KX_UNDER("transport.kcp."), "proxy.transport", {"kcp", nullptr}},
    {KX_EXACT("transport.raw_tcp_header"), "proxy.transport", {"tcp", "raw"}},
    {KX_UNDER("hysteria2."), "proxy.protocol", {"hysteria2", nullptr}},
    {KX_UNDER("vmess."), "proxy.protocol", {"vmess", nullptr}},
    {KX_UNDER("tls.reality."), "proxy.security", {"reality", nullptr}},
    {SubjectPattern{"tls.", true, "tls.reality."}, "proxy.security", {"tls", "reality"}},
    KX_TRUE("tls.fingerprint", "proxy.tls.has_fingerprint"),
    KX_TRUE("tls.utls", "proxy.tls.has_utls"),
    KX_TRUE("tls.utls.force_alpn", "proxy.tls.has_utls"),
    KX_TRUE("tls.ech", "proxy.tls.has_ech"),
    KX_TRUE("tls.ech.config", "proxy.tls.has_ech"),
    KX_TRUE("tls.ech.query_server_name", "proxy.tls.has_ech_query_server_name"),
    KX_TRUE("tls.certificate_public_key_sha256", "proxy.tls.has_cert_pin_sha256"),
    {KX_EXACT("tls.certificate_public_key_sha256"), "proxy.tls.cert_pin_kind", {"pubkey", "mixed"}},
    KX_TRUE("tls.pinned_peer_cert_sha256", "proxy.tls.has_cert_pin_sha256"),
    {KX_EXACT("tls.pinned_peer_cert_sha256"), "proxy.tls.cert_pin_kind", {"peer_cert", "mixed"}},
    KX_TRUE("tls.cert_pin", "proxy.tls.has_cert_pin_sha256"),
    KX_TRUE("tls.reality.spider_x", "proxy.reality.has_spider_x"),
    KX_TRUE("tls.reality.pqv", "proxy.reality.has_pqv"),
    KX_TRUE("transport.packet_encoding", "proxy.transport.has_packet_encoding"),
    KX_TRUE("transport.tcp_fast_open", "proxy.transport.has_tcp_fast_open"),
    KX_TRUE("transport.grpc.core", "proxy.grpc.has_service_name"),
    KX_TRUE("transport.grpc.service_name", "proxy.grpc.has_service_name"),
    KX_TRUE("transport.grpc.mode", "proxy.grpc.has_mode"),
    KX_TRUE("transport.grpc.authority", "proxy.grpc.has_authority"),
    KX_TRUE("transport.grpc.idle_timeout", "proxy.grpc.has_idle_timeout"),
    KX_TRUE("transport.grpc.health_check_timeout", "proxy.grpc.has_health_check_timeout"),
    KX_TRUE("transport.grpc.permit_without_stream", "proxy.grpc.has_permit_without_stream"),
    KX_TRUE("transport.ws.path", "proxy.ws.has_path"),
    KX_TRUE("transport.ws.host", "proxy.ws.has_host"),
    KX_TRUE("transport.ws.headers", "proxy.ws.has_headers"),
    KX_TRUE("transport.ws.early_data", "proxy.ws.has_early_data"),
    KX_TRUE("transport.ws.accept_proxy_protocol", "proxy.ws.has_accept_proxy_protocol"),
    KX_TRUE("transport.ws.heartbeat_period", "proxy.ws.has_heartbeat_period"),
    KX_TRUE("transport.http.path", "proxy.http.has_path"),
    KX_TRUE("transport.http.host", "proxy.http.has_host"),
    KX_TRUE("transport.http.method", "proxy.http.has_method"),
    KX_TRUE("transport.http.headers", "proxy.http.has_headers"),
    KX_TRUE("transport.h2.path", "proxy.h2.has_path"),
    KX_TRUE("transport.h2.host", "proxy.h2.has_host"),
    KX_TRUE("transport.httpupgrade.path", "proxy.httpupgrade.has_path"),
    KX_TRUE("transport.httpupgrade.host", "proxy.httpupgrade.has_host"),
    KX_TRUE("transport.httpupgrade.headers", "proxy.httpupgrade.has_headers"),
    KX_TRUE("transport.kcp.seed", "proxy.kcp.has_seed"),
    KX_TRUE("transport.kcp.header", "proxy.kcp.has_header"),
    KX_TRUE("transport.kcp.mtu", "proxy.kcp.has_mtu"),
    KX_TRUE("transport.kcp.tti", "proxy.kcp.has_tti"),
    KX_TRUE("transport.kcp.capacity", "proxy.kcp.has_capacity"),
    KX_TRUE("transport.kcp.uplink_capacity", "proxy.kcp.has_uplink_capacity"),
    KX_TRUE("transport.kcp.downlink_capacity", "proxy.kcp.has_downlink_capacity"),
    KX_TRUE("transport.kcp.congestion", "proxy.kcp.has_congestion"),
    KX_TRUE("transport.kcp.buffers", "proxy.kcp.has_buffers"),
    KX_TRUE("transport.kcp.read_buffer_size", "proxy.kcp.has_read_buffer_size"),
    KX_TRUE("transport.kcp.write_buffer_size", "proxy.kcp.has_write_buffer_size"),
    KX_TRUE("transport.xhttp.path", "proxy.xhttp.has_path"),
    KX_TRUE("transport.xhttp.host", "proxy.xhttp.has_host"),
    KX_TRUE("transport.xhttp.extra", "proxy.xhttp.has_extra"),
    KX_TRUE("xhttp.extra", "proxy.xhttp.has_extra"),
    KX_TRUE("transport.xhttp.headers", "proxy.xhttp.has_headers"),
    KX_TRUE("transport.xhttp.padding", "proxy.xhttp.has_padding"),
    KX_TRUE("transport.xhttp.session", "proxy.xhttp.has_session"),
    KX_TRUE("transport.xhttp.uplink", "proxy.xhttp.has_uplink"),
    KX_TRUE("transport.xhttp.stream", "proxy.xhttp.has_stream"),
    KX_TRUE("transport.xhttp.xmux", "proxy.xhttp.has_xmux"),
    KX_TRUE("transport.xhttp.download", "proxy.xhttp.has_download"),
    {KX_UNDER("transport.xhttp.download."), "proxy.xhttp.has_download", {nullptr, nullptr}},
    KX_TRUE("transport.xhttp.download.wrapper", "proxy.xhttp.download.is_wrapper"),
    {KX_UNDER("transport.xhttp.download.wrapper."), "proxy.xhttp.download.is_wrapper", {nullptr, nullptr}},
    KX_TRUE("hysteria2.finalmask", "proxy.hy2.has_finalmask"),
};
static_assert(sizeof kRequirements / sizeof kRequirements[0] == 82);

#define KX_DL(k) "proxy.xhttp.download.has_" k
#define KX_DOWNLOAD_KEYS                                                                                          \
  KX_DL("address"), KX_DL("port"), KX_DL("security"), KX_DL("finalmask"), KX_DL("tls_settings"),                \
      KX_DL("utls_settings"), KX_DL("reality_settings"), KX_DL("sockopt"), KX_DL("raw_settings"),                \
      KX_DL("tcp_settings"), KX_DL("kcp_settings"), KX_DL("grpc_settings"), KX_DL("ws_settings"),                \
      KX_DL("http_settings"), KX_DL("httpupgrade_settings"), KX_DL("quic_settings"), KX_DL("ds_settings"),       \
      KX_DL("gun_settings"), KX_DL("meek_settings"), KX_DL("hy2_settings"), KX_DL("hysteria_settings"),          \
      KX_DL("mekya_settings")

struct AnyOf {
  const char *subject;
  std::initializer_list<const char *> facts;
};

const AnyOf kAnyOf[] = {
    {"tls.reality.extras", {"proxy.reality.has_spider_x", "proxy.reality.has_pqv"}},
    {"transport.options", {"proxy.transport.has_packet_encoding", "proxy.transport.has_tcp_fast_open"}},
    {"transport.grpc.extended",
     {"proxy.grpc.has_mode", "proxy.grpc.has_authority", "proxy.grpc.has_idle_timeout",
      "proxy.grpc.has_health_check_timeout", "proxy.grpc.has_permit_without_stream"}},
    {"transport.grpc.xray_only", {"proxy.grpc.has_mode", "proxy.grpc.has_authority"}},
    {"transport.ws",
     {"proxy.ws.has_path", "proxy.ws.has_host", "proxy.ws.has_headers", "proxy.ws.has_early_data",
      "proxy.ws.has_accept_proxy_protocol", "proxy.ws.has_heartbeat_period"}},
    {"transport.ws.core", {"proxy.ws.has_path", "proxy.ws.has_host", "proxy.ws.has_headers"}},
    {"transport.ws.xray_extra", {"proxy.ws.has_accept_proxy_protocol", "proxy.ws.has_heartbeat_period"}},
    {"transport.http", {"proxy.http.has_path", "proxy.http.has_host", "proxy.http.has_method", "proxy.http.has_headers"}},
    {"transport.h2", {"proxy.h2.has_path", "proxy.h2.has_host"}},
    {"transport.httpupgrade",
     {"proxy.httpupgrade.has_path", "proxy.httpupgrade.has_host", "proxy.httpupgrade.has_headers"}},
    {"transport.xhttp.core", {"proxy.xhttp.has_path", "proxy.xhttp.has_host"}},
    {"transport.xhttp.download.wrapper", {KX_DL("network"), KX_DOWNLOAD_KEYS}},
    {"transport.xhttp.download.wrapper.xray_only", {KX_DOWNLOAD_KEYS}},
};

// What a rule's match says of the facts the subjects need: its first
// condition on each fact, found by the fact's id, and whether it rules out
// each requirement, worked out once per rule however many subjects ask.
class match_facts {
 public:
  explicit match_facts(const SoftMatchGroup &group) {
    for (const SoftCondition &c : group.conditions) {
      work_count(work_reader::soft_matrix);
      if (c.fact_id < by_fact_.size() && !by_fact_[c.fact_id]) by_fact_[c.fact_id] = &c;
    }
    conflicts_.fill(kUnknown);
  }

  const SoftCondition *condition_on(const char *fact) const {
    const proxy_fact_row *row = proxy_fact_lookup_name(fact);
    return row && row->id < by_fact_.size() ? by_fact_[row->id] : nullptr;
  }

  bool demands_false(const char *fact) const {
    const SoftCondition *c = condition_on(fact);
    return c && !c->values.empty() && c->values[0].type == PROXY_FACT_BOOL && !c->values[0].boolean;
  }

  bool requirement_conflicts(size_t requirement) {
    int8_t &known = conflicts_[requirement];
    if (known == kUnknown) known = work_out_conflict(kRequirements[requirement]) ? 1 : 0;
    return known == 1;
  }

 private:
  static constexpr int8_t kUnknown = -1;

  bool work_out_conflict(const Requirement &req) const {
    const SoftCondition *c = condition_on(req.fact);
    if (!c || c->values.empty()) return false;
    if (!req.accepted[0]) return c->values[0].type == PROXY_FACT_BOOL && !c->values[0].boolean;
    work_count(work_reader::soft_matrix, c->values.size());
    for (const SoftMatchValue &v : c->values)
      for (const char *a : req.accepted)
        if (a && v.type == PROXY_FACT_STRING && v.text == a) return false;
    return true;
  }

  std::array<const SoftCondition *, PROXY_FACT_COUNT> by_fact_{};
  std::array<int8_t, std::size(kRequirements)> conflicts_{};
};

// Warns when a subject of a match.all rule can never take effect because the
// match itself rules out what the subject needs. Never refuses the rule.
void check_semantic_noops(const SoftDecisionRule &rule, int n) {
  if (rule.match.mode != SOFT_MATCH_ALL) return;
  const std::string path = "decision_rules[" + std::to_string(n) + "]";
  match_facts match(rule.match);
  for (size_t j = 0; j < rule.subjects.size(); ++j) {
    const DecisionSubject *subject = proxy_subject_get(rule.subjects[j]);
    if (!subject) continue;
    const std::string field = "subjects[" + std::to_string(j) + "]";
    const Requirement *hit = nullptr;
    work_count(work_reader::soft_matrix, std::size(kRequirements) + std::size(kAnyOf));
    for (size_t r = 0; r < std::size(kRequirements); ++r) {
      if (kRequirements[r].subject.applies(subject->name) && match.requirement_conflicts(r)) {
        hit = &kRequirements[r];
        break;
      }
    }
    if (hit) {
      const char *s = subject->name;
      char requires_text[512];
      if (!hit->accepted[0]) {
        warning(path, field.c_str(), "Subject '%s' requires %s=%s and will be a no-op for this match.all", s,
                hit->fact, "true");
        std::snprintf(requires_text, sizeof requires_text, "%s=%s", hit->fact, "true");
      } else if (!hit->accepted[1]) {
        warning(path, field.c_str(), "Subject '%s' requires %s='%s' and will be a no-op for this match.all", s,
                hit->fact, hit->accepted[0]);
        std::snprintf(requires_text, sizeof requires_text, "%s='%s'", hit->fact, hit->accepted[0]);
      } else {
        warning(path, field.c_str(), "Subject '%s' requires %s in {'%s','%s'} and will be a no-op for this match.all",
                s, hit->fact, hit->accepted[0], hit->accepted[1]);
        std::snprintf(requires_text, sizeof requires_text, "%s in {'%s','%s'}", hit->fact, hit->accepted[0],
                      hit->accepted[1]);
      }
      KX_WARN("Soft matrix decision_rules[%d]: subject '%s' conflicts with match.all: it requires %s; rule remains "
              "loaded, but for matching proxies this subject will be a no-op",
              n, s, requires_text);
      continue;
    }
    for (const AnyOf &any : kAnyOf) {
      if (std::strcmp(any.subject, subject->name) != 0) continue;
      bool all_false = true;
      for (const char *fact : any.facts) all_false = all_false && match.demands_false(fact);
      if (!all_false) break;
      std::string list;
      for (const char *fact : any.facts) {
        if (!list.empty()) list += ", ";
        list += std::string(fact) + "=true";
      }
      if (list.size() > 1535) list.resize(1535);
      warning(path, field.c_str(), "Subject '%s' requires at least one of [%s] and will be a no-op for this match.all",
              subject->name, list.c_str());
      KX_WARN("Soft matrix decision_rules[%d]: subject '%s' conflicts with match.all: it requires at least one of "
              "[%s]; rule remains loaded, but for matching proxies this subject will be a no-op",
              n, subject->name, list.c_str());
      break;
    }
  }
}

// ---- decision rules -------------------------------------------------------

int parse_decision_rule(json_object *r, int n, SoftDecisionRule *out) {
  const std::string path = "decision_rules[" + std::to_string(n) + "]";
  if (!r || !json_object_is_type(r, json_type_object))
    return issue("invalid_type", path, nullptr, "Decision rule must be an object");
  if (!keys_known(r, {"match", "action_kind", "subjects"}, path, true)) return 0;
  json_object *match = member(r, "match");
  if (!match || !json_object_is_type(match, json_type_object))
    return issue("missing_match", path, "match", "Match must be an object");
  if (!parse_group(match, "decision", n, &out->match)) return 0;
  out->rule_number = n;
  json_object *action = member(r, "action_kind");
  if (!is_string(action)) {
    KX_WARN("Ignoring soft matrix decision_rules[%d]: missing action_kind", n);
    return issue("missing_action", path, "action_kind", "action_kind must be a string");
  }
  const char *action_text = json_object_get_string(action);
  static const char *const actions[] = {"drop_field", "drop_block", "drop_feature"};
  bool known = false;
  for (uint32_t a = 0; a < 3; ++a)
    if (std::strcmp(action_text, actions[a]) == 0) {
      out->action_kind = a;
      known = true;
    }
  if (!known) return issue("unknown_action", path, "action_kind", "Unknown action_kind '%s'", action_text);
  if (!has_member(r, "subjects")) return issue("missing_subjects", path, "subjects", "Subjects array is required");
  json_object *subjects = member(r, "subjects");
  if (!subjects) return issue("missing_subjects", path, "subjects", "Subjects are required");
  if (!json_object_is_type(subjects, json_type_array))
    return issue("invalid_type", path, "subjects", "Subjects must be an array");
  size_t count = json_object_array_length(subjects);
  if (count == 0) {
    KX_WARN("Ignoring soft matrix decision_rules[%d]: empty subjects is invalid", n);
    return issue("empty_array", path, "subjects", "Subjects must not be empty");
  }
  for (size_t j = 0; j < count; ++j) {
    json_object *item = json_object_array_get_idx(subjects, j);
    work_count(work_reader::soft_matrix);
    const std::string field = "subjects[" + std::to_string(j) + "]";
    if (!is_string(item) || json_object_get_string_len(item) == 0) {
      KX_WARN("Ignoring soft matrix decision_rules[%d]: subjects[%zu] must be a non-empty string", n, j + 1);
      return issue("invalid_value", path, field.c_str(), "Subject must be a non-empty string");
    }
    const char *name = json_object_get_string(item);
    const DecisionSubject *subject = proxy_subject_find(name);
    if (!subject) {
      KX_WARN("Ignoring soft matrix decision_rules[%d]: unknown subject '%s'", n, name);
      return issue("unknown_subject", path, field.c_str(), "Unknown subject '%s'", name);
    }
    if (subject->kind != out->action_kind) {
      KX_WARN("Ignoring soft matrix decision_rules[%d]: action_kind '%s' is incompatible with subject '%s'", n,
              action_text, name);
      return issue("incompatible_subject", path, field.c_str(), "Action '%s' is incompatible with subject '%s'",
                   action_text, name);
    }
    out->subjects.push_back(subject->id);
  }
  check_semantic_noops(*out, n);
  return 1;
}

template <typename Rule, typename Parse>
int parse_rules(json_object *array, const char *array_key, bool strict, std::vector<Rule> *out, Parse parse) {
  size_t count = json_object_array_length(array);
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    work_count(work_reader::soft_matrix);
    Rule rule;
    if (parse(json_object_array_get_idx(array, i), static_cast<int>(i + 1), &rule)) {
      out->push_back(std::move(rule));
      continue;
    }
    KX_WARN("Ignoring invalid soft matrix %s rule #%zu", array_key, i + 1);
    if (strict) {
      out->clear();
      return 0;
    }
  }
  return 1;
}

bool value_matches(const SoftMatchValue &v, uint32_t type, bool present, bool boolean, const char *text) {
  if (!present || v.type != type) return false;
  if (type == PROXY_FACT_BOOL) return v.boolean == boolean;
  return text && v.text == text;
}

const char *profile_text(uint32_t profile) {
  static const char *const names[] = {"none", "basic", "with_extra", "with_download"};
  return profile <= XHTTP_PROFILE_WITH_DOWNLOAD ? names[profile] : nullptr;
}

// The value of a runtime or route fact, read from the capability set or the
// requirements at match time.
bool context_fact(uint32_t id, const FactContext &ctx, bool *boolean, const char **text) {
  if (id >= 152 && id <= 158) {
    if (!ctx.caps) return false;
    const EngineCapabilitySet &c = *ctx.caps;
    const uint8_t flags[] = {c.native_xhttp, c.native_mkcp, c.native_tuic, c.native_mieru,
                             c.native_snell, c.native_sudoku, c.xhttp_extra_supported};
    *boolean = flags[id - 152] != 0;
    return true;
  }
  if (id >= 159 && id <= 164) {
    if (!ctx.requirements) return false;
    const RouteRequirements &q = *ctx.requirements;
    switch (id) {
      case 159: *boolean = q.requires_native_xhttp; return true;
      case 160: *boolean = q.requires_native_mkcp; return true;
      case 161: *text = profile_text(q.xhttp_profile); return *text != nullptr;
      case 162: *boolean = q.xhttp_has_extra; return true;
      case 163: *boolean = q.xhttp_has_download; return true;
      default: *boolean = q.transport_semantics_locked; return true;
    }
  }
  return false;
}

}  // namespace

int soft_matrix_route_from_text(const char *text, uint32_t *route) {
  if (!text) return 0;
  uint32_t r;
  if (std::strcmp(text, "singbox") == 0)
    r = ROUTE_SINGBOX;
  else if (std::strcmp(text, "xray") == 0)
    r = ROUTE_XRAY;
  else
    return 0;
  if (route) *route = r;
  return 1;
}

int proxy_soft_matrix_parse(json_object *doc, const char *array_key, uint32_t kind, bool strict, const char *label,
                            SoftMatrixRules *rules) {
  if (!rules || !array_key) return 0;
  const bool routing = kind == SOFT_MATRIX_ROUTING;
  if (routing) {
    rules->routing_rules.clear();
    rules->routing_loaded = false;
  } else {
    rules->decision_rules.clear();
    rules->decision_loaded = false;
  }
  const std::string top = "top-level";
  if (!doc || !json_object_is_type(doc, json_type_object))
    return issue("invalid_type", top, nullptr, "Matrix document must be an object");
  if (!keys_known(doc, {"schema", array_key}, top, true)) return 0;
  json_object *schema = member(doc, "schema");
  if (!schema || !json_object_is_type(schema, json_type_int)) {
    KX_WARN("Ignoring %s: missing integer schema", label ? label : "soft matrix");
    return issue("invalid_schema", top, "schema", "schema must be an integer");
  }
  int64_t version = json_object_get_int64(schema);
  if (version != 1) {
    KX_WARN("Ignoring %s: unsupported schema=%d", label ? label : "soft matrix", static_cast<int>(version));
    return issue("unsupported_schema", top, "schema", "Unsupported schema %d; expected %d", static_cast<int>(version), 1);
  }
  json_object *array = member(doc, array_key);
  if (!array) {
    KX_WARN("Ignoring soft matrix: missing %s array", array_key);
    return issue("missing_rules", top, array_key, "%s array is required", array_key);
  }
  if (!json_object_is_type(array, json_type_array)) {
    KX_WARN("Ignoring soft matrix: %s must be an array", array_key);
    return issue("invalid_type", top, array_key, "%s must be an array", array_key);
  }
  if (routing) {
    if (!parse_rules(array, array_key, strict, &rules->routing_rules, parse_routing_rule)) return 0;
    rules->routing_loaded = true;
  } else {
    if (!parse_rules(array, array_key, strict, &rules->decision_rules, parse_decision_rule)) return 0;
    rules->decision_loaded = true;
  }
  return 1;
}

int proxy_soft_matrix_validate_text(const char *text, size_t length, uint32_t kind, SoftMatrixIssue *out) {
  SoftMatrixIssue local;
  SoftMatrixIssue *target = out ? out : &local;
  *target = SoftMatrixIssue{};
  IssueScope scope(target);
  const std::string top = "top-level";
  if (!text) return issue("missing_content", top, nullptr, "Matrix content is required");
  if (length > SOFT_MATRIX_MAX_BYTES)
    return issue("document_too_large", top, nullptr, "Document exceeds the 256 KiB limit");
  size_t offset = 0;
  if (!utf8_text_valid(text, length, &offset))
    return issue("invalid_utf8", top, nullptr, "Invalid UTF-8 sequence at byte %zu", offset);
  json_tokener *tok = json_tokener_new_ex(32);
  if (!tok) return issue("out_of_memory", top, nullptr, "Failed to allocate the JSON parser");
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS | JSON_TOKENER_VALIDATE_UTF8);
  json_ptr doc(json_tokener_parse_ex(tok, text, static_cast<int>(length)));
  json_tokener_error err = json_tokener_get_error(tok);
  size_t end = json_tokener_get_parse_end(tok);
  json_tokener_free(tok);
  if (err != json_tokener_success && err != json_tokener_continue)
    return issue("invalid_json", top, nullptr, "JSON parse error at byte %zu: %s", end, json_tokener_error_desc(err));
  if (!doc) return issue("invalid_json", top, nullptr, "Content must be one complete JSON object");
  while (end < length && (text[end] == ' ' || text[end] == '\t' || text[end] == '\n' || text[end] == '\r')) ++end;
  if (end < length)
    return issue("trailing_data", top, nullptr, "Unexpected data after the JSON object at byte %zu", end);
  if (!json_object_is_type(doc.get(), json_type_object))
    return issue("invalid_type", top, nullptr, "Matrix document must be a JSON object");
  SoftMatrixRules rules;
  const bool routing = kind == SOFT_MATRIX_ROUTING;
  if (!proxy_soft_matrix_parse(doc.get(), routing ? "routing_rules" : "decision_rules", kind, true,
                               routing ? "soft routing matrix" : "soft decision matrix", &rules)) {
    if (target->code[0] == '\0' || target->warning)
      return issue("invalid_document", top, nullptr, "Document does not match the soft matrix schema");
    return 0;
  }
  return 1;
}

int proxy_fact_rule_matches(const SoftCondition &c, const FactContext &ctx) {
  const proxy_fact_row *row = proxy_fact_lookup(c.fact_id);
  if (!row) return 0;
  bool present = false;
  bool boolean = false;
  const char *text = nullptr;
  if (row->scope == PROXY_FACT_SCOPE_PROXY) {
    if (!ctx.facts) return 0;
    const ProxyFactEntry &e = ctx.facts->entries[c.fact_id];
    present = e.present && e.value_type == row->value_type;
    boolean = e.bool_value != 0;
    text = e.string_value;
  } else {
    present = context_fact(c.fact_id, ctx, &boolean, &text);
  }
  if (!present) return 0;
  if (c.op == SOFT_OP_EQ) return c.values.size() == 1 && value_matches(c.values[0], row->value_type, true, boolean, text);
  for (const SoftMatchValue &v : c.values)
    if (value_matches(v, row->value_type, true, boolean, text)) return 1;
  return 0;
}

int proxy_soft_matrix_group_matches(const SoftMatchGroup &group, const FactContext &ctx) {
  if (group.conditions.empty()) return 0;
  if (group.mode == SOFT_MATCH_ALL) {
    for (const SoftCondition &c : group.conditions)
      if (!proxy_fact_rule_matches(c, ctx)) return 0;
    return 1;
  }
  for (const SoftCondition &c : group.conditions)
    if (proxy_fact_rule_matches(c, ctx)) return 1;
  return 0;
}

void proxy_soft_matrix_apply_routing(const SoftRoutingRule &rule, RouteSelection *s) {
  if (!s) return;
  s->soft_route_rule = rule.rule_number;
  auto contains = [](const std::vector<uint32_t> &list, uint32_t route) {
    for (uint32_t r : list)
      if (r == route) return true;
    return false;
  };
  RouteSelection kept_list = *s;
  kept_list.candidate_count = 0;
  for (uint64_t i = 0; i < s->candidate_count; ++i) {
    uint32_t c = s->candidates[i];
    bool keep = rule.has_route ? c == rule.route : (rule.allow_routes.empty() || contains(rule.allow_routes, c));
    if (keep && contains(rule.deny_routes, c)) keep = false;
    if (keep) route_selection_add_candidate(&kept_list, c);
  }
  std::copy(kept_list.candidates, kept_list.candidates + ROUTE_MAX_CANDIDATES, s->candidates);
  s->candidate_count = kept_list.candidate_count;
  if (s->candidate_count == 0) {
    s->final_route = ROUTE_REJECT;
    s->reason = REASON_SOFT_ROUTE_DENIED;
    s->rule = "soft_route_denied";
  } else {
    auto kept = [&](uint32_t route) {
      for (uint64_t i = 0; i < s->candidate_count; ++i)
        if (s->candidates[i] == route) return true;
      return false;
    };
    bool has_preferred = rule.has_route || rule.has_prefer_route;
    uint32_t preferred = rule.has_route ? rule.route : rule.prefer_route;
    if (has_preferred && kept(preferred)) {
      s->final_route = preferred;
    } else if (kept(s->builtin_route)) {
      s->final_route = s->builtin_route;
    } else {
      s->final_route = ROUTE_REJECT;
      for (uint64_t i = 0; i < s->candidate_count; ++i)
        if (s->candidates[i] != ROUTE_REJECT) {
          s->final_route = s->candidates[i];
          break;
        }
    }
    s->reason = REASON_SOFT_ROUTE_OVERRIDE;
    s->rule = "soft_route_override";
  }
  bool xray_left = false;
  for (uint64_t i = 0; i < s->candidate_count; ++i) xray_left = xray_left || s->candidates[i] == ROUTE_XRAY;
  if (xray_left) {
    s->xray_path_allowed = 1;
  } else if (s->xray_path_allowed) {
    s->xray_path_allowed = 0;
    s->xray_path_reason = REASON_SOFT_ROUTE_DENIED;
    s->xray_path_rule = "soft_route_denied";
  }
}
