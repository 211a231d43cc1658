// Soft matrix validation with exact issues, routing rules that override or
// deny an engine, the force flags that bypass both matrices, and decision
// drops that must happen before routing so that the emitters see the model
// the rules chose for.
#include "selftest/orchestrator_soft_routing_cases.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "engine/soft_matrix.h"
#include "proxy/link_schemes.h"
#include "proxy/xray_finalmask.h"
#include "selftest/orchestrator_case_table.h"
#include "selftest/orchestrator_fixture_records.h"
#include "selftest/proxy_fixtures.h"
#include "singbox/section_proxy_runtime.h"
#include "xray/xray_split_config.h"

using namespace orchestrator_fixtures;
using namespace orchestrator_table;

namespace {

constexpr int32_t kFixtureBridgePort = 21081;

// The conditions most rules match on.
constexpr soft_condition kVless = soft_protocol("vless");
constexpr soft_condition kGrpc = soft_transport("grpc");
constexpr soft_condition kWs = soft_transport("ws");
constexpr soft_condition kTls = soft_eq("proxy.security", "tls");

// ---- validation ------------------------------------------------------------------

struct validation_row {
  const char *label;
  uint32_t kind;
  std::string text;
  int valid;
  const char *code;  // the issue's code (a warning on a valid document)
  const char *path;  // none: unchecked
  const char *message_part;
};

std::vector<validation_row> validation_rows() {
  const std::string unknown_second_rule =
      R"({"schema":1,"routing_rules":[{"match":{"all":[{"fact":"proxy.protocol","eq":"vless"}]},"route":"xray"},)"
      R"({"match":{"all":[{"fact":"proxy.unknown","eq":"x"}]},"route":"xray"}]})";
  return {
      {"soft matrix validation reports the exact field path", SOFT_MATRIX_ROUTING, unknown_second_rule, 0,
       "unknown_fact", "$.routing_rules[1].match.all[0].fact", "proxy.unknown"},
      {"soft matrix validation reports invalid UTF-8", SOFT_MATRIX_ROUTING,
       "{\"schema\":1,\"note\":\"\xC0\xAF\",\"routing_rules\":[]}", 0, "invalid_utf8", nullptr, "byte"},
      {"soft matrix validation reports semantic no-op warning", SOFT_MATRIX_DECISION,
       matrix_document_text({.all = {kWs}, .action = "drop_field", .subjects = {"transport.grpc.mode"}}), 1,
       "semantic_noop", "$.decision_rules[0].subjects[0]", nullptr},
      {"soft matrix validation reports raw TCP header outside tcp/raw", SOFT_MATRIX_DECISION,
       matrix_document_text({.all = {kWs}, .action = "drop_field", .subjects = {"transport.raw_tcp_header"}}), 1,
       "semantic_noop", "$.decision_rules[0].subjects[0]", nullptr},
  };
}

void validation_cases(selftest_cases &cases, const std::vector<validation_row> &rows) {
  for (const validation_row &row : rows) {
    SoftMatrixIssue issue;
    const int valid = proxy_soft_matrix_validate_text(row.text.c_str(), row.text.size(), row.kind, &issue);
    std::vector<std::string> wrong;
    if (valid != row.valid) wrong.push_back("valid=" + std::to_string(valid));
    if (std::strcmp(issue.code, row.code) != 0) wrong.push_back(std::string("code=") + issue.code);
    if (row.path && std::strcmp(issue.path, row.path) != 0) wrong.push_back(std::string("path=") + issue.path);
    if (row.message_part && !std::strstr(issue.message, row.message_part))
      wrong.push_back(std::string("message=") + issue.message);
    if (row.valid && !issue.warning) wrong.push_back("the issue is not a warning");
    orchestrator_report(cases, row.label, wrong);
  }
}

// ---- routing rows -----------------------------------------------------------------

constexpr route_expect kSoftXray{.route = ROUTE_XRAY, .reason = REASON_SOFT_ROUTE_OVERRIDE, .soft_rule = 1};

constexpr orchestrator_case kEqAndAnyRows[] = {
    {.query_label = "soft matrix accepts minimal eq routing rule",
     .fixture = tcp_plain,
     .matrices = {{.file = "kx-soft-matrix-valid-eq-route-selftest.json", .all = {kVless, kTls}, .route = "xray"}},
     .query = kSoftXray},
    {.query_label = "soft matrix accepts transport-level any routing rule",
     .fixture = ws_early_data,
     .matrices = {{.file = "kx-soft-matrix-valid-any-route-selftest.json", .any = {kGrpc, kWs}, .route = "xray"}},
     .query = kSoftXray},
};

constexpr std::initializer_list<json_expect> kNoFingerprint = {json_absent("tls/utls/fingerprint")};

constexpr orchestrator_case kDecisionAcceptanceRows[] = {
    {.emit_label = "soft matrix accepts minimal eq decision rule",
     .fixture = grpc_chrome,
     .matrices = {{.file = "kx-soft-matrix-valid-eq-decision-selftest.json",
                   .all = {kVless, kGrpc, kTls},
                   .action = "drop_field",
                   .subjects = {"tls.fingerprint"}}},
     .emit = {.tag = "__soft_eq_decision__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"tls.fingerprint"},
              .outbound = kNoFingerprint}},
    {.emit_label = "soft matrix accepts transport-level any decision rule",
     .fixture = ws_chrome,
     .matrices = {{.file = "kx-soft-matrix-valid-any-decision-selftest.json",
                   .any = {kGrpc, kWs},
                   .action = "drop_field",
                   .subjects = {"tls.fingerprint"}}},
     .emit = {.tag = "__soft_any_decision__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"tls.fingerprint"},
              .outbound = kNoFingerprint}},
};

// Without the matrix sing-box stays a candidate: the deny rule narrows the
// candidates, it does not change what the runtime can carry.
void native_capability_separate_case(selftest_cases &cases) {
  static constexpr const char *kLabel = "orchestrator keeps native sing-box capability separate from soft routing";
  static constexpr const char *kRerouteLabel = "orchestrator reroutes soft-denied singbox proxy to xray";
  ProxyConfigPtr p = proxy_config_new();
  if (!p) {
    cases.fail("orchestrator applies soft routing deny");
    return;
  }
  orchestrator_standard_vless(*p);
  tcp_plain(*p);
  matrix_files_scope matrices(
      {{.file = "kx-soft-matrix-selftest.json", .all = {kVless, kTls}, .deny_routes = {"singbox"}}});
  if (!matrices.failed_path().empty()) {
    cases.fail("orchestrator applies soft routing deny");
    cases.detail("failed to create %s", matrices.failed_path().c_str());
    return;
  }
  const int candidate = selftests_fixture_singbox_candidate(p.get());
  std::vector<std::string> wrong;
  if (candidate != 1) wrong.push_back("singbox candidate without the matrix=" + std::to_string(candidate));
  orchestrator_report(cases, kLabel, wrong);
  wrong.clear();
  RouteSelection s;
  if (!selftests_fixture_query_route(p.get(), &s)) wrong.push_back("the route query decided nothing");
  route_expect_compare({.route = ROUTE_XRAY, .reason = REASON_SOFT_ROUTE_OVERRIDE}, route_seen_of(s), &wrong);
  orchestrator_report(cases, kRerouteLabel, wrong);
}

// Routing rules that deny an engine, force_singbox passing over both
// matrices, and a deprecated route name the load refuses.
constexpr route_expect kForcedSingbox{
    .candidates = 1, .route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX, .soft_rule = -1};
constexpr route_expect kDenyXray{.candidates = 1,
                                 .route = ROUTE_SINGBOX,
                                 .reason = REASON_SOFT_ROUTE_OVERRIDE,
                                 .xray_allowed = 0,
                                 .xray_reason = REASON_SOFT_ROUTE_DENIED,
                                 .xray_rule = "soft_route_denied"};

constexpr orchestrator_case kRoutingOverrideRows[] = {
    {.query_label = "force_singbox bypasses soft routing override",
     .emit_label = "force_singbox bypasses soft routing during build",
     .fixture = tcp_force_singbox,
     .matrices = {{.file = "kx-soft-matrix-selftest.json", .all = {kVless, kTls}, .deny_routes = {"singbox"}}},
     .query = kForcedSingbox,
     .emit = {.tag = "__soft_deny__",
              .status = EMIT_EMITTED,
              .trace = {.route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX, .soft_rule = -1}}},
    {.query_label = "soft routing deny updates xray path state after filtering",
     .emit_label = "orchestrator trace reflects soft-denied xray path",
     .fixture = tcp_plain,
     .matrices = {{.file = "kx-soft-matrix-deny-xray-selftest.json", .all = {kVless, kTls}, .deny_routes = {"xray"}}},
     .query = kDenyXray,
     .emit = {.tag = "__deny_xray__",
              .trace = {.route = ROUTE_SINGBOX,
                        .reason = REASON_SOFT_ROUTE_OVERRIDE,
                        .xray_allowed = 0,
                        .xray_reason = REASON_SOFT_ROUTE_DENIED,
                        .xray_rule = "soft_route_denied"}}},
    {.emit_label = "force_singbox bypasses soft decision matrix",
     .fixture = tcp_chrome_force_singbox,
     .matrices = {{.file = "kx-soft-routing-matrix-force-singbox-bypass-selftest.json",
                   .all = {kVless, kTls},
                   .route = "xray"},
                  {.file = "kx-soft-decision-matrix-force-singbox-bypass-selftest.json",
                   .all = {kVless, kTls},
                   .action = "drop_field",
                   .subjects = {"tls.fingerprint"}}},
     .emit = {.tag = "__force_singbox_bypass__",
              .status = EMIT_EMITTED,
              .trace = {.route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX, .soft_rule = -1},
              .soft_count = 0,
              .outbound = {json_text("tls/utls/fingerprint", "chrome")}}},
    {.query_label = "soft matrix rejects deprecated singbox_cv route",
     .fixture = tcp_plain,
     .matrices = {{.file = "kx-soft-matrix-invalid-singbox-cv-selftest.json", .all = {kVless}, .route = "singbox_cv"}},
     .query = {.route = ROUTE_SINGBOX, .reason = REASON_SINGBOX_SUPPORTED}},
};

// The uTLS fingerprint dropped by a decision rule or by the built-in pre-route
// rule, for sing-box and for xray.
constexpr orchestrator_case kFingerprintDropRows[] = {
    {.emit_label = "soft decision drop_field tls.fingerprint disables utls surface",
     .fixture = grpc_chrome,
     .matrices = {{.file = "kx-soft-matrix-fingerprint-drop-selftest.json",
                   .all = {kVless, kGrpc, kTls},
                   .action = "drop_field",
                   .subjects = {"tls.fingerprint"}}},
     .emit = {.tag = "__soft_drop_fingerprint__",
              .status = EMIT_EMITTED,
              .soft_subjects = {"tls.fingerprint"},
              .soft_count = 1,
              .outbound = {json_absent("tls/utls/fingerprint")}}},
    {.emit_label = "builtin pre-route drop removes conflicting utls block before singbox emit",
     .fixture = grpc_chrome_utls_disabled,
     .emit = {.tag = "__builtin_drop_disabled_utls_block__",
              .status = EMIT_EMITTED,
              .trace = {.route = ROUTE_SINGBOX},
              .field = {.field = DECISION_FIELD_TLS_FINGERPRINT, .reason = REASON_UTLS_CHILD_REQUIRES_PARENT},
              .outbound = {json_absent("tls/utls")}}},
    {.emit_label = "xray soft drop tls.fingerprint emits unsafe fingerprint",
     .fixture = grpc_chrome,
     .matrices = {{.file = "kx-soft-routing-fingerprint-xray-selftest.json",
                   .all = {kVless, kGrpc, kTls},
                   .route = "xray"},
                  {.file = "kx-soft-decision-fingerprint-xray-selftest.json",
                   .all = {kVless, kGrpc, kTls},
                   .action = "drop_field",
                   .subjects = {"tls.fingerprint"}}},
     .emit = {.tag = "__soft_drop_fingerprint_xray__",
              .label = "__selftest_soft_drop_fingerprint_xray__",
              .emitter = EMIT_VIA_XRAY_BRIDGE,
              .status = EMIT_EMITTED,
              .trace = {.route = ROUTE_XRAY},
              .soft_count = 1,
              .outbound = {json_text("streamSettings/security", "tls"),
                           json_text("streamSettings/tlsSettings/fingerprint", "unsafe")}}},
};

// What routing sees: the facts of the proxy's own transport only, force_xray
// ahead of every rule, and the model after the decision drops.
constexpr route_expect kStaleGrpc{
    .candidates = 2, .route = ROUTE_SINGBOX, .reason = REASON_SINGBOX_SUPPORTED, .soft_rule = -1};
constexpr route_expect kForcedXray{.candidates = 1, .route = ROUTE_XRAY, .reason = REASON_FORCE_XRAY, .soft_rule = -1};

constexpr orchestrator_case kRouteInputRows[] = {
    {.query_label = "soft routing ignores stale grpc facts outside grpc transport",
     .emit_label = "sing-box trace ignores stale grpc soft-routing fact match",
     .fixture = ws_stale_grpc_authority,
     .matrices = {{.file = "kx-soft-routing-matrix-stale-grpc-facts-selftest.json",
                   .all = {soft_eq("proxy.grpc.has_authority", true)},
                   .route = "xray"}},
     .query = kStaleGrpc,
     .emit = {.tag = "__stale_grpc_soft_route__",
              .trace = {.route = ROUTE_SINGBOX, .reason = REASON_SINGBOX_SUPPORTED, .soft_rule = -1}}},
    {.query_label = "force_xray bypasses soft routing matrix",
     .emit_label = "sing-box builder stops on force_xray before soft routing",
     .fixture = tcp_force_xray,
     .matrices = {{.file = "kx-soft-matrix-force-xray-bypass-selftest.json",
                   .all = {kVless, kTls},
                   .route = "singbox"}},
     .query = kForcedXray,
     .emit = {.tag = "__force_xray__",
              .status = EMIT_SKIPPED,
              .trace = {.route = ROUTE_XRAY, .reason = REASON_FORCE_XRAY, .soft_rule = -1},
              .soft_count = 0}},
    {.query_label = "decision matrix drops hy2 finalmask before routing",
     .emit_label = "sing-box builder receives post-decision hy2 model",
     .soft_label = "pre-route soft decision trace records dropped subject",
     .fixture = hysteria2_finalmask,
     .matrices = {{.file = "kx-soft-matrix-hy2-finalmask-selftest.json",
                   .all = {soft_protocol("hysteria2"), soft_eq("proxy.hy2.has_finalmask", true)},
                   .action = "drop_field",
                   .subjects = {"hysteria2.finalmask"}}},
     .query = {.route = ROUTE_SINGBOX, .reason = REASON_SINGBOX_SUPPORTED},
     .emit = {.tag = "__hy2_soft_route__",
              .status = EMIT_EMITTED,
              .trace = {.route = ROUTE_SINGBOX},
              .soft_subjects = {"hysteria2.finalmask"}}},
};

constexpr field_expect kGrpcExtendedDrop{
    .field = DECISION_FIELD_TRANSPORT_GRPC_EXTENDED, .reported = 1, .reason = REASON_GRPC_EXTENDED_UNSUPPORTED};
constexpr route_expect kForcedSingboxRoute{.route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX};

constexpr orchestrator_case kForceSingboxGrpcRows[] = {
    {.query_label = "force_singbox drops only xray-only grpc extras and keeps sing-box route",
     .emit_label = "sing-box builder drops only xray-only grpc extras under force_singbox",
     .fixture = grpc_extras_force_singbox,
     .query = kForcedSingboxRoute,
     .emit = {.tag = "__force_singbox_reject__",
              .status = EMIT_EMITTED,
              .field = kGrpcExtendedDrop,
              .outbound = {json_text("transport/idle_timeout", "60s"), json_text("transport/ping_timeout", "20s"),
                           json_true("transport/permit_without_stream"), json_absent("transport/authority")}}},
    {.query_label = "force_singbox drops invalid grpc extended block and keeps sing-box route",
     .emit_label = "sing-box builder drops full invalid grpc extended block under force_singbox",
     .fixture = grpc_invalid_permit_force_singbox,
     .query = kForcedSingboxRoute,
     .emit = {.tag = "__force_singbox_invalid_grpc_extended__",
              .status = EMIT_EMITTED,
              .field = kGrpcExtendedDrop,
              .outbound = {json_text("transport/service_name", "fixture-service"),
                           json_absent("transport/idle_timeout"), json_absent("transport/ping_timeout"),
                           json_absent("transport/permit_without_stream")}}},
};

// ---- hysteria2 realm with a FinalMask ------------------------------------------------

constexpr const char *kRealmFinalmaskLink =
    "hysteria2+realm://realm-token@realm.example.com:443/realm-id?auth=fixture-auth&sni=realm.example.com"
    "&fm=%7B%22udp%22%3A%5B%7B%22type%22%3A%22noise%22%2C%22settings%22%3A%7B%22reset%22%3A%2230-60%22%7D%7D%5D%2C"
    "%22quicParams%22%3A%7B%22udpHop%22%3A%7B%22ports%22%3A%2220000-20010%22%2C%22interval%22%3A%225%22%7D%7D%7D";

// A realm proxy's FinalMask blocks the canonical routes until the decision
// matrix drops it; the parser must keep it standalone (no hop ports derived
// from it) so that the drop leaves nothing of it behind.
void realm_finalmask_cases(selftest_cases &cases) {
  static constexpr const char *kBlockLabel = "hy2 realm finalmask blocks canonical route before soft drop";
  static constexpr const char *kClearLabel = "hy2 realm soft drop clears standalone finalmask surface before routing";
  static constexpr const char *kEmitLabel = "hy2 realm emits sing-box after fm soft drop";
  ProxyConfigPtr p = proxy_parse_hysteria2_url(kRealmFinalmaskLink);
  if (!p || proxy_config_finalmask_state(p.get()) != proxy_field_state::set ||
      proxy_quic_params_json_valid(p->extra->finalmask.value.c_str())) {
    cases.fail("hy2 realm parser keeps finalmask as standalone surface before matrix drop");
    if (p) cases.detail("finalmask state=%d", proxy_field_state_code(proxy_config_finalmask_state(p.get())));
    return;
  }
  if (!p->hysteria->hop_ports.empty() || p->hysteria->hop_interval.value != 0) {
    cases.fail("hy2 realm parser keeps fm overridable by soft matrix");
    cases.detail("hop ports=%s interval=%d", p->hysteria->hop_ports.c_str(), p->hysteria->hop_interval.value);
    return;
  }
  // Only a sing-box that carries the realm member can take the proxy once
  // the FinalMask is gone.
  if (!orchestrator_needs_met(NEEDS_NATIVE_HY2_REALM, *p)) {
    for (const char *label : {kBlockLabel, kClearLabel, kEmitLabel})
      cases.skip("%s (the installed sing-box cannot carry it natively)", label);
    return;
  }
  std::vector<std::string> wrong;
  RouteSelection s;
  if (!selftests_fixture_query_route(p.get(), &s)) wrong.push_back("the route query decided nothing");
  route_expect_compare({.route = ROUTE_REJECT, .reason = REASON_HY2_FINALMASK_REQUIRES_XRAY}, route_seen_of(s), &wrong);
  orchestrator_report(cases, kBlockLabel, wrong);

  matrix_files_scope matrices({{.file = "kx-soft-matrix-hy2-realm-finalmask-selftest.json",
                                .all = {soft_protocol("hysteria2"), soft_eq("proxy.hy2.has_realm", true),
                                        soft_eq("proxy.hy2.has_finalmask", true)},
                                .action = "drop_field",
                                .subjects = {"hysteria2.finalmask"}}});
  wrong.clear();
  if (!matrices.failed_path().empty()) {
    wrong.push_back("failed to create " + matrices.failed_path());
  } else {
    RoutePlan plan;
    if (!selftests_fixture_route_plan(p.get(), &plan) || !plan.proxy) {
      wrong.push_back("no route plan");
    } else {
      if (plan.route != ROUTE_SINGBOX)
        wrong.push_back(std::string("plan route=") + proxy_decision_route_name(plan.route));
      if (proxy_config_finalmask_state(plan.proxy.get()) != proxy_field_state::absent ||
          !plan.proxy->extra->finalmask.value.empty())
        wrong.push_back("the plan's record keeps a FinalMask");
      if (!plan.proxy->hysteria->hop_ports.empty() || plan.proxy->hysteria->hop_interval.value != 0)
        wrong.push_back("the plan's record keeps hop ports or an interval");
    }
    proxy_route_plan_release(&plan);
  }
  orchestrator_report(cases, kClearLabel, wrong);
  wrong.clear();
  EmitResult r = selftests_fixture_singbox_emit(p.get(), "__hy2_realm_soft_drop__");
  if (r.status != EMIT_EMITTED) wrong.push_back("status=" + std::to_string(r.status));
  if (r.trace.route != ROUTE_SINGBOX) wrong.push_back(std::string("route=") + proxy_decision_route_name(r.trace.route));
  proxy_emit_result_release(&r);
  orchestrator_report(cases, kEmitLabel, wrong);
}

// The xray bridge configuration is written from the record after the soft
// drop: the certificate pin xray would refuse beside the rest is gone.
void xray_post_soft_model_case(selftest_cases &cases) {
  static constexpr const char *kLabel = "xray generation uses post-soft proxy model";
  ProxyConfigPtr p = proxy_config_new();
  if (!p) {
    cases.fail("%s", kLabel);
    return;
  }
  orchestrator_standard_vless(*p);
  tcp_plain(*p);
  p->tls->cert_pin_sha256.value = std::string(64, 'a');
  p->xray_bridge_port = kFixtureBridgePort;
  section_proxy_runtime_mark_bridge(p.get());
  matrix_files_scope matrices(
      {{.file = "kx-soft-routing-matrix-xray-post-soft-selftest.json", .all = {kVless, kTls}, .route = "xray"},
       {.file = "kx-soft-decision-matrix-xray-post-soft-selftest.json",
        .all = {kVless, kTls, soft_eq("proxy.tls.has_cert_pin_sha256", true)},
        .action = "drop_field",
        .subjects = {"tls.certificate_public_key_sha256"}}});
  std::vector<std::string> wrong;
  if (!matrices.failed_path().empty()) {
    wrong.push_back("failed to create " + matrices.failed_path());
    orchestrator_report(cases, kLabel, wrong);
    return;
  }
  RouteSelection s;
  if (!selftests_fixture_query_route(p.get(), &s)) wrong.push_back("the route query decided nothing");
  route_expect_compare({.route = ROUTE_XRAY, .reason = REASON_SOFT_ROUTE_OVERRIDE}, route_seen_of(s), &wrong);
  std::string dir = env_path("/tmp/kx-post-soft-XXXXXX");
  if (!mkdtemp(dir.data())) {
    wrong.push_back("mkdtemp failed");
  } else {
    selftests_fixture_finalize(p.get());
    const int written = xray_write_bridge_config(p.get(), dir.c_str(), "__selftest_post_soft__");
    fs_remove_tree(dir.c_str());
    if (written != 0) wrong.push_back("xray_write_bridge_config=" + std::to_string(written));
  }
  orchestrator_report(cases, kLabel, wrong);
}

}  // namespace

void orchestrator_soft_routing_cases(selftest_cases &cases) {
  orchestrator_run_cases(cases, kEqAndAnyRows);
  validation_cases(cases, validation_rows());
  orchestrator_run_cases(cases, kDecisionAcceptanceRows);
  native_capability_separate_case(cases);
  orchestrator_run_cases(cases, kRoutingOverrideRows);
  orchestrator_run_cases(cases, kFingerprintDropRows);
  orchestrator_run_cases(cases, kRouteInputRows);
  realm_finalmask_cases(cases);
  xray_post_soft_model_case(cases);
  orchestrator_run_cases(cases, kForceSingboxGrpcRows);
}
