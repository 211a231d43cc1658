// The proxy orchestrator group: fixed links and hand-built records through
// the product's parsers, orchestrator, matrices and emitters. The frame runs
// the sections in order with both soft matrices off and ends with the
// configured matrices back in effect; the cases of its own are the opening
// link, forced-route traces, stale-field drops, routing escalation, raw
// passthrough, native SOCKS emit and the fast-path statistics.
#include "core/environment.h"
#include "core/file_utils.h"
#include "engine/soft_matrix_files.h"
#include "proxy/link_parser.h"
#include "selftest/orchestrator_case_support.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_orchestrator_sections.h"
#include "selftest/selftest_groups.h"
#include "singbox/section_proxy_runtime.h"
#include "xray/xray_split_config.h"

#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <string>

namespace {

constexpr const char *kGroup = "proxy_orchestrator";
constexpr int32_t kHy2RealmBridgePort = 21081;
constexpr int kSocksPort = 1080;

// ---- opening case -------------------------------------------------------------

void opening_case(selftest_cases &cases) {
  const std::string link = std::string("vless://") + kFixtureUuid + "@" + kFixtureHost +
                           ":443?security=tls&sni=" + kFixtureHost + "&type=tcp#orchestrator";
  EmitResult r = selftests_link_singbox_emit(link.c_str(), "__orchestrator_vless__");
  const std::string type = json_text_at(r.outbound.get(), "type");
  if (!cases.check(r.status == EMIT_EMITTED && type == "vless", "orchestrator builds vless from importer path"))
    cases.detail("status=%u type=%s", r.status, type.c_str());
  proxy_emit_result_release(&r);
}

// ---- forced-route traces ----------------------------------------------------

ProxyConfigPtr vless_tls_force_singbox() {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, "tcp", "tls");
  p->force_singbox = true;
  return p;
}

ProxyConfigPtr hy2_realm_force_xray() {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_HYSTERIA2, nullptr, "tls");
  p->protocol->realm_server_url = "https://realm.example.com/fixture";
  p->force_xray = true;
  return p;
}

bool str_eq(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

void force_singbox_traces(selftest_cases &cases) {
  ProxyConfigPtr p = vless_tls_force_singbox();
  RouteSelection s;
  int decided = selftests_fixture_query_route(p.get(), &s);
  if (!cases.check(decided == 1 && s.final_route == ROUTE_SINGBOX && s.reason == REASON_FORCE_SINGBOX &&
                       s.xray_path_allowed && s.xray_path_reason == REASON_NONE &&
                       str_eq(s.xray_path_rule, "xray_path_available"),
                   "force_singbox preserves explicit override reason in route trace"))
    detail_selection(cases, s);

  EmitResult r = selftests_fixture_singbox_emit(p.get(), "__force_singbox__");
  const DecisionTrace &t = r.trace;
  if (!cases.check(r.status == EMIT_EMITTED && t.route == ROUTE_SINGBOX && t.reason == REASON_FORCE_SINGBOX &&
                       t.xray_path_allowed && str_eq(t.xray_path_rule, "xray_path_available"),
                   "force_singbox preserves explicit override reason in build trace")) {
    cases.detail("status=%u", r.status);
    detail_trace(cases, t);
  }
  proxy_emit_result_release(&r);
}

void hy2_realm_force_xray_cases(selftest_cases &cases) {
  ProxyConfigPtr p = hy2_realm_force_xray();
  RouteSelection s;
  int decided = selftests_fixture_query_route(p.get(), &s);
  if (!cases.check(decided == 1 && s.candidate_count == 0 && s.final_route == ROUTE_REJECT &&
                       s.reason == REASON_UNSUPPORTED_PROTOCOL && !s.xray_path_allowed &&
                       s.xray_path_reason == REASON_UNSUPPORTED_PROTOCOL &&
                       str_eq(s.xray_path_rule, "xray_hy2_realm_unsupported") && s.rule,
                   "force_xray rejects on canonical xray blocker without fallback"))
    detail_selection(cases, s);

  EmitResult r = selftests_fixture_xray_bridge_emit(p.get(), "__force_xray_hy2_realm__",
                                                    "__selftest_force_xray_hy2_realm__");
  const DecisionTrace &t = r.trace;
  if (!cases.check(r.status == EMIT_REJECTED && t.route == ROUTE_REJECT && t.reason == REASON_UNSUPPORTED_PROTOCOL &&
                       t.xray_path_reason == REASON_UNSUPPORTED_PROTOCOL &&
                       str_eq(t.xray_path_rule, "xray_hy2_realm_unsupported") && !t.emit_reject,
                   "xray emit preserves pre-generator hy2 realm route rejection")) {
    cases.detail("status=%u", r.status);
    detail_trace(cases, t);
  }
  proxy_emit_result_release(&r);

  ProxyConfigPtr bridged = proxy_config_clone(p.get());
  const std::string dir = env_path("/tmp/kx-force-xray-hy2-realm-selftest");
  int rc = -1;
  if (bridged) {
    bridged->xray_bridge_port = kHy2RealmBridgePort;
    section_proxy_runtime_mark_bridge(bridged.get());
    selftests_fixture_finalize(bridged.get());
    rc = xray_write_bridge_config(bridged.get(), dir.c_str(), "__selftest_force_xray_hy2_realm__");
  }
  fs_remove_tree(dir.c_str());
  if (!cases.check(bridged && rc != 0, "force_xray still allows final xray emit failure for hy2 realm"))
    cases.detail("writer=%d", rc);
}

void force_singbox_pre_route_drops(selftest_cases &cases) {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, "tcp", "reality");
  p->reality->public_key.value = kFixtureRealityKey;
  p->reality->short_id.value = kFixtureShortId;
  p->reality->spider_x.value = "/";
  p->reality->pqv.value = "mlkem768";
  p->extra->flow.value = "xtls-rprx-vision-udp443";
  p->force_singbox = true;
  RoutePlan plan;
  int built = selftests_fixture_route_plan(p.get(), &plan);
  const ProxyConfig *q = plan.proxy.get();
  bool ok = built == 1 && plan.route == ROUTE_XRAY && q && q->reality->spider_x.value.empty() && q->reality->pqv.value.empty() &&
            !q->reality->spider_x.present() && !q->reality->pqv.present();
  if (!cases.check(ok, "force_singbox pre-route drops survive xray fallback preparation")) {
    cases.detail("built=%d route=%s", built, proxy_decision_route_name(plan.route));
    if (q)
      cases.detail("spider_x=%s pqv=%s", state_text(q->reality->spider_x).c_str(),
                   state_text(q->reality->pqv).c_str());
  }
  proxy_route_plan_release(&plan);
}

