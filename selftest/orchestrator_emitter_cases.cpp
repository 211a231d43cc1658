// Emitters, forced routes, facts and field drops: what the xray and sing-box
// emitters write for a planned proxy, how force_xray treats protocols only
// sing-box carries, which route a parsed link gets, which facts each
// transport reports and what dropping one matrix subject removes.
#include "engine/decision_subjects.h"
#include "engine/route_orchestrator.h"
#include "proxy/link_schemes.h"
#include "proxy/proxy_facts.h"
#include "proxy/xhttp_extra.h"
#include "selftest/orchestrator_case_support.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_orchestrator_sections.h"
#include "xray/xray_outbound_bridge.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string U = kFixtureUuid;
const std::string H = kFixtureHost;
const std::string PW = kFixturePassword;
constexpr const char *kPin =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
constexpr const char *kInlineEch = "AEX+DQBBpQAgACB/e2Njb2ZpeHR1cmVlY2hjb25maWdsaXN0AAQAAQABABJwcm94eS5leGFtcGxlLmNvbQAA";

ProxyConfigPtr forced_xray(proxy_type_t type, const char *transport, const char *security) {
  ProxyConfigPtr p = fixture_record(type, transport, security);
  p->force_xray = true;
  return p;
}

// ---- xray emit of a planned proxy -----------------------------------------------

struct xray_case {
  const char *label;
  const char *tag;
  ProxyConfigPtr (*fixture)() = nullptr;
  bool (*expect)(json_object *outbound) = nullptr;
};

ProxyConfigPtr xhttp_with_stale_ws() {
  ProxyConfigPtr p = forced_xray(PROXY_TYPE_VLESS, "xhttp", "tls");
  p->xhttp->path.value = "/xhttp";
  p->xhttp->host.value = "xhttp.example.com";
  p->ws->path.value = "/stale-ws";
  p->ws->host.value = "stale-ws.example.com";
  return p;
}

ProxyConfigPtr httpupgrade_with_stale_ws() {
  ProxyConfigPtr p = forced_xray(PROXY_TYPE_VLESS, "httpupgrade", "tls");
  p->httpupgrade->path.value = "/upgrade";
  p->httpupgrade->host.value = "upgrade.example.com";
  p->ws->path.value = "/stale-ws";
  p->ws->host.value = "stale-ws.example.com";
  return p;
}

ProxyConfigPtr kcp_record(void (*fill)(ProxyConfig &)) {
  ProxyConfigPtr p = forced_xray(PROXY_TYPE_VLESS, "kcp", nullptr);
  fill(*p);
  return p;
}

ProxyConfigPtr tls_record(void (*fill)(ProxyConfig &)) {
  ProxyConfigPtr p = forced_xray(PROXY_TYPE_VLESS, "tcp", "tls");
  fill(*p);
  return p;
}

ProxyConfigPtr reality_record(void (*fill)(ProxyConfig &)) {
  ProxyConfigPtr p = forced_xray(PROXY_TYPE_VLESS, "tcp", "reality");
  p->reality->public_key.value = kFixtureRealityKey;
  p->reality->short_id.value = kFixtureShortId;
  p->tls->fingerprint.value = "chrome";
  fill(*p);
  return p;
}

json_object *first_udp_mask(json_object *outbound) {
  json_object *udp = json_at(outbound, "streamSettings.finalmask.udp");
  return udp && json_object_is_type(udp, json_type_array) && json_object_array_length(udp) == 1
             ? json_object_array_get_idx(udp, 0)
             : nullptr;
}

constexpr xray_case kXrayCases[] = {
    {"xray emit reads xhttp-specific storage", "__xray_xhttp_storage_split__", xhttp_with_stale_ws,
     [](json_object *o) {
       return json_text_at(o, "streamSettings.xhttpSettings.path") == "/xhttp" &&
              json_text_at(o, "streamSettings.xhttpSettings.host") == "xhttp.example.com";
     }},
    {"xray emit reads httpupgrade-specific storage", "__xray_httpupgrade_storage_split__", httpupgrade_with_stale_ws,
     [](json_object *o) {
       return json_text_at(o, "streamSettings.httpupgradeSettings.path") == "/upgrade" &&
              json_text_at(o, "streamSettings.httpupgradeSettings.host") == "upgrade.example.com";
     }},
    {"xray emit preserves explicit zero kcp capacity", "__xray_kcp_zero_capacity__",
     [] {
       return kcp_record([](ProxyConfig &p) {
         p.kcp->uplink_capacity.state = proxy_field_state::set;
         p.kcp->downlink_capacity.state = proxy_field_state::set;
       });
     },
     [](json_object *o) {
       return json_int_at(o, "streamSettings.kcpSettings.uplinkCapacity") == 0 &&
              json_int_at(o, "streamSettings.kcpSettings.downlinkCapacity") == 0;
     }},
    {"xray emit preserves kcp finalmask extension", "__xray_kcp_finalmask__",
     [] {
       return kcp_record([](ProxyConfig &p) {
         p.extra->finalmask.value = R"({"udp":[{"type":"noise","settings":{"reset":"30-60"}}]})";
       });
     },
     [](json_object *o) { return first_udp_mask(o) != nullptr; }},
    {"xray emit lowers legacy kcp surface to mkcp-legacy finalmask", "__xray_kcp_legacy__",
     [] {
       return kcp_record([](ProxyConfig &p) {
         p.kcp->header.value = "wechat-video";
         p.kcp->seed.value = "fixture-seed";
       });
     },
     [](json_object *o) {
       json_object *m = first_udp_mask(o);
       return json_text_at(m, "type") == "mkcp-legacy" && json_text_at(m, "settings.header") == "wechat" &&
              json_text_at(m, "settings.value") == "fixture-seed";
     }},
    {"xray emit folds ech query_server_name into echConfigList dns-query form", "__xray_ech_query_dns__",
     [] {
       return tls_record([](ProxyConfig &p) {
         p.tls->ech_config = "udp://192.0.2.53";
         p.tls->ech_query_server_name = "resolver.example.com";
       });
     },
     [](json_object *o) {
       return json_text_at(o, "streamSettings.tlsSettings.echConfigList") == "resolver.example.com+udp://192.0.2.53";
     }},
    {"xray emit keeps inline echConfigList unchanged when query_server_name is inert", "__xray_ech_inline__",
     [] {
       return tls_record([](ProxyConfig &p) {
         p.tls->ech_config = kInlineEch;
         p.tls->ech_query_server_name = "resolver.example.com";
       });
     },
     [](json_object *o) { return json_text_at(o, "streamSettings.tlsSettings.echConfigList") == kInlineEch; }},
    {"xray emit maps explicit utls disable to fingerprint unsafe", "__xray_utls_disabled__",
     [] { return tls_record([](ProxyConfig &p) { p.utls_state = proxy_toggle::off; }); },
     [](json_object *o) { return json_text_at(o, "streamSettings.tlsSettings.fingerprint") == "unsafe"; }},
    {"xray emit maps internal pqv to mldsa65Verify", "__xray_reality_pqv__",
     [] { return reality_record([](ProxyConfig &p) { p.reality->pqv.value = "fixture-pqv-value"; }); },
     [](json_object *o) {
       return json_text_at(o, "streamSettings.realitySettings.mldsa65Verify") == "fixture-pqv-value" &&
              !json_has(o, "streamSettings.realitySettings.pqv");
     }},
};

