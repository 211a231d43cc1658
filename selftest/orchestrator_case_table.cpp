#include "selftest/orchestrator_case_table.h"

#include <unistd.h>

#include <cstring>

#include "core/environment.h"
#include "engine/runtime_probes.h"
#include "selftest/proxy_fixtures.h"

namespace orchestrator_table {

namespace {

constexpr const char *kFixtureHost = "proxy.example.com";
constexpr const char *kFixtureUuid = "6f1a2b3c-4d5e-4f60-8172-839405a6b7c8";

std::string text_or_none(const char *text) { return text ? text : "none"; }

void compare_code(const char *what, uint32_t want, uint32_t seen, const char *(*name)(uint32_t),
                  std::vector<std::string> *wrong) {
  if (want == kAnyCode || want == seen) return;
  wrong->push_back(std::string(what) + "=" + name(seen) + " (want " + name(want) + ")");
}

void compare_int(const char *what, int64_t want, int64_t seen, std::vector<std::string> *wrong) {
  if (want == seen) return;
  wrong->push_back(std::string(what) + "=" + std::to_string(seen) + " (want " + std::to_string(want) + ")");
}

void compare_text(const char *what, const char *want, const char *seen, std::vector<std::string> *wrong) {
  if (!want || (seen && std::strcmp(want, seen) == 0)) return;
  wrong->push_back(std::string(what) + "=" + text_or_none(seen) + " (want " + want + ")");
}

// The member at a '/'-separated path, or none.
json_object *json_at(json_object *root, const char *path) {
  json_object *node = root;
  std::string rest = path;
  while (node && !rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string key = rest.substr(0, slash);
    json_object *next = nullptr;
    if (!json_object_is_type(node, json_type_object) || !json_object_object_get_ex(node, key.c_str(), &next))
      return nullptr;
    node = next;
    rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
  }
  return node;
}

bool json_matches(json_object *value, const json_expect &want) {
  switch (want.kind) {
    case JSON_ABSENT: return value == nullptr;
    case JSON_PRESENT: return value != nullptr;
    case JSON_TEXT:
      return json_object_is_type(value, json_type_string) && std::strcmp(json_object_get_string(value), want.text) == 0;
    case JSON_INT: return json_object_is_type(value, json_type_int) && json_object_get_int64(value) == want.number;
    case JSON_TRUE: return json_object_is_type(value, json_type_boolean) && json_object_get_boolean(value);
    case JSON_ARRAY_OF_ONE_TEXT:
      return json_object_is_type(value, json_type_array) && json_object_array_length(value) == 1 &&
             std::strcmp(json_object_get_string(json_object_array_get_idx(value, 0)), want.text) == 0;
    default: return false;
  }
}

const char *want_text(const json_expect &want) {
  switch (want.kind) {
    case JSON_ABSENT: return "absent";
    case JSON_PRESENT: return "present";
    case JSON_TRUE: return "true";
    default: return want.text ? want.text : "a number";
  }
}

const char *field_name(uint32_t field) { return proxy_decision_field_name(field); }

void compare_field(const field_expect &want, const DecisionTrace &trace, std::vector<std::string> *wrong) {
  if (want.field == kAnyCode) return;
  const TraceFieldDecision *seen = selftests_trace_field_decision(&trace, want.field);
  if (!seen) {
    wrong->push_back(std::string("no field decision for ") + field_name(want.field));
    return;
  }
  compare_code("field decision", want.decision, seen->decision, proxy_decision_action_name, wrong);
  compare_code("field reason", want.reason, seen->reason, proxy_decision_reason_name, wrong);
  if (want.reported >= 0) compare_int("field reported", want.reported, seen->reported, wrong);
}

void compare_soft(const emit_expect &want, const DecisionTrace &trace, std::vector<std::string> *wrong) {
  if (want.soft_count >= 0) compare_int("soft decisions", want.soft_count, trace.soft_decision_count, wrong);
  for (const char *subject : want.soft_subjects) {
    bool found = false;
    for (uint64_t i = 0; i < trace.soft_decision_count; ++i)
      found = found || (trace.soft_decisions[i].subject && std::strcmp(trace.soft_decisions[i].subject, subject) == 0);
    if (!found) wrong->push_back(std::string("soft subject ") + subject + " not recorded");
  }
}

void compare_emit(const emit_expect &want, const EmitResult &r, bool with_soft, std::vector<std::string> *wrong) {
  if (want.status != kAnyCode) compare_int("status", want.status, r.status, wrong);
  const DecisionTrace &t = r.trace;
  route_expect_compare(want.trace, route_seen_of(t), wrong);
  if (with_soft) compare_soft(want, t, wrong);
  if (want.outbound_present >= 0) compare_int("outbound present", want.outbound_present, r.outbound != nullptr, wrong);
  compare_field(want.field, t, wrong);
  if (want.emit_reject >= 0) compare_int("emit_reject", want.emit_reject, t.emit_reject, wrong);
  compare_code("emit_reject_reason", want.emit_reject_reason, t.emit_reject_reason, proxy_decision_reason_name, wrong);
  compare_text("emit_reject_rule", want.emit_reject_rule, t.emit_reject_rule, wrong);
  if (want.outbound.size() == 0) return;
  if (!r.outbound) {
    wrong->push_back("no outbound");
    return;
  }
  json_expect_compare(r.outbound.get(), want.outbound, wrong);
}

void run_row(selftest_cases &cases, const orchestrator_case &row) {
  ProxyConfigPtr fixture = proxy_config_new();
  const char *labels[] = {row.query_label, row.emit_label, row.soft_label};
  if (!fixture) {
    for (const char *label : labels)
      if (label) cases.fail("%s", label);
    return;
  }
  orchestrator_standard_vless(*fixture);
  if (row.fixture) row.fixture(*fixture);
  if (!orchestrator_needs_met(row.needs, *fixture)) {
    for (const char *label : labels)
      if (label) cases.skip("%s (the installed sing-box cannot carry it natively)", label);
    return;
  }
  matrix_files_scope matrices(row.matrices);
  if (!matrices.failed_path().empty()) {
    for (const char *label : labels) {
      if (!label) continue;
      cases.fail("%s", label);
      cases.detail("failed to create %s", matrices.failed_path().c_str());
    }
    return;
  }
  if (row.query_label) {
    std::vector<std::string> wrong;
    route_query_compare(row.query, *fixture, &wrong);
    orchestrator_report(cases, row.query_label, wrong);
  }
  if (row.emit_label) {
    std::vector<std::string> wrong;
    if (row.query_before_emit) route_query_compare(row.query, *fixture, &wrong);
    EmitResult r = emit_run(row.emit, *fixture);
    compare_emit(row.emit, r, row.soft_label == nullptr, &wrong);
    std::vector<std::string> soft_wrong;
    if (row.soft_label) compare_soft(row.emit, r.trace, &soft_wrong);
    proxy_emit_result_release(&r);
    orchestrator_report(cases, row.emit_label, wrong);
    if (row.soft_label) orchestrator_report(cases, row.soft_label, soft_wrong);
  }
}

bool write_document(const matrix_document &doc, std::string *path, std::string *failed) {
  *path = env_path(std::string("/tmp/") + doc.file);
  if (selftests_write_text_file(path->c_str(), matrix_document_text(doc).c_str())) return true;
  if (failed->empty()) *failed = *path;
  path->clear();
  return false;
}

}  // namespace

void orchestrator_standard_vless(ProxyConfig &p) {
  p.type = PROXY_TYPE_VLESS;
  p.server = kFixtureHost;
  p.port = 443;
  p.uuid = kFixtureUuid;
  p.security.value = "tls";
  p.sni = kFixtureHost;
}

void route_expect_compare(const route_expect &want, const route_seen &seen, std::vector<std::string> *wrong) {
  if (want.candidates >= 0) compare_int("candidates", want.candidates, seen.candidates, wrong);
  compare_code("route", want.route, seen.route, proxy_decision_route_name, wrong);
  compare_code("reason", want.reason, seen.reason, proxy_decision_reason_name, wrong);
  compare_text("rule", want.rule, seen.rule, wrong);
  if (want.xray_allowed >= 0) compare_int("xray_path_allowed", want.xray_allowed, seen.xray_allowed, wrong);
  compare_code("xray_path_reason", want.xray_reason, seen.xray_reason, proxy_decision_reason_name, wrong);
  compare_text("xray_path_rule", want.xray_rule, seen.xray_rule, wrong);
  if (want.soft_rule != kAnySoftRule) compare_int("soft_route_rule", want.soft_rule, seen.soft_rule, wrong);
}

route_seen route_seen_of(const RouteSelection &s) {
  return {static_cast<int>(s.candidate_count),
          s.final_route,
          s.reason,
          s.rule,
          s.xray_path_allowed,
          s.xray_path_reason,
          s.xray_path_rule,
          s.soft_route_rule};
}

route_seen route_seen_of(const DecisionTrace &t) {
  return {-1,
          t.route,
          t.reason,
          t.route_rule,
          t.xray_path_allowed,
          t.xray_path_reason,
          t.xray_path_rule,
          t.soft_route_rule};
}

void route_query_compare(const route_expect &want, const ProxyConfig &fixture, std::vector<std::string> *wrong) {
  RouteSelection s;
  if (!selftests_fixture_query_route(&fixture, &s)) {
    wrong->push_back("the route query decided nothing");
    return;
  }
  route_expect_compare(want, route_seen_of(s), wrong);
}

EmitResult emit_run(const emit_expect &want, const ProxyConfig &fixture) {
  if (want.emitter == EMIT_VIA_XRAY_BRIDGE) return selftests_fixture_xray_bridge_emit(&fixture, want.tag, want.label);
  return selftests_fixture_singbox_emit(&fixture, want.tag);
}

void emit_expect_compare(const emit_expect &want, const EmitResult &r, std::vector<std::string> *wrong) {
  compare_emit(want, r, true, wrong);
}

void json_expect_compare(json_object *root, std::initializer_list<json_expect> want, std::vector<std::string> *wrong) {
  for (const json_expect &w : want) {
    json_object *value = json_at(root, w.path);
    if (json_matches(value, w)) continue;
    const char *seen =
        value ? json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
              : "absent";
    wrong->push_back(std::string(w.path) + "=" + seen + " (want " + want_text(w) +
                     (w.kind == JSON_INT ? " " + std::to_string(w.number) : std::string()) + ")");
  }
}

bool orchestrator_report(selftest_cases &cases, const char *label, const std::vector<std::string> &wrong) {
  if (cases.check(wrong.empty(), "%s", label)) return true;
  for (const std::string &line : wrong) cases.detail("%s", line.c_str());
  return false;
}

void orchestrator_run_cases(selftest_cases &cases, std::span<const orchestrator_case> rows) {
  for (const orchestrator_case &row : rows) run_row(cases, row);
}

matrix_files_scope::matrix_files_scope(std::initializer_list<matrix_document> documents) {
  if (documents.size() == 0) return;
  bool written = true;
  for (const matrix_document &doc : documents)
    written = write_document(doc, doc.action ? &decision_path_ : &routing_path_, &failed_) && written;
  if (written && !selftests_soft_matrix_paths(routing_path_.c_str(), decision_path_.c_str()))
    failed_ = routing_path_.empty() ? decision_path_ : routing_path_;
}

matrix_files_scope::~matrix_files_scope() {
  if (routing_path_.empty() && decision_path_.empty() && failed_.empty()) return;
  selftests_soft_matrix_off();
  if (!routing_path_.empty()) unlink(routing_path_.c_str());
  if (!decision_path_.empty()) unlink(decision_path_.c_str());
}

bool orchestrator_needs_met(uint32_t needs, const ProxyConfig &fixture) {
  if (needs == NEEDS_NOTHING) return true;
  CanonicalProxyPtr model = selftests_fixture_canonical(&fixture);
  if (!model) return false;
  EngineCapabilitySet caps;
  proxy_caps_probe_singbox(model.get(), &caps);
  if ((needs & NEEDS_NATIVE_XHTTP) && !caps.native_xhttp) return false;
  if ((needs & NEEDS_NATIVE_MKCP) && !caps.native_mkcp) return false;
  if ((needs & NEEDS_NATIVE_HY2_REALM) && !caps.native_hysteria2_realm) return false;
  return true;
}

namespace {

std::string quoted_list(std::initializer_list<const char *> items) {
  std::string out = "[";
  bool first = true;
  for (const char *item : items) {
    out += std::string(first ? "" : ",") + "\"" + item + "\"";
    first = false;
  }
  return out + "]";
}

std::string condition_text(const soft_condition &c) {
  if (!c.fact) return c.json;
  const std::string value = c.text ? std::string("\"") + c.text + "\"" : c.flag ? "true" : "false";
  return std::string("{\"fact\":\"") + c.fact + "\",\"eq\":" + value + "}";
}

std::string match_of(const matrix_document &doc) {
  const bool any = doc.all.size() == 0;
  std::string out = std::string("{\"match\":{\"") + (any ? "any" : "all") + "\":[";
  bool first = true;
  for (const soft_condition &c : any ? doc.any : doc.all) {
    out += (first ? "" : ",") + condition_text(c);
    first = false;
  }
  return out + "]}";
}

std::string rule_of(const matrix_document &doc) {
  if (doc.action)
    return match_of(doc) + ",\"action_kind\":\"" + doc.action + "\",\"subjects\":" + quoted_list(doc.subjects);
  if (doc.route) return match_of(doc) + ",\"route\":\"" + doc.route + "\"";
  return match_of(doc) + ",\"deny_routes\":" + quoted_list(doc.deny_routes);
}

}  // namespace

std::string matrix_document_text(const matrix_document &doc) {
  return std::string("{\"schema\":1,\"") + (doc.action ? "decision_rules" : "routing_rules") + "\":[" + rule_of(doc) +
         "}]}\n";
}

}  // namespace orchestrator_table