// ---- stale-field drops --------------------------------------------------------

struct field_drop {
  uint32_t field;
  uint32_t reason;
};

struct stale_case {
  const char *label;
  ProxyConfigPtr (*fixture)() = nullptr;
  uint32_t route;
  // True when every stale field is gone from the plan's record and the kept
  // ones are still there.
  bool (*cleaned)(const ProxyConfig &) = nullptr;
  field_drop drops[5];
  size_t drop_count;
};

ProxyConfigPtr vless_with(const char *transport) { return fixture_record(PROXY_TYPE_VLESS, transport, "tls"); }

ProxyConfigPtr grpc_with_stale_ws_xhttp() {
  ProxyConfigPtr p = vless_with("grpc");
  p->grpc->service_name.value = "svc";
  p->ws->path.value = "/ws";
  p->ws->host.value = "ws.example.com";
  p->xhttp->path.value = "/xhttp";
  p->xhttp->host.value = "xhttp.example.com";
  return p;
}

ProxyConfigPtr ws_with(void (*stale)(ProxyConfig &)) {
  ProxyConfigPtr p = vless_with("ws");
  p->ws->path.value = "/ws";
  p->ws->host.value = kFixtureHost;
  stale(*p);
  return p;
}

ProxyConfigPtr vmess_ws_plain_insecure() {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VMESS, "ws", "none");
  p->server = "192.0.2.10";
  p->ws->path.value = "/ws";
  p->insecure = true;
  return p;
}

ProxyConfigPtr trojan_xudp() {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_TROJAN, "tcp", "tls");
  p->extra->packet_encoding.value = "xudp";
  return p;
}

void stale_grpc_extended(ProxyConfig &p) {
  p.grpc->authority.value = "grpc.example.com";
  p.grpc->mode.value = "multi";
  p.grpc->idle_timeout.value = "60";
  p.grpc->health_check_timeout.value = "20";
  p.grpc->permit_without_stream.value = true;
}

