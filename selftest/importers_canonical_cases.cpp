// Cases of the canonical proxy model: how hand-built and parsed records are
// routed by the built-in rules and what the sing-box and xray emitters make
// of them (uTLS, TCP fast open, packet encoding, ECH, REALITY vision,
// plaintext trojan, the ws ALPN fall-back to xray, vmess over TLS, an empty
// mKCP FinalMask, and the native mieru, TUIC and AnyTLS paths behind their
// runtime capability gates).
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "engine/decision_trace.h"
#include "engine/emit_result.h"
#include "engine/route_orchestrator.h"
#include "engine/route_rules.h"
#include "platform/json_ptr.h"
#include "proxy/canonical_proxy.h"
#include "proxy/link_schemes.h"
#include "proxy/proxy_caps.h"
#include "proxy/proxy_facts.h"
#include "selftest/case_report.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_importers_suites.h"
#include "singbox/singbox_emit.h"

namespace {

constexpr const char *kUuid = "11111111-2222-4333-8444-555555555555";
constexpr const char *kHost = "canonical.example.com";
constexpr const char *kSniHost = "sni.example.com";
constexpr const char *kPassword = "fixture-pass";
// ---- JSON reads ------------------------------------------------------------------

json_object *member(json_object *object, const char *key) {
  json_object *value = nullptr;
  return object && json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

bool is_true(json_object *value) { return value && json_object_is_type(value, json_type_boolean) && json_object_get_boolean(value); }
bool is_false(json_object *value) {
  return value && json_object_is_type(value, json_type_boolean) && !json_object_get_boolean(value);
}
bool string_is(json_object *value, const char *text) {
  return value && json_object_is_type(value, json_type_string) && strcmp(json_object_get_string(value), text) == 0;
}
bool int_is(json_object *value, int expected) {
  return value && json_object_is_type(value, json_type_int) && json_object_get_int(value) == expected;
}
bool strings_are(json_object *array, std::initializer_list<const char *> items) {
  if (!array || !json_object_is_type(array, json_type_array) || json_object_array_length(array) != items.size())
    return false;
  size_t i = 0;
  for (const char *item : items)
    if (!string_is(json_object_array_get_idx(array, i++), item)) return false;
  return true;
}

// ---- fixtures ----------------------------------------------------------------------

ProxyConfigPtr fixture(proxy_type_t type) {
  ProxyConfigPtr r = proxy_config_new();
  r->type = type;
  r->server = kHost;
  r->port = 443;
  if (type == PROXY_TYPE_VLESS || type == PROXY_TYPE_VMESS) r->uuid = kUuid;
  return r;
}

void with_tls(ProxyConfig *r) {
  r->security.value = "tls";
  r->sni = kHost;
}

EngineCapabilitySet singbox_caps(std::initializer_list<uint8_t EngineCapabilitySet::*> flags) {
  EngineCapabilitySet caps;
  caps.engine = ENGINE_CAPS_SINGBOX;
  for (auto flag : flags) caps.*flag = 1;
  return caps;
}

// The built-in route of a model under a capability set; false when the
// requirements cannot be built.
bool builtin_route(const CanonicalProxy *model, const EngineCapabilitySet &caps, RouteSelection *out) {
  RouteRequirements requirements;
  if (!model || !proxy_orchestrator_build_requirements(model, &requirements)) return false;
  proxy_route_rules_apply(model, requirements, caps, out);
  return true;
}

void route_detail(selftest_cases &cases, const RouteSelection &s) {
  cases.detail("route=%s reason=%s", proxy_decision_route_name(s.final_route), proxy_decision_reason_name(s.reason));
}

// ---- canonical emit -------------------------------------------------------------------

struct emit_case {
  const char *label;
  const char *tag;
  const char *no_outbound_label;  // none: the case's own label
  void (*build)(ProxyConfig *) = nullptr;
  // The first deviation on the outbound, or none.
  const char *(*deviation)(json_object *) = nullptr;
};

const char *hy2_without_utls(json_object *o) {
  json_object *tls = member(o, "tls");
  if (!tls) return "outbound tls block is missing";
  return member(tls, "utls") ? "canonical hy2 unexpectedly emitted tls.utls" : nullptr;
}

const char *grpc_utls(json_object *o) {
  json_object *tls = member(o, "tls");
  if (!tls) return "outbound tls block is missing";
  json_object *utls = member(tls, "utls");
  if (!utls) return "canonical grpc+tls did not emit tls.utls";
  if (!is_true(member(utls, "enabled"))) return "canonical grpc+tls emitted tls.utls without enabled=true";
  return string_is(member(utls, "fingerprint"), "chrome") ? nullptr
                                                           : "canonical grpc+tls emitted unexpected tls.utls fingerprint";
}

const char *empty_packet_encoding(json_object *o) {
  json_object *v = member(o, "packet_encoding");
  return string_is(v, "") ? nullptr : "canonical sing-box did not emit packet_encoding=\"\" for none";
}

const char *ech_disabled(json_object *o) {
  return is_false(member(member(member(o, "tls"), "ech"), "enabled"))
             ? nullptr
             : "canonical sing-box did not emit tls.ech.enabled=false";
}

const char *ech_query_only(json_object *o) {
  json_object *ech = member(member(o, "tls"), "ech");
  return is_true(member(ech, "enabled")) && string_is(member(ech, "query_server_name"), "resolver.example.com") &&
                 !member(ech, "config")
             ? nullptr
             : "canonical sing-box did not emit tls.ech.query_server_name without fake config";
}

const emit_case kEmitCases[] = {
    {"canonical hy2 drops utls block but keeps outbound", "__hy2__", nullptr,
     [](ProxyConfig *r) {
       with_tls(r);
       r->tls->fingerprint.value = "chrome";
     },
     hy2_without_utls},
    {"canonical hy2 emits tcp_fast_open from dial fields", "__hy2_tfo__", nullptr,
     [](ProxyConfig *r) {
       with_tls(r);
       r->tcp_fast_open = true;
     },
     [](json_object *o) -> const char * {
       json_object *v = member(o, "tcp_fast_open");
       return !v ? "tcp_fast_open=absent" : is_true(v) ? nullptr : "tcp_fast_open=present";
     }},
    {"canonical grpc+tls emits fp-backed utls block", "__grpc_tls__", nullptr,
     [](ProxyConfig *r) {
       r->transport.value = "grpc";
       r->grpc->service_name.value = "svc";
       with_tls(r);
       r->tls->fingerprint.value = "chrome";
     },
     grpc_utls},
    {"canonical vless materializes packet_encoding none as empty string", "__vless_packet_encoding_none__",
     "canonical vless preserves packet_encoding none",
     [](ProxyConfig *r) {
       r->transport.value = "tcp";
       with_tls(r);
       r->extra->packet_encoding.value = "none";
     },
     empty_packet_encoding},
    {"canonical vmess materializes packet_encoding none as empty string", "__vmess_packet_encoding_none__",
     "canonical vmess preserves packet_encoding none",
     [](ProxyConfig *r) { r->extra->packet_encoding.value = "none"; }, empty_packet_encoding},
    {"canonical singbox preserves disabled-only ech state", "__ech_disabled__", nullptr,
     [](ProxyConfig *r) {
       with_tls(r);
       r->tls->ech_state = proxy_toggle::off;
     },
     ech_disabled},
    {"canonical singbox emits query-only ech state", "__ech_query_only__", nullptr,
     [](ProxyConfig *r) {
       with_tls(r);
       r->tls->ech_query_server_name = "resolver.example.com";
     },
     ech_query_only},
};

proxy_type_t emit_case_type(size_t index) {
  // Two hysteria2 rows, then vless, vless, vmess, vless, vless.
  static const proxy_type_t types[] = {PROXY_TYPE_HYSTERIA2, PROXY_TYPE_HYSTERIA2, PROXY_TYPE_VLESS,
                                       PROXY_TYPE_VLESS,     PROXY_TYPE_VMESS,     PROXY_TYPE_VLESS,
                                       PROXY_TYPE_VLESS};
  return types[index];
}

// ---- ws ALPN rejections by xray ------------------------------------------------------------

struct alpn_reject_case {
  const char *row;
  void (*tls_fields)(ProxyConfig *) = nullptr;
};

const alpn_reject_case kAlpnRejects[] = {
    {"unsafe fingerprint",
     [](ProxyConfig *r) {
       r->tls->fingerprint.value = "unsafe";
       r->tls->fingerprint.state = proxy_field_state::set;
     }},
    {"explicit empty fingerprint", [](ProxyConfig *r) { r->tls->fingerprint.state = proxy_field_state::empty; }},
    {"disabled uTLS", [](ProxyConfig *r) { r->utls_state = proxy_toggle::off; }},
    {"ECH",
     [](ProxyConfig *r) {
       r->tls->fingerprint.value = "chrome";
       r->tls->fingerprint.state = proxy_field_state::set;
       r->tls->ech_config = "udp://1.1.1.1";
     }},
};

ProxyConfigPtr ws_alpn_fixture() {
  ProxyConfigPtr r = fixture(PROXY_TYPE_VLESS);
  r->transport.value = "ws";
  r->ws->path.value = "/";
  r->ws->host.value = "ws.example.com";
  with_tls(r.get());
  r->tls->alpn = "h2,http/1.1";
  r->force_xray = true;
  return r;
}

const char *alpn_of(const ProxyConfig *r) { return r && !r->tls->alpn.empty() ? r->tls->alpn.c_str() : "(null)"; }

// Steps 1 to 3: an explicit security=none on trojan stays plaintext.
void trojan_plaintext_cases(selftest_cases &cases) {
  ProxyConfigPtr trojan = proxy_parse_trojan_url(std::string("trojan://") + kPassword + "@" + kHost +
                                                 ":443?security=none&type=ws&host=ws.example.com&path=%2F#plain");
  if (!trojan || trojan->security.state != proxy_field_state::set ||
      strcmp(proxy_config_effective_security(trojan.get()) ?: "", "none") != 0) {
    cases.fail("trojan explicit security=none stays plaintext");
    return;
  }
  EmitResult singbox = selftests_fixture_singbox_emit(trojan.get(), "__trojan_plain__");
  cases.check(singbox.status == EMIT_EMITTED && singbox.outbound && !member(singbox.outbound.get(), "tls"),
              "trojan explicit security=none omits sing-box tls");
  trojan->force_xray = true;
  EmitResult xray = selftests_fixture_xray_bridge_emit(trojan.get(), "__trojan_plain__", "__selftest__");
  json_object *stream = member(xray.outbound.get(), "streamSettings");
  cases.check(xray.status == EMIT_EMITTED && stream && !member(stream, "tlsSettings") && !member(stream, "security"),
              "trojan explicit security=none omits xray tls");
}

// Steps 4 to 8: ws with an h2 ALPN goes to xray, and the record is never changed.
void ws_alpn_cases(selftest_cases &cases) {
  ProxyConfigPtr parsed = proxy_parse_vless_url(std::string("vless://") + kUuid + "@" + kHost +
                                                ":443?encryption=none&type=ws&security=tls&sni=" + kSniHost +
                                                "&host=ws.example.com&path=%2F&alpn=h2%2Chttp%2F1.1#ws-alpn");
  if (!parsed || parsed->tls->alpn != "h2,http/1.1") {
    cases.fail("ws alpn fixture parses");
    cases.detail("parsed=%p alpn=%s", static_cast<void *>(parsed.get()), alpn_of(parsed.get()));
  } else {
    CanonicalProxyPtr model = selftests_fixture_canonical(parsed.get());
    RouteSelection s;
    if (!builtin_route(model.get(), singbox_caps({&EngineCapabilitySet::native_xhttp, &EngineCapabilitySet::native_mkcp}),
                       &s)) {
      cases.fail("ws alpn fixture builds route requirements");
    } else if (!cases.check(s.final_route == ROUTE_XRAY && s.reason == REASON_HTTP1_TRANSPORT_ALPN_UNSUPPORTED,
                            "ws h2 alpn falls back from sing-box to xray")) {
      route_detail(cases, s);
    }
    EmitResult singbox = selftests_fixture_singbox_emit(parsed.get(), "__ws_alpn__");
    if (!cases.check(singbox.status == EMIT_SKIPPED && !singbox.outbound && singbox.trace.route == ROUTE_XRAY &&
                         singbox.trace.reason == REASON_HTTP1_TRANSPORT_ALPN_UNSUPPORTED &&
                         parsed->tls->alpn == "h2,http/1.1",
                     "sing-box emit preserves ws h2 alpn xray fallback without model mutation"))
      cases.detail("status=%u route=%s reason=%s alpn=%s", singbox.status, proxy_decision_route_name(singbox.trace.route),
                   proxy_decision_reason_name(singbox.trace.reason), alpn_of(parsed.get()));
    parsed->force_xray = true;
    EmitResult xray = selftests_fixture_xray_bridge_emit(parsed.get(), "__ws_alpn__", "__selftest__");
    json_object *alpn = member(member(member(xray.outbound.get(), "streamSettings"), "tlsSettings"), "alpn");
    if (!cases.check(xray.status == EMIT_EMITTED && xray.trace.route == ROUTE_XRAY &&
                         strings_are(alpn, {"h2", "http/1.1"}) && parsed->tls->alpn == "h2,http/1.1",
                     "ws h2 alpn is emitted by xray without model mutation"))
      cases.detail("status=%u route=%s reason=%s alpn=%s", xray.status, proxy_decision_route_name(xray.trace.route),
                   proxy_decision_reason_name(xray.trace.reason), alpn_of(parsed.get()));
  }
  for (const alpn_reject_case &row : kAlpnRejects) {
    ProxyConfigPtr r = ws_alpn_fixture();
    row.tls_fields(r.get());
    EmitResult e = selftests_fixture_xray_bridge_emit(r.get(), "__ws_alpn_rejected__", "__selftest__");
    if (!cases.check(e.status == EMIT_REJECTED && !e.outbound && e.trace.route == ROUTE_REJECT &&
                         e.trace.reason == REASON_HTTP1_TRANSPORT_ALPN_UNSUPPORTED,
                     "ws h2 alpn rejects xray with %s", row.row))
      cases.detail("status=%u route=%s reason=%s", e.status, proxy_decision_route_name(e.trace.route),
                   proxy_decision_reason_name(e.trace.reason));
  }
}

struct vmess_route_case {
  const char *label;
  const char *setup_failure;
  int port;
  const char *security;
  uint32_t route;
  uint32_t reason;
};

const vmess_route_case kVmessRoutes[] = {
    {"vmess tls prefers xray when both engines are available", "vmess tls route fixture builds requirements", 443,
     "tls", ROUTE_XRAY, REASON_VMESS_TLS_PREFERS_XRAY},
    {"vmess plain keeps native sing-box route", "vmess plain route fixture builds requirements", 80, "none",
     ROUTE_SINGBOX, REASON_SINGBOX_SUPPORTED},
};

void vmess_route_cases(selftest_cases &cases) {
  for (const vmess_route_case &row : kVmessRoutes) {
    ProxyConfigPtr r = fixture(PROXY_TYPE_VMESS);
    r->port = row.port;
    r->cipher.value = "auto";
    r->transport.value = "ws";
    r->security.value = row.security;
    r->security.state = proxy_field_state::set;
    CanonicalProxyPtr model = selftests_fixture_canonical(r.get());
    RouteSelection s;
    if (!builtin_route(model.get(),
                       singbox_caps({&EngineCapabilitySet::native_xhttp, &EngineCapabilitySet::native_mkcp}), &s)) {
      cases.fail("%s", row.setup_failure);
      continue;
    }
    if (!cases.check(s.final_route == row.route && s.reason == row.reason, "%s", row.label)) route_detail(cases, s);
  }
}

// Steps 11 and 12: an empty mkcp-legacy FinalMask is kept as given and then
// refused, never healed.
void empty_finalmask_cases(selftest_cases &cases) {
  const char *finalmask = "%7B%22udp%22%3A%5B%7B%22type%22%3A%22mkcp-legacy%22%2C%22settings%22%3A%7B%22header%22%3A"
                          "%22%22%2C%22value%22%3A%22%22%7D%7D%5D%7D";
  ProxyConfigPtr parsed = proxy_parse_vless_url(std::string("vless://") + kUuid + "@" + kHost +
                                                ":23405?encryption=none&security=none&type=kcp&mtu=1350&tti=20&fm=" +
                                                finalmask + "#kcp");
  if (!cases.check(parsed && parsed->extra->finalmask.is_set() && !parsed->extra->finalmask.value.empty(),
                   "empty mkcp-legacy finalmask surface is preserved"))
    return;
  CanonicalProxyPtr model = selftests_fixture_canonical(parsed.get());
  RouteSelection s;
  if (!builtin_route(model.get(), singbox_caps({&EngineCapabilitySet::native_mkcp}), &s)) {
    cases.fail("empty mkcp-legacy finalmask builds route requirements");
    return;
  }
  if (!cases.check(s.final_route == ROUTE_REJECT && s.reason == REASON_KCP_EMPTY_FINALMASK_UNSUPPORTED,
                   "empty mkcp-legacy finalmask is rejected instead of being healed"))
    route_detail(cases, s);
}

// ---- native sing-box protocols -----------------------------------------------------------

// The sing-box outbound of a hand-built plan for the model under the caps.
EmitResult emit_native(const CanonicalProxy *model, const EngineCapabilitySet &caps, const char *tag) {
  RoutePlan plan;
  proxy_route_plan_init(&plan);
  plan.proxy = proxy_config_clone(model->config.get());
  if (!plan.proxy) return EmitResult{EMIT_FAILED, {}, {}};
  plan.caps = caps;
  plan.route = ROUTE_SINGBOX;
  plan.trace.route = ROUTE_SINGBOX;
  plan.trace.reason = REASON_SINGBOX_SUPPORTED;
  plan.trace.soft_route_rule = -1;
  EmitResult result = singbox_emit_plan(&plan, tag, false);
  proxy_route_plan_release(&plan);
  return result;
}

struct gate_case {
  const char *label;
  EngineCapabilitySet caps;
  uint32_t route;
  uint32_t reason;
};

// Runs the gate rows; the caps of the last row when every row held, else
// false (a failed last row ends the sub-suite).
bool run_gates(selftest_cases &cases, const CanonicalProxy *model, const gate_case *rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    RouteSelection s;
    const bool ok = builtin_route(model, rows[i].caps, &s) && s.final_route == rows[i].route &&
                    s.reason == rows[i].reason;
    if (!cases.check(ok, "%s", rows[i].label)) {
      route_detail(cases, s);
      if (i + 1 == count) return false;
    }
  }
  return true;
}

bool mieru_outbound_right(json_object *o) {
  return string_is(member(o, "type"), "mieru") && string_is(member(o, "server"), "mieru.example.com") &&
         int_is(member(o, "server_port"), 443) && strings_are(member(o, "server_ports"), {"9000-9010", "9020-9020"}) &&
         string_is(member(o, "transport"), "TCP") && string_is(member(o, "username"), "user") &&
         string_is(member(o, "password"), kPassword) && string_is(member(o, "multiplexing"), "MULTIPLEXING_LOW");
}

bool tuic_outbound_right(json_object *o) {
  json_object *tls = member(o, "tls");
  return string_is(member(o, "type"), "tuic") && string_is(member(o, "server"), "tuic.example.com") &&
         int_is(member(o, "server_port"), 443) && string_is(member(o, "uuid"), kUuid) &&
         string_is(member(o, "password"), kPassword) && string_is(member(o, "congestion_control"), "bbr") &&
         string_is(member(o, "udp_relay_mode"), "quic") && is_true(member(tls, "enabled")) &&
         string_is(member(tls, "server_name"), kSniHost) && is_true(member(tls, "disable_sni")) &&
         is_true(member(tls, "insecure")) && strings_are(member(tls, "alpn"), {"h3"});
}

bool anytls_outbound_right(json_object *o) {
  json_object *tls = member(o, "tls");
  json_object *alpn = member(tls, "alpn");
  return string_is(member(o, "type"), "anytls") && string_is(member(o, "server"), "anytls.example.com") &&
         int_is(member(o, "server_port"), 443) && string_is(member(o, "password"), kPassword) &&
         is_true(member(tls, "enabled")) && string_is(member(tls, "server_name"), kSniHost) &&
         is_true(member(tls, "insecure")) && alpn && json_object_is_type(alpn, json_type_array) &&
         json_object_array_length(alpn) == 2;
}

bool fact_is(const ProxyFactSet &facts, const char *name, const char *text) {
  const proxy_fact_row *row = proxy_fact_lookup_name(name);
  if (!row) return false;
  const ProxyFactEntry &e = facts.entries[row->id];
  return e.present && e.string_value && strcmp(e.string_value, text) == 0;
}

bool anytls_imports_right(const CanonicalProxy *model) {
  RouteRequirements requirements;
  ProxyFactSet facts;
  const ProxyConfig *r = model ? model->config.get() : nullptr;
  if (!r || model->kind != PROXY_KIND_ANYTLS || r->port != 443 || !proxy_config_is_singbox_protocol(r) ||
      strcmp(proxy_config_effective_security(r) ?: "", "tls") != 0 ||
      !proxy_orchestrator_build_requirements(model, &requirements) || !proxy_fact_set_build(model, &facts))
    return false;
  // A sing-box-only protocol: none of those xray also carries.
  if (xray_carries_type(r->type) || r->type == PROXY_TYPE_HTTPS) return false;
  return fact_is(facts, "proxy.protocol", "anytls") && fact_is(facts, "proxy.security", "tls");
}

const char *const kRealityKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const char *const kShortId = "0123456789abcdef";

bool anytls_reality_surfaces(const ProxyConfig *r) {
  if (!r) return false;
  const bool states = r->security.is_set() && r->tls->fingerprint.is_set() &&
                      r->reality->public_key.is_set() && r->reality->short_id.is_set() &&
                      r->reality->spider_x.is_set() && r->reality->pqv.is_set();
  return states && r->security.value == "reality" && r->tls->fingerprint.value == "chrome" && r->reality->public_key.value == kRealityKey &&
         r->reality->short_id.value == kShortId && r->reality->spider_x.value == "/probe" && r->reality->pqv.value == "mlkem768";
}

}  // namespace