void run_xray_case(selftest_cases &cases, const xray_case &c) {
  ProxyConfigPtr p = c.fixture();
  EmitResult r = selftests_fixture_xray_bridge_emit(p.get(), c.tag, "__selftest__");
  if (!cases.check(r.status == EMIT_EMITTED && c.expect(r.outbound.get()), "%s", c.label)) {
    cases.detail("status=%u outbound=%s", r.status, json_preview(r.outbound.get()).c_str());
    detail_trace(cases, r.trace);
  }
  proxy_emit_result_release(&r);
}

// A plan routed to xray by force, handed straight to the xray emitter.
EmitResult emit_forced_plan(ProxyConfigPtr proxy, const char *tag) {
  selftests_fixture_finalize(proxy.get());
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  plan.proxy = std::move(proxy);
  plan.route = ROUTE_XRAY;
  plan.trace.route = ROUTE_XRAY;
  plan.trace.reason = REASON_FORCE_XRAY;
  plan.trace.route_rule = "force_xray_override";
  plan.trace.xray_path_allowed = 1;
  plan.trace.xray_path_reason = REASON_FORCE_XRAY;
  plan.trace.xray_path_rule = "force_xray_override";
  EmitResult r = xray_emit_outbound(&plan, tag, nullptr, "__selftest__");
  proxy_route_plan_release(&plan);
  return r;
}

void xhttp_null_fields(selftest_cases &cases) {
  ProxyConfigPtr p = forced_xray(PROXY_TYPE_VLESS, "xhttp", "tls");
  p->tls->fingerprint.value = "firefox";
  p->xhttp->path.value = "/xhttp";
  p->xhttp->mode.value = "packet-up";
  p->xhttp->extra.value =
      R"({"headers":{"X-Keep":"present","X-Drop":null},"xPaddingBytes":"50-150","downloadSettings":null,"extra":null})";
  EmitResult r = emit_forced_plan(std::move(p), "__xray_xhttp_null_fields__");
  json_object *x = json_at(r.outbound.get(), "streamSettings.xhttpSettings");
  json_object *extra = json_at(x, "extra") ? json_at(x, "extra") : x;
  bool ok = r.status == EMIT_EMITTED && x && json_text_at(extra, "xPaddingBytes") == "50-150" &&
            json_text_at(extra, "headers.X-Keep") == "present" && !json_has(extra, "headers.X-Drop") &&
            !json_has(extra, "downloadSettings") && !json_has(extra, "extra");
  if (!cases.check(ok, "xray xhttp emit ignores nested and top-level null optional fields"))
    cases.detail("status=%u outbound=%s", r.status, json_preview(r.outbound.get()).c_str());
  proxy_emit_result_release(&r);
}

void reality_without_fingerprint(selftest_cases &cases) {
  ProxyConfigPtr p = reality_record([](ProxyConfig &q) {
    q.tls->fingerprint.value.clear();
    q.utls_state = proxy_toggle::off;
  });
  EmitResult r = emit_forced_plan(std::move(p), "__xray_utls_disabled_reality__");
  const DecisionTrace &t = r.trace;
  bool ok = r.status == EMIT_REJECTED && t.route == ROUTE_XRAY && t.reason == REASON_FORCE_XRAY && t.emit_reject &&
            t.emit_reject_reason == REASON_XRAY_UTLS_DISABLED_STATE_UNREPRESENTABLE && t.emit_reject_rule &&
            std::string(t.emit_reject_rule) == "xray_reality_fingerprint_required";
  if (!cases.check(ok, "xray emit rejects reality when explicit utls disable removes required fingerprint")) {
    cases.detail("status=%u", r.status);
    detail_trace(cases, t);
  }
  proxy_emit_result_release(&r);
}

// ---- Hysteria2 ------------------------------------------------------------------

std::string hy2_link(const std::string &query) { return "hy2://" + PW + "@" + H + ":443?" + query + "#n"; }

EmitResult hy2_xray_emit(const ProxyConfig *p, const char *tag) {
  ProxyConfigPtr forced = proxy_config_clone(p);
  forced->force_xray = true;
  return selftests_fixture_xray_bridge_emit(forced.get(), tag, "__selftest_hy2_tls_surface__");
}

