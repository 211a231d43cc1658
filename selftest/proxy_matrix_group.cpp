// The proxy_matrix group: the capability model checked directly, feature by
// feature, without routing or emitting: xhttp extra key normalisation, the
// capability case table, single decision fields and the sing-box probe's
// xhttp extra answer.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "config/status_cache.h"
#include "engine/decision_subjects.h"
#include "engine/field_decisions.h"
#include "engine/runtime_probes.h"
#include "proxy/proxy_facts.h"
#include "proxy/xhttp_extra.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_matrix_cases.h"
#include "selftest/selftest_groups.h"

namespace {

constexpr const char *kUuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char *kServer = "proxy.example.com";

// ---- xhttp extra key normalisation ----------------------------------------

struct xhttp_key_case {
  std::optional<const char *> input;  // none: no key at all
  const char *expected;
  bool aliased;
};

const xhttp_key_case kXhttpKeys[] = {
    {std::nullopt, nullptr, false},
    {"", "", false},
    {"xPaddingBytes", "x_padding_bytes", false},
    {"noGRPCHeader", "no_grpc_header", false},
    {"sessionIDPlacement", "session_placement", true},
    {"uplinkHTTPMethod", "uplink_http_method", false},
    {"server-max-header-bytes", "server_max_header_bytes", false},
    {"x_padding_bytes", "x_padding_bytes", false},
    {"download", "download", false},
    {"downloadSettings", "download", true},
    {"download_settings", "download", true},
    {"download-settings", "download", true},
    {"DownloadSettings", "download", true},
    {"splithttpSettings", "xhttp_settings", true},
    {"splithttp_settings", "xhttp_settings", true},
    {"splithttp-settings", "xhttp_settings", true},
    {"uplinkMethod", "uplink_http_method", true},
    {"uplink_method", "uplink_http_method", true},
    {"uplink-method", "uplink_http_method", true},
    {"reuseSettings", "xmux", true},
    {"reuse_settings", "xmux", true},
    {"reuse-settings", "xmux", true},
    {"maxReuseTimes", "c_max_reuse_times", true},
    {"max_reuse_times", "c_max_reuse_times", true},
    {"max-reuse-times", "c_max_reuse_times", true},
};

// A passing row prints nothing; the table's one "[OK] " line follows when
// every key case passed.
int xhttp_key_rows(selftest_cases &cases) {
  int failed = 0;
  for (const xhttp_key_case &row : kXhttpKeys) {
    if (!row.input) {
      // The interface takes a key by value: an absent key cannot be passed.
      cases.skip("xhttp key normalization input=(null): an absent key cannot reach the normaliser");
      continue;
    }
    bool aliased = true;
    const std::string actual = xhttp_extra_normalize_key(*row.input, &aliased);
    if (actual == row.expected && aliased == row.aliased) continue;
    cases.fail("xhttp key normalization input=%s expected=%s actual=%s alias=%d expected_alias=%d", *row.input,
               row.expected, actual.c_str(), aliased ? 1 : 0, row.aliased ? 1 : 0);
    ++failed;
  }
  return failed;
}

// The canonical key keeps its value when a legacy alias of it follows.
int xhttp_canonical_key_wins(selftest_cases &cases) {
  std::string error;
  ProxyConfigPtr record = selftests_fixture_record(
      {{"transport", "xhttp"}, {"xhttp_extra", R"({"uplink_http_method":"POST","uplink-method":"GET"})"}}, &error);
  json_ptr extra;
  const char *mode = nullptr;
  bool passed = record && xhttp_extra_load(record.get(), &extra, &mode) && extra;
  json_object *method = nullptr;
  passed = passed && json_object_object_get_ex(extra.get(), "uplink_http_method", &method) &&
           json_object_is_type(method, json_type_string) && strcmp(json_object_get_string(method), "POST") == 0;
  if (passed) return 0;
  cases.fail("xhttp canonical key wins over a later hyphenated legacy alias");
  if (!record) cases.detail("%s", error.c_str());
  return 1;
}

bool fact_true(const ProxyFactSet &facts, const char *name) {
  const proxy_fact_row *row = proxy_fact_lookup_name(name);
  if (!row) return false;
  const ProxyFactEntry &entry = facts.entries[row->id];
  return entry.present && entry.value_type == PROXY_FACT_BOOL && entry.bool_value;
}

// One invalid member neither hides the other members' facts nor survives a
// drop of its own subject. Empty when it holds, else what was seen.
std::string xhttp_facts_and_drop() {
  std::string error;
  ProxyConfigPtr record = selftests_fixture_record(
      {{"type", "vless"},
       {"server", kServer},
       {"port", "443"},
       {"uuid", kUuid},
       {"transport", "xhttp"},
       {"xhttp_extra", R"({"sessionIDPlacement":"path","headers":{"X-Test":"1"},"no_grpc_header":"invalid"})"}},
      &error);
  CanonicalProxyPtr model = selftests_fixture_canonical(record.get());
  if (!model) return error.empty() ? "no model" : error;
  ProxyFactSet facts;
  if (!proxy_fact_set_build(model.get(), &facts)) return "the fact set was not built";
  for (const char *fact : {"proxy.xhttp.has_session_placement", "proxy.xhttp.has_headers",
                           "proxy.xhttp.has_no_grpc_header"}) {
    if (!fact_true(facts, fact)) return std::string("fact ") + fact + " not present and true";
  }
  const DecisionSubject *subject = proxy_subject_find("transport.xhttp.padding.no_grpc_header");
  FieldDropSet drops;
  if (!subject || !proxy_subject_mark_fields(subject->id, drops.drop, sizeof drops.drop) ||
      !proxy_canonical_drop_fields(model.get(), drops.drop, sizeof drops.drop))
    return "the no_grpc_header drop was not applied";
  json_ptr extra;
  const char *mode = nullptr;
  if (!xhttp_extra_load(model->config.get(), &extra, &mode) || !extra)
    return std::string("the extra no longer loads: ") + xhttp_error_text();
  json_object *placement = nullptr;
  json_object *headers = nullptr;
  const bool kept = json_object_object_get_ex(extra.get(), "session_placement", &placement) &&
                    strcmp(json_object_get_string(placement), "path") == 0 &&
                    json_object_object_get_ex(extra.get(), "headers", &headers) &&
                    json_object_is_type(headers, json_type_object);
  const bool dropped = !json_object_object_get_ex(extra.get(), "no_grpc_header", nullptr);
  if (kept && dropped) return "";
  return std::string("extra=") + json_object_to_json_string(extra.get());
}

// ---- single decision fields -----------------------------------------------

struct decision_case {
  const char *label;
  fixture_fields record;
  uint32_t route;
  uint32_t field;
  uint32_t decision;
  uint32_t decision_class;
  uint32_t reason;
  const char *rule;
};

constexpr uint32_t kUnmappedDecisionField = DECISION_FIELD_COUNT;

const decision_case kDecisionCases[] = {
    {"decision matrix rejects unmapped decision field",
     {{"type", "vless"}, {"server", kServer}, {"port", "443"}, {"uuid", kUuid}, {"transport", "ws"}, {"ws_path", "/"},
      {"security", "tls"}, {"sni", kServer}},
     ROUTE_SINGBOX, kUnmappedDecisionField, DECISION_REJECT, DECISION_CLASS_HARD, REASON_UNMAPPED_DECISION_FIELD,
     "unmapped_decision_field"},
    {"decision matrix drops xray packet_encoding on vless",
     {{"type", "vless"}, {"server", kServer}, {"port", "443"}, {"uuid", kUuid}, {"transport", "tcp"}, {"security", "tls"},
      {"sni", kServer}, {"packet_encoding", "xudp"}},
     ROUTE_XRAY, DECISION_FIELD_TRANSPORT_PACKET_ENCODING, DECISION_DROP, DECISION_CLASS_HARD,
     REASON_PACKET_ENCODING_UNSUPPORTED, "capability_drop"},
    {"decision matrix rejects invalid singbox packet_encoding on vless",
     {{"type", "vless"}, {"server", kServer}, {"port", "443"}, {"uuid", kUuid}, {"transport", "tcp"}, {"security", "tls"},
      {"sni", kServer}, {"packet_encoding", "bogus"}, {"packet_encoding_state", "3"}},
     ROUTE_SINGBOX, DECISION_FIELD_TRANSPORT_PACKET_ENCODING, DECISION_REJECT, DECISION_CLASS_HARD,
     REASON_PACKET_ENCODING_UNSUPPORTED, "capability_reject"},
    {"decision matrix preserves invalid xhttp mode for xray emitter reject",
     {{"type", "vless"}, {"server", kServer}, {"port", "443"}, {"uuid", kUuid}, {"transport", "xhttp"}, {"security", "tls"},
      {"sni", kServer}, {"xhttp_path", "/"}, {"xhttp_mode", "none"}, {"xhttp_mode_state", "3"}},
     ROUTE_XRAY, DECISION_FIELD_TRANSPORT_XHTTP_EXTRA, DECISION_REJECT, DECISION_CLASS_HARD, REASON_XHTTP_MODE_INVALID,
     "capability_reject"},
    {"decision matrix rejects invalid kcp header on xray path",
     {{"type", "vless"}, {"server", kServer}, {"port", "443"}, {"uuid", kUuid}, {"transport", "kcp"}, {"security", "tls"},
      {"sni", kServer}, {"kcp_seed", "fixture-seed"}, {"kcp_header", "bogus"}, {"kcp_header_state", "3"}},
     ROUTE_XRAY, DECISION_FIELD_TRANSPORT_KCP, DECISION_REJECT, DECISION_CLASS_HARD, REASON_KCP_CORE_INVALID,
     "capability_reject"},
    {"decision matrix emits sing-box tcp_fast_open on hy2",
     {{"type", "hysteria2"}, {"server", kServer}, {"port", "443"}, {"password", "fixture-password"}, {"tcp_fast_open", "1"}},
     ROUTE_SINGBOX, DECISION_FIELD_TRANSPORT_TCP_FAST_OPEN, DECISION_EMIT, DECISION_CLASS_SOFT, REASON_NONE,
     "capability_emit"},
};

bool decision_case_run(selftest_cases &cases, const decision_case &row) {
  std::string error;
  ProxyConfigPtr record = selftests_fixture_record(row.record, &error);
  CanonicalProxyPtr model = selftests_fixture_canonical(record.get());
  if (!model) {
    cases.fail("%s", row.label);
    cases.detail("%s", error.empty() ? "no model" : error.c_str());
    return false;
  }
  const FieldDecision got = proxy_orchestrator_decide_field(model.get(), row.route, row.field, nullptr);
  const bool passed = got.decision == row.decision && got.decision_class == row.decision_class &&
                      got.reason == row.reason && got.rule && strcmp(got.rule, row.rule) == 0;
  if (cases.check(passed, "%s", row.label)) return true;
  cases.detail("decision=%s class=%s reason=%s rule=%s", proxy_decision_action_name(got.decision),
               proxy_decision_class_name(got.decision_class), proxy_decision_reason_name(got.reason),
               got.rule ? got.rule : "(none)");
  return false;
}

// ---- the sing-box probe's xhttp extra answer -------------------------------

struct runtime_caps_case {
  const char *label;
  fixture_fields record;
  bool supported;
};

const runtime_caps_case kRuntimeCapsCases[] = {
    {"singbox runtime caps reject native-incompatible xhttp wrapper",
     {{"transport", "xhttp"}, {"xhttp_mode", "auto"}, {"xhttp_extra", kNativeOnlyXhttpExtra}}, false},
    {"singbox runtime caps keep mode-only xhttp surface valid", {{"transport", "xhttp"}, {"xhttp_mode", "packet-up"}},
     true},
    {"singbox runtime caps leave plain xhttp outside extra surface", {{"transport", "xhttp"}, {"xhttp_path", "/"}},
     true},
};

}  // namespace