int selftests_importers_canonical_emit() {
  selftest_cases cases;
  for (size_t i = 0; i < sizeof kEmitCases / sizeof kEmitCases[0]; ++i) {
    const emit_case &row = kEmitCases[i];
    ProxyConfigPtr r = fixture(emit_case_type(i));
    row.build(r.get());
    json_ptr outbound = selftests_fixture_singbox_outbound(r.get(), row.tag);
    if (!outbound) {
      cases.fail("%s", row.no_outbound_label ? row.no_outbound_label : row.label);
      cases.detail("failed to generate sing-box outbound");
      return 1;
    }
    const char *deviation = row.deviation(outbound.get());
    if (!cases.check(!deviation, "%s", row.label)) {
      cases.detail("%s", deviation);
      return 1;
    }
  }
  return 0;
}

int selftests_importers_reality_vision_route() {
  selftest_cases cases;
  ProxyConfigPtr r = fixture(PROXY_TYPE_VLESS);
  r->transport.value = "grpc";
  r->grpc->service_name.value = "svc";
  r->security.value = "reality";
  r->sni = "www.example.com";
  r->extra->flow.value = "xtls-rprx-vision";
  r->reality->public_key.value = kRealityKey;
  r->reality->short_id.value = kShortId;
  if (cases.check(selftests_fixture_singbox_candidate(r.get()) == 1, "reality vision flow stays in singbox flow"))
    return 0;
  cases.detail("orchestrator unexpectedly denied sing-box route");
  return 1;
}