void hysteria2_cases(selftest_cases &cases) {
  ProxyConfigPtr sni_only = proxy_parse_hysteria2_url(hy2_link("sni=" + H));
  if (!cases.check(sni_only && sni_only->security.value.empty() && !sni_only->security.present(),
                   "hysteria2 parser keeps security absent"))
    cases.detail("%s", record_summary(sni_only.get()).c_str());
  EmitResult r = hy2_xray_emit(sni_only.get(), "__hy2_tls_surface__");
  if (!cases.check(r.status == EMIT_EMITTED && json_text_at(r.outbound.get(), "streamSettings.security") == "tls",
                   "hysteria2 xray emit derives TLS from protocol path, not security field"))
    cases.detail("status=%u outbound=%s", r.status, json_preview(r.outbound.get()).c_str());
  proxy_emit_result_release(&r);

  ProxyConfigPtr pinned = proxy_parse_hysteria2_url(hy2_link("insecure=1&sni=" + H + "&pinSHA256=" + kPin));
  if (!pinned) {
    cases.fail("hysteria2 parser accepts pinSHA256+insecure surface for xray emit test");
  } else {
    r = hy2_xray_emit(pinned.get(), "__hy2_pin_insecure__");
    json_object *tls = json_at(r.outbound.get(), "streamSettings.tlsSettings");
    if (!cases.check(r.status == EMIT_EMITTED && json_text_at(tls, "pinnedPeerCertSha256") == kPin &&
                         !json_has(tls, "allowInsecure"),
                     "xray emit drops allowInsecure when pinSHA256 is present"))
      cases.detail("status=%u outbound=%s", r.status, json_preview(r.outbound.get()).c_str());
    proxy_emit_result_release(&r);
  }

  ProxyConfigPtr bad_rates = proxy_parse_hysteria2_url(hy2_link("sni=" + H + "&up=10oops&down=-1"));
  if (!cases.check(
          bad_rates && bad_rates->hysteria->up_mbps.is_invalid() && bad_rates->hysteria->down_mbps.is_invalid(),
          "hysteria2 parser keeps invalid up/down as field state instead of rejecting proxy"))
    cases.detail("up=%d/%d down=%d/%d", bad_rates ? bad_rates->hysteria->up_mbps.value : 0,
                 bad_rates ? proxy_field_state_code(bad_rates->hysteria->up_mbps.state) : -1,
                 bad_rates ? bad_rates->hysteria->down_mbps.value : 0,
                 bad_rates ? proxy_field_state_code(bad_rates->hysteria->down_mbps.state) : -1);
  if (bad_rates) {
    json_ptr sb = selftests_fixture_singbox_outbound(bad_rates.get(), "__hy2_bad_rates__");
    r = hy2_xray_emit(bad_rates.get(), "__hy2_bad_rates_xray__");
    bool ok = sb && !json_has(sb.get(), "up_mbps") && !json_has(sb.get(), "down_mbps") && r.status == EMIT_EMITTED &&
              !json_has(r.outbound.get(), "streamSettings.finalmask");
    if (!cases.check(ok, "invalid hysteria2 up/down stays in model but is not emitted downstream")) {
      cases.detail("sing-box=%s", json_preview(sb.get()).c_str());
      cases.detail("xray status=%u outbound=%s", r.status, json_preview(r.outbound.get()).c_str());
    }
    proxy_emit_result_release(&r);
  }

  const std::string mask =
      "%7B%22udp%22%3A%5B%7B%22type%22%3A%22salamander%22%2C%22settings%22%3A%7B%22password%22%3A%22"
      "obfs-fixture%22%7D%7D%5D%7D";
  ProxyConfigPtr salamander =
      proxy_parse_hysteria2_url("hysteria2://" + PW + "@" + H + ":443?sni=" + H +
                                "&obfs=salamander&obfs-password=obfs-fixture&fm=" + mask + "#n");
  if (!salamander) {
    cases.fail("hysteria2 parser accepts matching obfs/finalmask salamander surface for xray emit test");
    return;
  }
  r = hy2_xray_emit(salamander.get(), "__hy2_salamander__");
  json_object *m = first_udp_mask(r.outbound.get());
  if (!cases.check(r.status == EMIT_EMITTED && json_text_at(m, "type") == "salamander" &&
                       json_text_at(m, "settings.password") == "obfs-fixture",
                   "xray emit preserves matching hysteria2 salamander finalmask entry"))
    cases.detail("status=%u outbound=%s", r.status, json_preview(r.outbound.get()).c_str());
  proxy_emit_result_release(&r);
}

void typed_vmess_xhttp_root(selftest_cases &cases) {
  const std::string doc =
      "vmess://{\"v\":\"2\",\"ps\":\"n\",\"add\":\"" + H + "\",\"port\":\"443\",\"id\":\"" + U +
      "\",\"aid\":\"0\",\"net\":\"xhttp\",\"host\":\"root.example.com\",\"path\":\"/root\","
      "\"mode\":\"packet_up\",\"xPaddingBytes\":\"100-1000\",\"xhttpSettings\":{\"path\":\"/nested\","
      "\"host\":\"nested.example.com\"}}";
  ProxyConfigPtr p = proxy_parse_vmess_url(doc);
  json_ptr extra;
  const char *mode = nullptr;
  bool prepared = p && xhttp_extra_prepare_for_xray(p.get(), &extra, &mode) == 1;
  bool ok = prepared && p->xhttp->path.value == "/root" && p->xhttp->host.value == "root.example.com" &&
            p->xhttp->mode.value == "packet-up" && json_text_at(extra.get(), "x_padding_bytes") == "100-1000";
  if (!cases.check(ok, "typed vmess xhttp ignores nested xhttpSettings and keeps root xhttp surface"))
    cases.detail("path=%s host=%s mode=%s extra=%s", p ? p->xhttp->path.value.c_str() : "",
                 p ? p->xhttp->host.value.c_str() : "", p ? p->xhttp->mode.value.c_str() : "",
                 json_preview(extra.get()).c_str());
}

void bool_alias_refusal(selftest_cases &cases) {
  ProxyConfigPtr p =
      proxy_parse_vless_url("vless://" + U + "@" + H + ":443?security=tls&type=ws&path=%2Fws&allowInsecure=maybe#n");
  if (!cases.check(!p, "direct URL bool aliases reject invalid explicit values instead of silently coercing"))
    cases.detail("insecure=%d", p->insecure ? 1 : 0);
}

// ---- forced routes --------------------------------------------------------------

ProxyConfigPtr grpc_force_singbox() {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, "grpc", "tls");
  p->grpc->service_name.value = "svc";
  p->force_singbox = true;
  return p;
}

ProxyConfigPtr socks5_force_xray() {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_SOCKS5;
  p->server = H;
  p->port = 1080;
  p->username = "user";
  p->password = PW;
  p->force_xray = true;
  return p;
}