int selftests_xhttp_key_cases(selftest_cases &cases) {
  int failed = xhttp_key_rows(cases);
  failed += xhttp_canonical_key_wins(cases);
  const std::string problem = xhttp_facts_and_drop();
  if (!cases.check(problem.empty(), "xhttp surface facts and field drops survive one invalid value")) {
    cases.detail("%s", problem.c_str());
    ++failed;
  }
  if (failed == 0) cases.check(true, "xhttp key normalization keeps acronym, hyphen, and alias semantics");
  return failed;
}

int selftests_decision_matrix_cases(selftest_cases &cases) {
  int failed = 0;
  for (const decision_case &row : kDecisionCases) failed += decision_case_run(cases, row) ? 0 : 1;
  return failed;
}

int selftests_singbox_runtime_caps_cases(selftest_cases &cases) {
  int failed = 0;
  for (const runtime_caps_case &row : kRuntimeCapsCases) {
    std::string error;
    ProxyConfigPtr record = selftests_fixture_record(row.record, &error);
    CanonicalProxyPtr model = selftests_fixture_canonical(record.get());
    EngineCapabilitySet caps;
    if (model) proxy_caps_probe_singbox(model.get(), &caps);
    const bool passed = model && (caps.xhttp_extra_supported != 0) == row.supported;
    failed += cases.check(passed, "%s", row.label) ? 0 : 1;
  }
  return failed;
}

int selftests_proxy_matrix() {
  selftest_cases cases;
  int total = selftests_xhttp_key_cases(cases);
  status_cache_reset();
  total += selftests_capability_table_cases(cases);
  total += selftests_decision_matrix_cases(cases);
  total += selftests_singbox_runtime_caps_cases(cases);
  printf("proxy_matrix_total: %d failure(s)\n", total);
  return total;
}