void stale_http_family(ProxyConfig &p) {
  p.http->path.value = "/http";
  p.http->host.value = "http.example.com";
  p.http->method.value = "GET";
  p.http->headers.value = R"({"Host":["http.example.com"]})";
  p.h2->path.value = "/h2";
  p.h2->host.value = "h2.example.com";
  p.httpupgrade->path.value = "/upgrade";
  p.httpupgrade->host.value = "upgrade.example.com";
  p.httpupgrade->headers.value = R"({"X-Upgrade":"1"})";
  p.kcp->seed.value = "fixture-seed";
  p.kcp->header.value = "utp";
  p.kcp->mtu.value = 1350;
  p.extra->finalmask.value = R"({"udp":[{"type":"noise","settings":{"reset":30}}]})";
}

const stale_case kStaleCases[] = {
    {"orchestrator drops stale ws/xhttp core fields before grpc emit", grpc_with_stale_ws_xhttp, ROUTE_SINGBOX,
     [](const ProxyConfig &q) {
       return q.ws->path.value.empty() && q.ws->host.value.empty() && q.xhttp->path.value.empty() && q.xhttp->host.value.empty() &&
              q.grpc->service_name.value == "svc";
     },
     {{DECISION_FIELD_TRANSPORT_WS_CORE, REASON_TRANSPORT_PARENT_MISSING},
      {DECISION_FIELD_TRANSPORT_XHTTP_CORE, REASON_TRANSPORT_PARENT_MISSING}},
     2},
    {"orchestrator drops stale grpc core field before ws emit",
     [] { return ws_with([](ProxyConfig &p) { p.grpc->service_name.value = "svc"; }); }, ROUTE_SINGBOX,
     [](const ProxyConfig &q) { return q.grpc->service_name.value.empty(); },
     {{DECISION_FIELD_TRANSPORT_GRPC_CORE, REASON_TRANSPORT_PARENT_MISSING}},
     1},
    {"orchestrator drops stale xhttp parameter fields before ws emit",
     [] {
       return ws_with([](ProxyConfig &p) {
         p.xhttp->mode.value = "auto";
         p.xhttp->extra.value = R"({"xPaddingBytes":"100-1000"})";
       });
     },
     ROUTE_SINGBOX, [](const ProxyConfig &q) { return q.xhttp->mode.value.empty() && q.xhttp->extra.value.empty(); },
     {{DECISION_FIELD_TRANSPORT_XHTTP_EXTRA, REASON_TRANSPORT_PARENT_MISSING}},
     1},
    {"orchestrator drops stale insecure before non-tls vmess emit", vmess_ws_plain_insecure, ROUTE_SINGBOX,
     [](const ProxyConfig &q) { return !q.insecure; },
     {{DECISION_FIELD_TLS_INSECURE, REASON_TLS_PARENT_MISSING}},
     1},
    {"orchestrator drops stale grpc extended fields before ws emit", [] { return ws_with(stale_grpc_extended); },
     ROUTE_SINGBOX,
     [](const ProxyConfig &q) {
       return q.grpc->authority.value.empty() && q.grpc->mode.value.empty() && q.grpc->idle_timeout.value.empty() &&
              q.grpc->health_check_timeout.value.empty() && !q.grpc->permit_without_stream.value;
     },
     {{DECISION_FIELD_TRANSPORT_GRPC_EXTENDED, REASON_TRANSPORT_PARENT_MISSING}},
     1},
    {"orchestrator drops stale packet_encoding before trojan emit", trojan_xudp, ROUTE_XRAY,
     [](const ProxyConfig &q) { return q.extra->packet_encoding.value.empty(); },
     {{DECISION_FIELD_TRANSPORT_PACKET_ENCODING, REASON_PACKET_ENCODING_UNSUPPORTED}},
     1},
    {"orchestrator drops stale http/h2/httpupgrade/kcp fields before ws emit",
     [] { return ws_with(stale_http_family); }, ROUTE_SINGBOX,
     [](const ProxyConfig &q) {
       return q.http->path.value.empty() && q.http->host.value.empty() && q.http->method.value.empty() && q.http->headers.value.empty() &&
              q.h2->path.value.empty() && q.h2->host.value.empty() && q.httpupgrade->path.value.empty() &&
              q.httpupgrade->host.value.empty() && q.httpupgrade->headers.value.empty() && q.kcp->seed.value.empty() &&
              q.kcp->header.value.empty() && q.kcp->mtu.value == 0 && q.extra->finalmask.value.empty();
     },
     {{DECISION_FIELD_TRANSPORT_HTTP, REASON_TRANSPORT_PARENT_MISSING},
      {DECISION_FIELD_TRANSPORT_H2, REASON_TRANSPORT_PARENT_MISSING},
      {DECISION_FIELD_TRANSPORT_HTTPUPGRADE, REASON_TRANSPORT_PARENT_MISSING},
      {DECISION_FIELD_TRANSPORT_KCP, REASON_TRANSPORT_PARENT_MISSING},
      {DECISION_FIELD_TRANSPORT_KCP_FINALMASK, REASON_TRANSPORT_PARENT_MISSING}},
     5},
};