void forced_route_cases(selftest_cases &cases) {
  ProxyConfigPtr grpc = grpc_force_singbox();
  EmitResult r =
      selftests_fixture_xray_bridge_emit(grpc.get(), "__xray_force_singbox__", "__selftest_xray_force_singbox__");
  if (!cases.check(r.status == EMIT_REJECTED && r.trace.route == ROUTE_SINGBOX,
                   "xray emit helper respects final route selection")) {
    cases.detail("status=%u", r.status);
    detail_trace(cases, r.trace);
  }
  proxy_emit_result_release(&r);
  r = selftests_fixture_xray_chain_emit(grpc.get(), "__chain_force_singbox__");
  if (!cases.check(r.status != EMIT_EMITTED && !r.outbound, "xray chain builder rejects sing-box-routed chain proxy"))
    cases.detail("status=%u", r.status);
  proxy_emit_result_release(&r);

  ProxyConfigPtr socks = socks5_force_xray();
  RouteSelection s;
  int decided = selftests_fixture_query_route(socks.get(), &s);
  if (!cases.check(
          decided && s.final_route == ROUTE_SINGBOX && s.reason == REASON_SINGBOX_SUPPORTED && !s.xray_path_allowed,
          "force_xray is ignored for SOCKS family proxies"))
    detail_selection(cases, s);
  RoutePlan plan;
  int built = selftests_fixture_route_plan(socks.get(), &plan);
  if (!cases.check(built && plan.route == ROUTE_SINGBOX && !plan.trace.soft_matrix_bypassed,
                   "force_xray does not bypass soft matrix for SOCKS family proxies"))
    cases.detail("built=%d route=%s bypassed=%u", built, proxy_decision_route_name(plan.route),
                 plan.trace.soft_matrix_bypassed);
  proxy_route_plan_release(&plan);
  r = selftests_fixture_xray_bridge_emit(socks.get(), "__xray_non_v1__", "__selftest__");
  if (!cases.check(r.status != EMIT_EMITTED && !r.outbound && r.trace.route == ROUTE_SINGBOX,
                   "xray emit helper refuses sing-box-routed SOCKS proxy even with force_xray"))
    cases.detail("status=%u route=%s", r.status, proxy_decision_route_name(r.trace.route));
  proxy_emit_result_release(&r);
  r = selftests_fixture_xray_chain_emit(socks.get(), "__chain_non_v1__");
  if (!cases.check(r.status != EMIT_EMITTED && !r.outbound && r.trace.route == ROUTE_SINGBOX,
                   "xray chain builder refuses sing-box-routed SOCKS proxy even with force_xray"))
    cases.detail("status=%u route=%s", r.status, proxy_decision_route_name(r.trace.route));
  proxy_emit_result_release(&r);
}

void https_proxy_schema(selftest_cases &cases) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_HTTPS;
  p->server = H;
  p->port = kFixturePort;
  p->username = "user";
  p->password = PW;
  EmitResult r = selftests_fixture_xray_bridge_emit(p.get(), "__xray_https__", "__selftest_xray_https__");
  json_object *o = r.outbound.get();
  json_object *server = json_at(o, "settings");
  json_object *servers = json_at(o, "settings.servers");
  if (servers && json_object_is_type(servers, json_type_array) && json_object_array_length(servers) > 0)
    server = json_object_array_get_idx(servers, 0);
  json_object *users = json_at(server, "users");
  json_object *user = users && json_object_is_type(users, json_type_array) && json_object_array_length(users) > 0
                          ? json_object_array_get_idx(users, 0)
                          : server;
  bool ok = r.status == EMIT_EMITTED && r.trace.route == ROUTE_XRAY && json_text_at(o, "protocol") == "http" &&
            json_text_at(server, "address") == H && json_int_at(server, "port") == kFixturePort &&
            json_text_at(user, "user") == "user" && json_text_at(user, "pass") == PW &&
            json_text_at(o, "streamSettings.security") == "tls" && json_at(o, "streamSettings.tlsSettings");
  if (!cases.check(ok, "xray emit keeps canonical HTTPS proxy schema and tls surface")) {
    // The outbound holds the fixture password only.
    cases.detail("status=%u outbound=%s", r.status, json_preview(o).c_str());
  }
  proxy_emit_result_release(&r);
}

struct link_route_row {
  const char *name;
  std::string link;
  uint32_t route;
};

void url_import_routes(selftest_cases &cases) {
  const link_route_row rows[] = {
      {"socks", "socks://user:" + PW + "@" + H + ":1080#n", ROUTE_SINGBOX},
      {"socks4", "socks4://user@" + H + ":1080#n", ROUTE_SINGBOX},
      {"socks4a", "socks4a://user@" + H + ":1080#n", ROUTE_SINGBOX},
      {"socks5", "socks5://user:" + PW + "@" + H + ":1080#n", ROUTE_SINGBOX},
      {"https", "https://user:" + PW + "@" + H + ":443#n", ROUTE_XRAY},
      {"hysteria", "hysteria://" + H + ":443?auth=" + PW + "&peer=" + H + "&up=10&down=10#n", ROUTE_XRAY},
  };
  for (const link_route_row &row : rows) {
    OrchestratorDecision d;
    int decided = proxy_orchestrator_decide_link(row.link, &d);
    bool ok = decided && d.selection.final_route == row.route;
    if (!cases.check(ok,
                     row.route == ROUTE_SINGBOX ? "orchestrator URL import prefers sing-box canonical %s"
                                                : "orchestrator URL import supports xray-only canonical %s",
                     row.name)) {
      cases.detail("decided=%d", decided);
      detail_selection(cases, d.selection);
    }
  }
}

// ---- facts ------------------------------------------------------------------------

// A fact expectation: present and true, present and false, or a text.
struct fact_expect {
  const char *name;
  enum { is_true, is_false, text } kind;
  const char *value;
};

struct fact_case {
  const char *label;
  ProxyConfigPtr (*fixture)() = nullptr;
  std::initializer_list<fact_expect> facts;
};

bool fact_holds(const ProxyFactSet &set, const fact_expect &e) {
  const proxy_fact_row *row = proxy_fact_lookup_name(e.name);
  if (!row) return false;
  const ProxyFactEntry &f = set.entries[row->id];
  if (!f.present) return false;
  if (e.kind == fact_expect::text) return f.string_value && std::string(f.string_value) == e.value;
  return (f.bool_value != 0) == (e.kind == fact_expect::is_true);
}

std::string fact_seen(const ProxyFactSet &set, const char *name) {
  const proxy_fact_row *row = proxy_fact_lookup_name(name);
  if (!row) return "unknown fact";
  const ProxyFactEntry &f = set.entries[row->id];
  return std::string("present=") + std::to_string(f.present) + " bool=" + std::to_string(f.bool_value) +
         " text=" + (f.string_value ? f.string_value : "(none)");
}

