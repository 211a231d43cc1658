// Fixture records, JSON lookups and detail lines for the orchestrator cases.
#include "selftest/orchestrator_case_support.h"

#include "engine/runtime_probes.h"
#include "proxy/canonical_proxy.h"
#include "proxy/link_parser.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t PREVIEW_LIMIT = 240;

bool uses_uuid(proxy_type_t type) { return type == PROXY_TYPE_VLESS || type == PROXY_TYPE_VMESS; }

}  // namespace

ProxyConfigPtr fixture_record(proxy_type_t type, const char *transport, const char *security) {
  ProxyConfigPtr r = proxy_config_new();
  if (!r) return nullptr;
  r->type = type;
  r->server = kFixtureHost;
  r->port = kFixturePort;
  if (uses_uuid(type))
    r->uuid = kFixtureUuid;
  else
    r->password = kFixturePassword;
  if (type == PROXY_TYPE_VMESS) r->cipher.value = "auto";
  if (transport && *transport) r->transport.value = transport;
  if (security && *security) {
    r->security.value = security;
    if (std::strcmp(security, "tls") == 0 || std::strcmp(security, "reality") == 0) r->sni = kFixtureHost;
  }
  return r;
}

void fixture_set(proxy_field<std::string> &field, const char *value, proxy_field_state value_state) {
  field = {value ? value : "", value_state};
}

json_object *json_at(json_object *root, const char *path) {
  if (!root || !path) return nullptr;
  json_object *at = root;
  std::string rest = path;
  while (at) {
    size_t dot = rest.find('.');
    std::string key = rest.substr(0, dot);
    json_object *next = nullptr;
    if (!json_object_is_type(at, json_type_object) || !json_object_object_get_ex(at, key.c_str(), &next)) return nullptr;
    at = next;
    if (dot == std::string::npos) return at;
    rest = rest.substr(dot + 1);
  }
  return nullptr;
}

std::string json_text_at(json_object *root, const char *path) {
  json_object *value = json_at(root, path);
  return value && json_object_is_type(value, json_type_string) ? json_object_get_string(value) : "";
}

bool json_has(json_object *root, const char *path) {
  if (!root || !path) return false;
  const char *dot = std::strrchr(path, '.');
  json_object *parent = dot ? json_at(root, std::string(path, dot).c_str()) : root;
  return parent && json_object_is_type(parent, json_type_object) &&
         json_object_object_get_ex(parent, dot ? dot + 1 : path, nullptr);
}

int json_int_at(json_object *root, const char *path, int fallback) {
  json_object *value = json_at(root, path);
  return value && json_object_is_type(value, json_type_int) ? json_object_get_int(value) : fallback;
}

std::string json_preview(json_object *value) {
  if (!value) return "(none)";
  std::string text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (text.size() > PREVIEW_LIMIT) text = text.substr(0, PREVIEW_LIMIT) + "...";
  return text;
}

void detail_selection(selftest_cases &cases, const RouteSelection &s) {
  cases.detail("route=%s reason=%s rule=%s candidates=%llu xray_path=%u xray_reason=%s xray_rule=%s",
               proxy_decision_route_name(s.final_route), proxy_decision_reason_name(s.reason),
               s.rule ? s.rule : "(none)", static_cast<unsigned long long>(s.candidate_count), s.xray_path_allowed,
               proxy_decision_reason_name(s.xray_path_reason), s.xray_path_rule ? s.xray_path_rule : "(none)");
}

void detail_trace(selftest_cases &cases, const DecisionTrace &t) {
  cases.detail("trace route=%s reason=%s rule=%s xray_path=%u xray_reason=%s xray_rule=%s emit_reject=%u "
               "emit_reason=%s emit_rule=%s",
               proxy_decision_route_name(t.route), proxy_decision_reason_name(t.reason),
               t.route_rule ? t.route_rule : "(none)", t.xray_path_allowed,
               proxy_decision_reason_name(t.xray_path_reason), t.xray_path_rule ? t.xray_path_rule : "(none)",
               t.emit_reject, proxy_decision_reason_name(t.emit_reject_reason),
               t.emit_reject_rule ? t.emit_reject_rule : "(none)");
}

std::string state_text(const proxy_field<std::string> &field) {
  return "'" + field.value + "'/" + std::to_string(proxy_field_state_code(field.state));
}

std::string record_summary(const ProxyConfig *r) {
  if (!r) return "(none)";
  char line[2048];
  std::snprintf(line, sizeof line,
                "type=%s server=%s port=%d security=%s transport=%s sni=%s flow=%s packet_encoding=%s "
                "grpc_service_name=%s utls=%d/%d fingerprint=%s cipher=%s finalmask=%s",
                proxy_type_name(r->type), r->server.c_str(), r->port,
                state_text(r->security).c_str(),
                state_text(r->transport).c_str(), r->sni.c_str(),
                state_text(r->extra->flow).c_str(),
                state_text(r->extra->packet_encoding).c_str(),
                r->grpc->service_name.value.c_str(), r->utls_enabled ? 1 : 0, proxy_toggle_code(r->utls_state),
                r->tls->fingerprint.value.c_str(), r->cipher.value.c_str(),
                state_text(r->extra->finalmask).c_str());
  return line;
}

std::string percent_encode(std::string_view text) {
  static const char *const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string fixture_text(std::string_view pattern, std::string_view document) {
  const std::pair<std::string_view, std::string> values[] = {
      {"${UUID}", kFixtureUuid},
      {"${HOST}", kFixtureHost},
      {"${PASSWORD}", kFixturePassword},
      {"${REALITY_KEY}", kFixtureRealityKey},
      {"${SHORT_ID}", kFixtureShortId},
      {"${SS_USERINFO}", kFixtureSsUserinfo},
      {"${DOC}", percent_encode(document)},
  };
  std::string out;
  while (!pattern.empty()) {
    const size_t at = pattern.find("${");
    out += pattern.substr(0, at);
    if (at == std::string_view::npos) break;
    pattern.remove_prefix(at);
    bool replaced = false;
    for (const auto &[name, value] : values) {
      if (pattern.substr(0, name.size()) != name) continue;
      out += value;
      pattern.remove_prefix(name.size());
      replaced = true;
      break;
    }
    if (!replaced) {
      out += pattern.substr(0, 2);
      pattern.remove_prefix(2);
    }
  }
  return out;
}

ProxyConfigPtr dispatch_parse(std::string_view link) { return proxy_parse_url(link); }

void run_link_case(selftest_cases &cases, const link_case &c) {
  parsed_records r;
  for (const link_input &in : c.links) r.push_back(in.parse(fixture_text(in.link, in.document ? in.document : "")));
  if (!cases.check(c.expect(r), "%s", c.label))
    for (size_t i = 0; i < r.size(); ++i) cases.detail("[%zu] %s", i, record_summary(r[i].get()).c_str());
}

bool all_present(const parsed_records &records) {
  for (const ProxyConfigPtr &p : records)
    if (!p) return false;
  return !records.empty();
}

bool all_absent(const parsed_records &records) {
  for (const ProxyConfigPtr &p : records)
    if (p) return false;
  return true;
}

bool singbox_carries_natively(const char *transport) {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, transport, nullptr);
  CanonicalProxyPtr model = p ? proxy_canonical_wrap(std::move(p)) : nullptr;
  if (!model) return false;
  EngineCapabilitySet caps;
  proxy_caps_probe_singbox(model.get(), &caps);
  return std::strcmp(transport, "kcp") == 0 ? caps.native_mkcp != 0 : caps.native_xhttp != 0;
}