void stale_field_drops(selftest_cases &cases) {
  for (const stale_case &c : kStaleCases) {
    ProxyConfigPtr p = c.fixture();
    RoutePlan plan;
    int built = selftests_fixture_route_plan(p.get(), &plan);
    bool ok = built == 1 && plan.route == c.route && plan.proxy && c.cleaned(*plan.proxy);
    for (size_t i = 0; i < c.drop_count; ++i) {
      const TraceFieldDecision *d = selftests_trace_field_decision(&plan.trace, c.drops[i].field);
      ok = ok && d && d->decision == DECISION_DROP && d->reason == c.drops[i].reason;
    }
    if (!cases.check(ok, "%s", c.label)) {
      cases.detail("built=%d route=%s", built, proxy_decision_route_name(plan.route));
      for (size_t i = 0; i < c.drop_count; ++i) {
        const TraceFieldDecision *d = selftests_trace_field_decision(&plan.trace, c.drops[i].field);
        cases.detail("%s: %s %s", proxy_decision_field_name(c.drops[i].field),
                     d ? proxy_decision_action_name(d->decision) : "(no decision)",
                     d ? proxy_decision_reason_name(d->reason) : "");
      }
    }
    proxy_route_plan_release(&plan);
  }
}

// ---- routing escalation -------------------------------------------------------

ProxyConfigPtr grpc_with_authority() {
  ProxyConfigPtr p = vless_with("grpc");
  p->grpc->service_name.value = "svc";
  p->grpc->authority.value = "grpc.example.com";
  return p;
}

ProxyConfigPtr xhttp_invalid_mode_force_xray() {
  ProxyConfigPtr p = vless_with("xhttp");
  p->xhttp->path.value = "/xhttp";
  fixture_set(p->xhttp->mode, "bogus", proxy_field_state::invalid);
  p->force_xray = true;
  return p;
}

ProxyConfigPtr kcp_invalid_header_force_xray() {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, "kcp", nullptr);
  p->kcp->seed.value = "fixture-seed";
  fixture_set(p->kcp->header, "bogus", proxy_field_state::invalid);
  p->force_xray = true;
  return p;
}

void routing_escalation(selftest_cases &cases) {
  ProxyConfigPtr grpc = grpc_with_authority();
  RouteSelection s;
  int decided = selftests_fixture_query_route(grpc.get(), &s);
  if (!cases.check(decided == 1 && s.final_route == ROUTE_XRAY && s.reason == REASON_GRPC_EXTENDED_UNSUPPORTED,
                   "routing matrix escalates sing-box grpc extras to explicit xray route"))
    detail_selection(cases, s);

  EmitResult r = selftests_fixture_singbox_emit(grpc.get(), "__grpc_extra_xray__");
  if (!cases.check(!r.outbound && r.trace.route == ROUTE_XRAY, "sing-box builder stops before grpc-extra xray route")) {
    cases.detail("status=%u outbound=%s", r.status, json_preview(r.outbound.get()).c_str());
    detail_trace(cases, r.trace);
  }
  proxy_emit_result_release(&r);

  ProxyConfigPtr xhttp = xhttp_invalid_mode_force_xray();
  decided = selftests_fixture_query_route(xhttp.get(), &s);
  if (!cases.check(decided == 1 && s.final_route == ROUTE_XRAY && s.reason == REASON_FORCE_XRAY &&
                       s.xray_path_allowed,
                   "force_xray routes invalid xhttp mode to xray emitter"))
    detail_selection(cases, s);

  r = selftests_fixture_xray_bridge_emit(xhttp.get(), "__xray_xhttp_invalid_mode__", "__selftest__");
  if (!cases.check(r.status == EMIT_REJECTED && !r.outbound && r.trace.emit_reject &&
                       r.trace.emit_reject_reason == REASON_XHTTP_MODE_INVALID &&
                       str_eq(r.trace.emit_reject_rule, "invalid_xhttp_mode_state"),
                   "xray emitter rejects invalid xhttp mode without healing")) {
    cases.detail("status=%u", r.status);
    detail_trace(cases, r.trace);
  }
  proxy_emit_result_release(&r);

  ProxyConfigPtr kcp = kcp_invalid_header_force_xray();
  decided = selftests_fixture_query_route(kcp.get(), &s);
  if (!cases.check(decided == 1 && s.final_route == ROUTE_REJECT && s.reason == REASON_KCP_CORE_INVALID &&
                       !s.xray_path_allowed,
                   "routing matrix rejects invalid kcp header before xray emit"))
    detail_selection(cases, s);
}