ProxyConfigPtr transport_record(const char *transport, void (*fill)(ProxyConfig &)) {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, transport, "tls");
  fill(*p);
  return p;
}

constexpr char kFullXhttpExtra[] =
    R"({"headers":{"X-A":"1"},"xPaddingBytes":"100-1000","xPaddingObfsMode":true,"noGRPCHeader":true,)"
    R"("noSSEHeader":true,"xPaddingKey":"k","xPaddingHeader":"X-Pad","xPaddingPlacement":"header",)"
    R"("xPaddingMethod":"random","sessionPlacement":"path","sessionKey":"s","seqPlacement":"path","seqKey":"q",)"
    R"("uplinkDataPlacement":"body","uplinkDataKey":"d","uplinkHTTPMethod":"POST","uplinkChunkSize":1024,)"
    R"("scMaxEachPostBytes":1000000,"scMinPostsIntervalMs":30,"scMaxBufferedPosts":30,"scStreamUpServerSecs":"20-80",)"
    R"("serverMaxHeaderBytes":8192,"xmux":{"maxConcurrency":"16-32"},)"
    R"("downloadSettings":{"address":"download.example.com","port":443,"network":"xhttp"}})";

constexpr char kDownloadExtra[] =
    R"({"downloadSettings":{"address":"download.example.com","port":443,"network":"xhttp","sockopt":{"mark":1},)"
    R"("tlsSettings":{"serverName":"download.example.com"},"httpSettings":{"path":"/h"},"hy2Settings":{},)"
    R"("xhttpSettings":{"path":"/down","host":"download.example.com","mode":"packet-up","headers":{"X-D":"1"},)"
    R"("xPaddingBytes":"100-1000","noGRPCHeader":true,"sessionPlacement":"path","uplinkHTTPMethod":"POST",)"
    R"("scMaxEachPostBytes":1000000,"xmux":{"maxConnections":"4-8"}}}})";

using F = fact_expect;
constexpr fact_case kFactCasesBeforeDrops[] = {
    {"ECH facts distinguish config from disabled state",
     [] { return transport_record("tcp", [](ProxyConfig &p) { p.tls->ech_state = proxy_toggle::off; }); },
     {{"proxy.tls.has_ech", F::is_false, nullptr}, {"proxy.tls.ech_disabled", F::is_true, nullptr}}},
    {"ECH facts treat query_server_name as active ECH surface",
     [] {
       return transport_record("tcp", [](ProxyConfig &p) { p.tls->ech_query_server_name = "resolver.example.com"; });
     },
     {{"proxy.tls.has_ech", F::is_true, nullptr},
      {"proxy.tls.ech_disabled", F::is_false, nullptr},
      {"proxy.tls.has_ech_query_server_name", F::is_true, nullptr}}},
    {"xhttp facts include key-level xhttp surface",
     [] {
       return transport_record("xhttp", [](ProxyConfig &p) {
         p.xhttp->path.value = "/xhttp";
         p.xhttp->host.value = "xhttp.example.com";
         p.xhttp->mode.value = "packet-up";
         p.xhttp->extra.value = kFullXhttpExtra;
       });
     },
     {{"proxy.xhttp.has_path", F::is_true, nullptr},
      {"proxy.xhttp.has_host", F::is_true, nullptr},
      {"proxy.xhttp.has_extra", F::is_true, nullptr},
      {"proxy.xhttp.has_headers", F::is_true, nullptr},
      {"proxy.xhttp.has_padding", F::is_true, nullptr},
      {"proxy.xhttp.has_padding_bytes", F::is_true, nullptr},
      {"proxy.xhttp.has_padding_obfs_mode", F::is_true, nullptr},
      {"proxy.xhttp.has_no_grpc_header", F::is_true, nullptr},
      {"proxy.xhttp.has_no_sse_header", F::is_true, nullptr},
      {"proxy.xhttp.has_padding_key", F::is_true, nullptr},
      {"proxy.xhttp.has_padding_header", F::is_true, nullptr},
      {"proxy.xhttp.has_padding_placement", F::is_true, nullptr},
      {"proxy.xhttp.has_padding_method", F::is_true, nullptr},
      {"proxy.xhttp.has_session", F::is_true, nullptr},
      {"proxy.xhttp.has_session_placement", F::is_true, nullptr},
      {"proxy.xhttp.has_session_key", F::is_true, nullptr},
      {"proxy.xhttp.has_seq_placement", F::is_true, nullptr},
      {"proxy.xhttp.has_seq_key", F::is_true, nullptr},
      {"proxy.xhttp.has_uplink", F::is_true, nullptr},
      {"proxy.xhttp.has_uplink_data_placement", F::is_true, nullptr},
      {"proxy.xhttp.has_uplink_data_key", F::is_true, nullptr},
      {"proxy.xhttp.has_uplink_http_method", F::is_true, nullptr},
      {"proxy.xhttp.has_uplink_chunk_size", F::is_true, nullptr},
      {"proxy.xhttp.has_stream", F::is_true, nullptr},
      {"proxy.xhttp.has_sc_max_each_post_bytes", F::is_true, nullptr},
      {"proxy.xhttp.has_sc_min_posts_interval_ms", F::is_true, nullptr},
      {"proxy.xhttp.has_sc_stream_up_server_secs", F::is_true, nullptr},
      {"proxy.xhttp.has_sc_max_buffered_posts", F::is_true, nullptr},
      {"proxy.xhttp.has_server_max_header_bytes", F::is_true, nullptr},
      {"proxy.xhttp.has_xmux", F::is_true, nullptr},
      {"proxy.xhttp.has_xmux_max_concurrency", F::is_true, nullptr},
      {"proxy.xhttp.has_download", F::is_true, nullptr},
      {"proxy.xhttp.mode", F::text, "packet-up"}}},
    {"http facts use http-specific storage",
     [] {
       return transport_record("http", [](ProxyConfig &p) {
         p.http->path.value = "/http";
         p.http->host.value = "http.example.com";
         p.http->method.value = "GET";
         p.http->headers.value = R"({"X-A":["1"]})";
       });
     },
     {{"proxy.http.has_path", F::is_true, nullptr},
      {"proxy.http.has_host", F::is_true, nullptr},
      {"proxy.http.has_method", F::is_true, nullptr},
      {"proxy.http.has_headers", F::is_true, nullptr}}},
    {"h2 facts use h2-specific storage",
     [] { return transport_record("h2", [](ProxyConfig &p) { p.h2->path.value = "/h2"; }); },
     {{"proxy.h2.has_path", F::is_true, nullptr}}},
    {"httpupgrade facts use httpupgrade-specific storage",
     [] {
       return transport_record("httpupgrade", [](ProxyConfig &p) {
         p.httpupgrade->path.value = "/upgrade";
         p.httpupgrade->host.value = "upgrade.example.com";
         p.httpupgrade->headers.value = R"({"X-Upgrade":"1"})";
       });
     },
     {{"proxy.httpupgrade.has_path", F::is_true, nullptr},
      {"proxy.httpupgrade.has_host", F::is_true, nullptr},
      {"proxy.httpupgrade.has_headers", F::is_true, nullptr}}},
};