int selftests_importers_security_alpn_routes() {
  selftest_cases cases;
  trojan_plaintext_cases(cases);
  ws_alpn_cases(cases);
  vmess_route_cases(cases);
  empty_finalmask_cases(cases);
  return cases.failures();
}

int selftests_importers_canonical_mieru() {
  selftest_cases cases;
  CanonicalProxyPtr model = proxy_canonical_parse_link(
      std::string("mieru://user:") + kPassword +
      "@mieru.example.com:443?transport=TCP&server_ports=9000-9010,9020&multiplexing=MULTIPLEXING_LOW"
      "&traffic_pattern=GgQIARAK#test");
  RouteRequirements requirements;
  const bool imported = model && model->kind == PROXY_KIND_MIERU &&
                        proxy_config_is_singbox_protocol(model->config.get()) &&
                        proxy_orchestrator_build_requirements(model.get(), &requirements);
  if (!cases.check(imported, "canonical mieru imports into sing-box model")) return 1;
  const gate_case gates[] = {
      {"canonical mieru rejects unsupported sing-box runtime", singbox_caps({}), ROUTE_REJECT,
       REASON_SINGBOX_RUNTIME_LACKS_MIERU},
      {"canonical mieru rejects unsupported traffic_pattern runtime", singbox_caps({&EngineCapabilitySet::native_mieru}),
       ROUTE_REJECT, REASON_SINGBOX_RUNTIME_LACKS_MIERU_TRAFFIC_PATTERN},
      {"canonical mieru selects supported sing-box runtime",
       singbox_caps({&EngineCapabilitySet::native_mieru, &EngineCapabilitySet::mieru_traffic_pattern}), ROUTE_SINGBOX,
       REASON_SINGBOX_SUPPORTED},
  };
  if (!run_gates(cases, model.get(), gates, 3)) return cases.failures();
  EmitResult e = emit_native(model.get(), gates[2].caps, "__mieru__");
  cases.check(e.status == EMIT_EMITTED && mieru_outbound_right(e.outbound.get()), "canonical mieru emits sing-box outbound");
  return cases.failures();
}