// ---- raw passthrough and native SOCKS emit -----------------------------------

void raw_singbox_passthrough(selftest_cases &cases) {
  ProxyConfigPtr p = proxy_config_new();
  p->extra->raw_singbox_outbound = std::string(R"({"type":"vless","tag":"old","server":")") + kFixtureHost +
                                   R"(","server_port":443,"uuid":")" + kFixtureUuid + R"("})";
  EmitResult r = selftests_fixture_singbox_emit(p.get(), "__raw_singbox__");
  const std::string tag = json_text_at(r.outbound.get(), "tag");
  if (!cases.check(r.status == EMIT_EMITTED && r.trace.route == ROUTE_SINGBOX && tag == "__raw_singbox__",
                   "orchestrator builds raw sing-box outbound from proxy API"))
    cases.detail("status=%u route=%s tag=%s", r.status, proxy_decision_route_name(r.trace.route), tag.c_str());
  proxy_emit_result_release(&r);
}

struct socks_row {
  const char *name;
  proxy_type_t type;
  const char *password;  // none: not given
  const char *version;   // none: the outbound has no "version"
};

const socks_row kSocksRows[] = {
    {"socks", PROXY_TYPE_SOCKS, kFixturePassword, nullptr},
    {"socks4", PROXY_TYPE_SOCKS4, nullptr, "4"},
    {"socks4a", PROXY_TYPE_SOCKS4A, nullptr, "4a"},
    {"socks5", PROXY_TYPE_SOCKS5, kFixturePassword, "5"},
};

// A present member equal to the expected text, or an absent one when none
// is expected.
bool member_matches(json_object *outbound, const char *key, const char *expected) {
  if (!expected) return !json_has(outbound, key);
  return json_text_at(outbound, key) == expected;
}

void native_socks_emit(selftest_cases &cases) {
  for (const socks_row &row : kSocksRows) {
    ProxyConfigPtr p = proxy_config_new();
    p->type = row.type;
    p->server = kFixtureHost;
    p->port = kSocksPort;
    p->username = "user";
    if (row.password) p->password = row.password;
    EmitResult r = selftests_fixture_singbox_emit(p.get(), "__socks_native__");
    json_object *o = r.outbound.get();
    bool ok = r.status == EMIT_EMITTED && r.trace.route == ROUTE_SINGBOX && json_text_at(o, "type") == "socks" &&
              json_text_at(o, "server") == kFixtureHost && json_int_at(o, "server_port") == kSocksPort &&
              json_text_at(o, "username") == "user" && member_matches(o, "password", row.password) &&
              member_matches(o, "version", row.version);
    if (!cases.check(ok, "sing-box emit helper builds native %s outbound", row.name))
      cases.detail("status=%u outbound=%s", r.status, json_preview(o).c_str());
    proxy_emit_result_release(&r);
  }
}

// ---- fast-path statistics -----------------------------------------------------

struct stats_expect {
  uint64_t select, requirements, caps, final_caps, facts, soft_passes, soft_matches, soft_subjects;
};

bool stats_equal(const proxy_orchestrator_stats &s, const stats_expect &e) {
  return s.route_select_calls == e.select && s.requirements_builds == e.requirements &&
         s.singbox_caps_builds == e.caps && s.final_route_caps_builds == e.final_caps &&
         s.fact_bag_builds == e.facts && s.soft_decision_passes == e.soft_passes &&
         s.soft_decision_matches == e.soft_matches && s.soft_decision_subjects == e.soft_subjects;
}

std::string tcp_fast_open_rule(const char *protocol) {
  return std::string(R"({"schema":1,"decision_rules":[{"match":{"all":[{"fact":"proxy.protocol","eq":")") +
         protocol + R"("}]},"action_kind":"drop_field","subjects":["transport.tcp_fast_open"]}]})";
}

enum class stats_run { plan, query };

struct stats_case {
  const char *label;
  const char *matrix_path;  // decision matrix, none: matrices off
  const char *matrix_protocol;
  stats_run run;
  ProxyConfigPtr (*fixture)() = nullptr;
  stats_expect expect;
};