constexpr fact_case kFactCasesAfterDrops[] = {
    {"xhttp facts detect xmux.max_concurrency presence",
     [] {
       return transport_record("xhttp", [](ProxyConfig &p) {
         p.xhttp->path.value = "/xhttp";
         p.xhttp->extra.value = R"({"xmux":{"max_concurrency":"3-5"}})";
       });
     },
     {{"proxy.xhttp.has_xmux_max_concurrency", F::is_true, nullptr}}},
    {"xhttp download facts include wrapper and nested transport surface",
     [] {
       return transport_record("xhttp", [](ProxyConfig &p) {
         p.xhttp->path.value = "/xhttp";
         p.xhttp->extra.value = kDownloadExtra;
       });
     },
     {{"proxy.xhttp.download.is_wrapper", F::is_true, nullptr},
      {"proxy.xhttp.download.has_network", F::is_true, nullptr},
      {"proxy.xhttp.download.has_sockopt", F::is_true, nullptr},
      {"proxy.xhttp.download.has_tls_settings", F::is_true, nullptr},
      {"proxy.xhttp.download.has_http_settings", F::is_true, nullptr},
      {"proxy.xhttp.download.has_hy2_settings", F::is_true, nullptr},
      {"proxy.xhttp.download.has_path", F::is_true, nullptr},
      {"proxy.xhttp.download.has_host", F::is_true, nullptr},
      {"proxy.xhttp.download.has_headers", F::is_true, nullptr},
      {"proxy.xhttp.download.has_padding", F::is_true, nullptr},
      {"proxy.xhttp.download.has_no_grpc_header", F::is_true, nullptr},
      {"proxy.xhttp.download.has_session", F::is_true, nullptr},
      {"proxy.xhttp.download.has_uplink", F::is_true, nullptr},
      {"proxy.xhttp.download.has_stream", F::is_true, nullptr},
      {"proxy.xhttp.download.has_xmux", F::is_true, nullptr},
      {"proxy.xhttp.download.has_xmux_max_connections", F::is_true, nullptr},
      {"proxy.xhttp.download.mode", F::text, "packet-up"}}},
};

constexpr fact_case kTransportFactCases[] = {
    {"ws facts include full ws surface including xray-only extras",
     [] {
       return transport_record("ws", [](ProxyConfig &p) {
         p.ws->path.value = "/ws";
         p.ws->host.value = "ws.example.com";
         p.ws->max_early_data.value = 2048;
         p.ws->early_data_header.value = "Sec-WebSocket-Protocol";
         p.ws->accept_proxy_protocol.value = true;
         p.ws->heartbeat_period.value = 10;
       });
     },
     {{"proxy.ws.has_host", F::is_true, nullptr},
      {"proxy.ws.has_early_data", F::is_true, nullptr},
      {"proxy.ws.has_accept_proxy_protocol", F::is_true, nullptr},
      {"proxy.ws.has_heartbeat_period", F::is_true, nullptr}}},
    {"grpc facts include service_name timeout and permit_without_stream fields",
     [] {
       return transport_record("grpc", [](ProxyConfig &p) {
         p.grpc->service_name.value = "svc";
         p.grpc->idle_timeout.value = "60";
         p.grpc->health_check_timeout.value = "20";
         p.grpc->permit_without_stream.value = true;
       });
     },
     {{"proxy.grpc.has_service_name", F::is_true, nullptr},
      {"proxy.grpc.has_idle_timeout", F::is_true, nullptr},
      {"proxy.grpc.has_health_check_timeout", F::is_true, nullptr},
      {"proxy.grpc.has_permit_without_stream", F::is_true, nullptr}}},
    {"grpc facts stay transport-scoped outside grpc parent",
     [] {
       return transport_record("ws", [](ProxyConfig &p) {
         p.ws->path.value = "/ws";
         p.grpc->service_name.value = "svc";
         p.grpc->idle_timeout.value = "60";
       });
     },
     {{"proxy.grpc.has_service_name", F::is_false, nullptr}, {"proxy.grpc.has_idle_timeout", F::is_false, nullptr}}},
    {"kcp facts include full kcp surface",
     [] {
       return transport_record("kcp", [](ProxyConfig &p) {
         p.security.value.clear();
         p.sni.clear();
         p.kcp->seed.value = "fixture-seed";
         p.kcp->header.value = "wireguard";
         p.kcp->tti.value = 50;
         p.kcp->uplink_capacity.value = 12;
         p.kcp->downlink_capacity.value = 34;
         p.kcp->congestion.value = true;
         p.kcp->read_buffer_size.value = 2;
         p.kcp->write_buffer_size.value = 4;
       });
     },
     {{"proxy.kcp.has_seed", F::is_true, nullptr},
      {"proxy.kcp.has_header", F::is_true, nullptr},
      {"proxy.kcp.has_tti", F::is_true, nullptr},
      {"proxy.kcp.has_capacity", F::is_true, nullptr},
      {"proxy.kcp.has_uplink_capacity", F::is_true, nullptr},
      {"proxy.kcp.has_downlink_capacity", F::is_true, nullptr},
      {"proxy.kcp.has_congestion", F::is_true, nullptr},
      {"proxy.kcp.has_buffers", F::is_true, nullptr},
      {"proxy.kcp.has_read_buffer_size", F::is_true, nullptr},
      {"proxy.kcp.has_write_buffer_size", F::is_true, nullptr},
      {"proxy.kcp.header", F::text, "wireguard"}}},
    {"kcp facts preserve explicit zero capacity state",
     [] {
       return transport_record("kcp", [](ProxyConfig &p) {
         p.security.value.clear();
         p.sni.clear();
         p.kcp->uplink_capacity.state = proxy_field_state::set;
         p.kcp->downlink_capacity.state = proxy_field_state::set;
       });
     },
     {{"proxy.kcp.has_capacity", F::is_true, nullptr},
      {"proxy.kcp.has_uplink_capacity", F::is_true, nullptr},
      {"proxy.kcp.has_downlink_capacity", F::is_true, nullptr}}},
    {"transport facts include packet_encoding and tcp_fast_open",
     [] {
       return transport_record("tcp", [](ProxyConfig &p) {
         p.extra->packet_encoding.value = "xudp";
         p.tcp_fast_open = true;
       });
     },
     {{"proxy.transport.has_packet_encoding", F::is_true, nullptr},
      {"proxy.transport.packet_encoding", F::text, "xudp"},
      {"proxy.transport.has_tcp_fast_open", F::is_true, nullptr}}},
};