int selftests_importers_canonical_tuic() {
  selftest_cases cases;
  CanonicalProxyPtr model = proxy_canonical_parse_link(std::string("tuic://") + kUuid + ":" + kPassword +
                                                       "@tuic.example.com?congestion_control=bbr&udp_relay_mode=quic"
                                                       "&sni=" + kSniHost + "&alpn=h3&allow_insecure=1&disable_sni=1#test");
  RouteRequirements requirements;
  const bool imported = model && model->kind == PROXY_KIND_TUIC && model->config->port == 443 &&
                        proxy_config_is_singbox_protocol(model->config.get()) &&
                        proxy_orchestrator_build_requirements(model.get(), &requirements);
  if (!cases.check(imported, "canonical tuic imports into sing-box model")) return 1;
  const gate_case gates[] = {
      {"canonical tuic rejects unsupported sing-box runtime", singbox_caps({}), ROUTE_REJECT,
       REASON_SINGBOX_RUNTIME_LACKS_TUIC},
      {"canonical tuic selects supported sing-box runtime", singbox_caps({&EngineCapabilitySet::native_tuic}),
       ROUTE_SINGBOX, REASON_SINGBOX_SUPPORTED},
  };
  if (!run_gates(cases, model.get(), gates, 2)) return cases.failures();
  EmitResult e = emit_native(model.get(), gates[1].caps, "__tuic__");
  cases.check(e.status == EMIT_EMITTED && tuic_outbound_right(e.outbound.get()), "canonical tuic emits sing-box outbound");
  return cases.failures();
}