ProxyConfigPtr plain_vless_link() {
  const std::string link = std::string("vless://") + kFixtureUuid + "@" + kFixtureHost + ":443?security=tls&sni=" +
                           kFixtureHost + "&type=tcp#stats";
  return proxy_parse_url(link);
}

ProxyConfigPtr grpc_fingerprint_beside_disabled_utls() {
  ProxyConfigPtr p = vless_with("grpc");
  p->grpc->service_name.value = "svc";
  fixture_set(p->tls->fingerprint, "chrome");
  p->utls_enabled = true;
  p->utls_state = proxy_toggle::off;
  return p;
}

const stats_case kStatsCases[] = {
    {"orchestrator fast path reuses builds with soft matrices disabled", nullptr, nullptr, stats_run::plan,
     plain_vless_link, {1, 1, 1, 1, 0, 0, 0, 0}},
    {"orchestrator fast path reuses builds when soft rules do not match", "/tmp/kx-orchestrator-stats-no-match.json",
     "hysteria2", stats_run::query, plain_vless_link, {1, 1, 1, 1, 1, 1, 0, 0}},
    {"orchestrator conservatively rebuilds after a soft no-op selection",
     "/tmp/kx-orchestrator-stats-soft-match.json", "vless", stats_run::plan, plain_vless_link,
     {1, 2, 2, 1, 2, 1, 1, 1}},
    {"orchestrator rebuilds only caps after a hard pre-route drop", nullptr, nullptr, stats_run::plan,
     grpc_fingerprint_beside_disabled_utls, {1, 1, 2, 1, 0, 0, 0, 0}},
};

void run_stats_case(selftest_cases &cases, const stats_case &c) {
  std::string path;
  if (c.matrix_path) {
    path = env_path(c.matrix_path);
    if (!selftests_write_text_file(path.c_str(), tcp_fast_open_rule(c.matrix_protocol).c_str())) {
      cases.fail("%s", c.label);
      cases.detail("failed to create %s", path.c_str());
      return;
    }
    selftests_soft_matrix_decision_only(path.c_str());
  }
  ProxyConfigPtr p = c.fixture();
  proxy_orchestrator_stats_reset();
  if (c.run == stats_run::plan) {
    RoutePlan plan;
    selftests_fixture_route_plan(p.get(), &plan);
    proxy_route_plan_release(&plan);
  } else {
    RouteSelection s;
    selftests_fixture_query_route(p.get(), &s);
  }
  proxy_orchestrator_stats st;
  proxy_orchestrator_stats_snapshot(&st);
  if (c.matrix_path) {
    selftests_soft_matrix_off();
    unlink(path.c_str());
  }
  if (!cases.check(p && stats_equal(st, c.expect), "%s", c.label))
    cases.detail("select=%llu requirements=%llu caps=%llu final_caps=%llu facts=%llu soft_passes=%llu "
                 "soft_matches=%llu soft_subjects=%llu",
                 static_cast<unsigned long long>(st.route_select_calls),
                 static_cast<unsigned long long>(st.requirements_builds),
                 static_cast<unsigned long long>(st.singbox_caps_builds),
                 static_cast<unsigned long long>(st.final_route_caps_builds),
                 static_cast<unsigned long long>(st.fact_bag_builds),
                 static_cast<unsigned long long>(st.soft_decision_passes),
                 static_cast<unsigned long long>(st.soft_decision_matches),
                 static_cast<unsigned long long>(st.soft_decision_subjects));
}

void fast_path_statistics(selftest_cases &cases) {
  for (const stats_case &c : kStatsCases) run_stats_case(cases, c);
}

}  // namespace

int selftests_proxy_orchestrator() {
  selftest_cases cases;
  selftests_soft_matrix_off();
  opening_case(cases);
  orchestrator_parser_cases(cases);
  orchestrator_transport_cases(cases);
  orchestrator_emitter_cases(cases);
  orchestrator_soft_matrix_cases(cases);
  orchestrator_hardening_cases(cases);
  orchestrator_soft_matrix_load_cases(cases);
  force_singbox_traces(cases);
  hy2_realm_force_xray_cases(cases);
  force_singbox_pre_route_drops(cases);
  stale_field_drops(cases);
  routing_escalation(cases);
  raw_singbox_passthrough(cases);
  native_socks_emit(cases);
  fast_path_statistics(cases);
  std::printf("%s: %d failure(s)\n", kGroup, cases.failures());
  std::fflush(stdout);
  proxy_soft_matrix_clear_overrides();
  return cases.failures();
}