void run_fact_case(selftest_cases &cases, const fact_case &c) {
  ProxyConfigPtr p = c.fixture();
  CanonicalProxyPtr model = selftests_fixture_canonical(p.get());
  auto set = std::make_unique<ProxyFactSet>();
  bool built = model && proxy_fact_set_build(model.get(), set.get());
  bool ok = built;
  for (const fact_expect &e : c.facts) ok = ok && fact_holds(*set, e);
  if (!cases.check(ok, "%s", c.label)) {
    if (!built) cases.detail("fact set not built");
    for (const fact_expect &e : c.facts)
      if (built && !fact_holds(*set, e)) cases.detail("%s: %s", e.name, fact_seen(*set, e.name).c_str());
  }
}

// ---- subject drops ---------------------------------------------------------------

struct drop_case {
  const char *label;
  const char *subject;
  ProxyConfigPtr (*fixture)() = nullptr;
  bool (*expect)(const ProxyConfig &) = nullptr;
};

ProxyConfigPtr fingerprint_with_utls() {
  return transport_record("tcp", [](ProxyConfig &p) {
    p.tls->fingerprint.value = "chrome";
    p.utls_enabled = true;
  });
}

constexpr drop_case kDropCases[] = {
    {"transport.http.method drop keeps sibling http fields intact", "transport.http.method",
     [] {
       return transport_record("http", [](ProxyConfig &p) {
         p.http->path.value = "/http";
         p.http->method.value = "GET";
         p.http->headers.value = R"({"X-A":["1"]})";
       });
     },
     [](const ProxyConfig &q) {
       return q.http->method.value.empty() && q.http->path.value == "/http" &&
              q.http->headers.value == R"({"X-A":["1"]})";
     }},
    {"transport.grpc.extended drop clears grpc values and states", "transport.grpc.extended",
     [] {
       return transport_record("grpc", [](ProxyConfig &p) {
         p.grpc->service_name.value = "svc";
         p.grpc->authority.value = "authority.example.com";
         p.grpc->mode.value = "multi";
         p.grpc->idle_timeout.value = "60";
         p.grpc->health_check_timeout.value = "20";
         p.grpc->permit_without_stream.value = true;
       });
     },
     [](const ProxyConfig &q) {
       const ProxyGrpcOptions &g = *q.grpc;
       return g.authority.value.empty() && !g.authority.present() && g.mode.value.empty() && !g.mode.present() &&
              g.idle_timeout.value.empty() && !g.idle_timeout.present() && g.health_check_timeout.value.empty() &&
              !g.health_check_timeout.present() && !g.permit_without_stream.value &&
              !g.permit_without_stream.present() && g.extended_state == proxy_field_state::absent;
     }},
    {"grpc extended block keeps explicit false child state after sibling drop", "transport.grpc.authority",
     [] {
       return transport_record("grpc", [](ProxyConfig &p) {
         p.grpc->service_name.value = "svc";
         p.grpc->authority.value = "authority.example.com";
         p.grpc->permit_without_stream.value = false;
         p.grpc->permit_without_stream.state = proxy_field_state::set;
       });
     },
     [](const ProxyConfig &q) {
       return q.grpc->authority.value.empty() && !q.grpc->authority.present() &&
              q.grpc->permit_without_stream.is_set() && q.grpc->extended_state == proxy_field_state::empty;
     }},
    {"tls.fingerprint drop clears only fingerprint and keeps utls block state", "tls.fingerprint",
     fingerprint_with_utls,
     [](const ProxyConfig &q) {
       return q.tls->fingerprint.value.empty() && q.tls->fingerprint.state == proxy_field_state::empty &&
              q.utls_enabled && q.utls_state == proxy_toggle::on;
     }},
    {"tls.utls drop removes whole utls block instead of materializing disabled state", "tls.utls",
     fingerprint_with_utls,
     [](const ProxyConfig &q) {
       return q.tls->fingerprint.value.empty() && !q.utls_enabled && q.utls_state == proxy_toggle::unset;
     }},
    {"tls.ech drop removes explicit disabled state and sibling ech fields", "tls.ech",
     [] {
       return transport_record("tcp", [](ProxyConfig &p) {
         p.tls->ech_state = proxy_toggle::off;
         p.tls->ech_config = kInlineEch;
         p.tls->ech_query_server_name = "resolver.example.com";
       });
     },
     [](const ProxyConfig &q) {
       return q.tls->ech_state == proxy_toggle::unset && q.tls->ech_config.empty() &&
              q.tls->ech_query_server_name.empty();
     }},
    {"transport.httpupgrade.headers drop keeps path and host intact", "transport.httpupgrade.headers",
     [] {
       return transport_record("httpupgrade", [](ProxyConfig &p) {
         p.httpupgrade->path.value = "/upgrade";
         p.httpupgrade->host.value = "upgrade.example.com";
         p.httpupgrade->headers.value = R"({"X-Upgrade":"1"})";
       });
     },
     [](const ProxyConfig &q) {
       return q.httpupgrade->headers.value.empty() && q.httpupgrade->path.value == "/upgrade" &&
              q.httpupgrade->host.value == "upgrade.example.com";
     }},
};