int selftests_importers_canonical_anytls() {
  selftest_cases cases;
  CanonicalProxyPtr model = proxy_canonical_parse_link(std::string("anytls://") + kPassword + "@anytls.example.com:443?sni=" +
                                                       kSniHost + "&insecure=1&alpn=h2%2Chttp%2F1.1#test");
  if (!cases.check(anytls_imports_right(model.get()), "canonical anytls imports into sing-box model")) return 1;
  RouteSelection s;
  const EngineCapabilitySet caps = singbox_caps({});
  const bool routed = builtin_route(model.get(), caps, &s) && s.final_route == ROUTE_SINGBOX &&
                      s.reason == REASON_SINGBOX_SUPPORTED && !s.xray_path_allowed;
  if (!cases.check(routed, "canonical anytls selects sing-box-only route")) {
    cases.detail("route=%s reason=%s xray=%d", proxy_decision_route_name(s.final_route),
                 proxy_decision_reason_name(s.reason), s.xray_path_allowed);
    return cases.failures();
  }
  EmitResult e = emit_native(model.get(), caps, "__anytls__");
  if (e.status == EMIT_FAILED && !e.outbound) {
    cases.fail("canonical anytls emits sing-box outbound");
    return cases.failures();
  }
  cases.check(e.status == EMIT_EMITTED && anytls_outbound_right(e.outbound.get()),
              "canonical anytls emits sing-box outbound with required TLS");
  ProxyConfigPtr reality = proxy_parse_anytls_url(std::string("anytls://") + kPassword +
                                                  "@anytls.example.com:443?security=reality&sni=" + kSniHost +
                                                  "&fp=chrome&pbk=" + kRealityKey + "&sid=" + kShortId +
                                                  "&spx=%2Fprobe&pqv=mlkem768#reality");
  cases.check(anytls_reality_surfaces(reality.get()), "canonical anytls preserves Reality URL surfaces");
  ProxyConfigPtr invalid = proxy_parse_anytls_url(std::string("anytls://") + kPassword +
                                                  "@anytls.example.com:443?security=bogus#invalid-security");
  cases.check(invalid && invalid->security.is_invalid(), "canonical anytls preserves invalid security state");
  return cases.failures();
}