void run_drop_case(selftest_cases &cases, const drop_case &c) {
  ProxyConfigPtr p = c.fixture();
  CanonicalProxyPtr model = selftests_fixture_canonical(p.get());
  const DecisionSubject *subject = proxy_subject_find(c.subject);
  FieldDropSet set;
  bool dropped = model && subject && proxy_subject_mark_fields(subject->id, set.drop, sizeof set.drop) &&
                 proxy_canonical_drop_fields(model.get(), set.drop, sizeof set.drop);
  if (!cases.check(dropped && c.expect(*model->config), "%s", c.label)) {
    if (!dropped) cases.detail("subject %s not applied", c.subject);
    if (model && model->config) {
      const ProxyConfig &q = *model->config;
      cases.detail("%s", record_summary(&q).c_str());
      cases.detail("fingerprint_state=%d ech_state=%d grpc_extended=%d authority=%s permit=%d/%d",
                   proxy_field_state_code(q.tls->fingerprint.state), proxy_toggle_code(q.tls->ech_state),
                   proxy_field_state_code(q.grpc->extended_state), state_text(q.grpc->authority).c_str(),
                   q.grpc->permit_without_stream.value ? 1 : 0,
                   proxy_field_state_code(q.grpc->permit_without_stream.state));
    }
  }
}

// ---- sing-box emit of transport storage -------------------------------------------

// The two xhttp cases expect sing-box to carry xhttp itself.
void singbox_xhttp_cases(selftest_cases &cases) {
  if (!singbox_carries_natively("xhttp")) {
    cases.skip("sing-box xhttp emit uses xhttp-specific storage (the installed sing-box has no native xhttp)");
    return;
  }
  ProxyConfigPtr xhttp = xhttp_with_stale_ws();
  xhttp->force_xray = false;
  json_ptr o = selftests_fixture_singbox_outbound(xhttp.get(), "__xhttp_storage_split__");
  if (!cases.check(json_text_at(o.get(), "transport.path") == "/xhttp" &&
                       json_text_at(o.get(), "transport.host") == "xhttp.example.com",
                   "sing-box xhttp emit uses xhttp-specific storage"))
    cases.detail("outbound=%s", json_preview(o.get()).c_str());
}

void singbox_httpupgrade_case(selftest_cases &cases) {
  ProxyConfigPtr upgrade = httpupgrade_with_stale_ws();
  upgrade->force_xray = false;
  upgrade->httpupgrade->headers.value = R"({"X-Upgrade":"1"})";
  json_ptr o = selftests_fixture_singbox_outbound(upgrade.get(), "__httpupgrade_storage_split__");
  if (!cases.check(json_text_at(o.get(), "transport.path") == "/upgrade" &&
                       json_text_at(o.get(), "transport.host") == "upgrade.example.com" &&
                       json_text_at(o.get(), "transport.headers.X-Upgrade") == "1",
                   "sing-box httpupgrade emit uses httpupgrade-specific storage"))
    cases.detail("outbound=%s", json_preview(o.get()).c_str());
}

void native_xhttp_padding(selftest_cases &cases) {
  if (!singbox_carries_natively("xhttp")) {
    cases.skip("orchestrator materializes native xhttp padding defaults (the installed sing-box has no native xhttp)");
    return;
  }
  const std::string link =
      "vless://" + U + "@" + H + ":443?security=tls&sni=" + H + "&type=xhttp&path=%2Fxhttp&mode=auto#n";
  EmitResult r = selftests_link_singbox_emit(link.c_str(), "__orchestrator_xhttp__");
  json_object *t = json_at(r.outbound.get(), "transport");
  if (!cases.check(r.status == EMIT_EMITTED && (json_text_at(t, "x_padding_bytes") == "100-1000" ||
                                                json_text_at(t, "xPaddingBytes") == "100-1000"),
                   "orchestrator materializes native xhttp padding defaults"))
    cases.detail("status=%u outbound=%s", r.status, json_preview(r.outbound.get()).c_str());
  proxy_emit_result_release(&r);
}

// ---- REALITY extras under force_singbox ---------------------------------------------

void force_singbox_reality_extras(selftest_cases &cases) {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, "tcp", "reality");
  p->reality->public_key.value = kFixtureRealityKey;
  p->reality->short_id.value = kFixtureShortId;
  p->reality->spider_x.value = "/";
  p->reality->pqv.value = "mlkem768";
  p->tls->fingerprint.value = "chrome";
  RouteSelection s;
  if (!selftests_fixture_query_route(p.get(), &s) || s.final_route != ROUTE_XRAY ||
      s.reason != REASON_REALITY_SPIDER_X_UNSUPPORTED) {
    cases.fail("reality extras default to xray path before force_singbox");
    detail_selection(cases, s);
    return;
  }
  p->force_singbox = true;
  if (!selftests_fixture_query_route(p.get(), &s) || s.final_route != ROUTE_SINGBOX ||
      s.reason != REASON_FORCE_SINGBOX) {
    cases.fail("force_singbox reroutes reality extras back to sing-box");
    detail_selection(cases, s);
    return;
  }
  json_ptr o = selftests_fixture_singbox_outbound(p.get(), "__force_singbox_reality__");
  json_object *reality = json_at(o.get(), "tls.reality");
  if (!cases.check(reality && !json_has(reality, "spider_x") && !json_has(reality, "pqv"),
                   "force_singbox drops reality spider_x and pqv before sing-box emit"))
    cases.detail("outbound=%s", json_preview(o.get()).c_str());
}

}  // namespace

void orchestrator_emitter_cases(selftest_cases &cases) {
  run_xray_case(cases, kXrayCases[0]);
  xhttp_null_fields(cases);
  for (size_t i = 1; i <= 7; ++i) run_xray_case(cases, kXrayCases[i]);
  reality_without_fingerprint(cases);
  run_xray_case(cases, kXrayCases[8]);
  hysteria2_cases(cases);
  typed_vmess_xhttp_root(cases);
  bool_alias_refusal(cases);
  forced_route_cases(cases);
  https_proxy_schema(cases);
  url_import_routes(cases);
  for (const fact_case &c : kFactCasesBeforeDrops) run_fact_case(cases, c);
  for (const drop_case &c : kDropCases) run_drop_case(cases, c);
  for (const fact_case &c : kFactCasesAfterDrops) run_fact_case(cases, c);
  singbox_xhttp_cases(cases);
  singbox_httpupgrade_case(cases);
  native_xhttp_padding(cases);
  for (const fact_case &c : kTransportFactCases) run_fact_case(cases, c);
  force_singbox_reality_extras(cases);
}
