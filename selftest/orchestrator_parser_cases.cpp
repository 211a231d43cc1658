// Link parser normalisation and validation: what the scheme parsers, the
// dispatcher and the import finaliser make of edge-case links, and how the
// orchestrator routes the invalid states they keep.
#include "engine/route_orchestrator.h"
#include "proxy/import_finalise.h"
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"
#include "proxy/xray_importer.h"
#include "selftest/orchestrator_case_support.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_orchestrator_sections.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string U = kFixtureUuid;
const std::string H = kFixtureHost;
const std::string KEY = kFixtureRealityKey;
const std::string SID = kFixtureShortId;
constexpr const char *kPin =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
constexpr const char *kPublicKeyPin = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";

using records = parsed_records;

ProxyConfigPtr vless(std::string_view l) { return proxy_parse_vless_url(l); }
ProxyConfigPtr vmess(std::string_view l) { return proxy_parse_vmess_url(l); }
ProxyConfigPtr trojan(std::string_view l) { return proxy_parse_trojan_url(l); }
ProxyConfigPtr ss(std::string_view l) { return proxy_parse_ss_url(l); }
ProxyConfigPtr hysteria(std::string_view l) { return proxy_parse_hysteria_url(l); }
ProxyConfigPtr hy2(std::string_view l) { return proxy_parse_hysteria2_url(l); }
ProxyConfigPtr tuic(std::string_view l) { return proxy_parse_tuic_url(l); }
ProxyConfigPtr anytls(std::string_view l) { return proxy_parse_anytls_url(l); }
ProxyConfigPtr socks(std::string_view l) { return proxy_parse_socks_url(l); }
ProxyConfigPtr http(std::string_view l) { return proxy_parse_http_url(l); }
ProxyConfigPtr naive(std::string_view l) { return proxy_parse_naive_url(l); }
ProxyConfigPtr mieru(std::string_view l) { return proxy_parse_mieru_url(l); }

std::string vless_link(const std::string &query) { return "vless://" + U + "@" + H + ":443?" + query + "#n"; }
std::string vmess_url(const std::string &query) { return "vmess://" + U + "@" + H + ":443?" + query + "#n"; }
std::string trojan_link(const std::string &query) {
  return "trojan://" + std::string(kFixturePassword) + "@" + H + ":443?" + query + "#n";
}
// A typed vmess share document with the given members after the endpoint.
std::string vmess_json(const std::string &members) {
  return "vmess://{\"v\":\"2\",\"ps\":\"n\",\"add\":\"" + H + "\",\"port\":\"443\",\"id\":\"" + U + "\",\"aid\":\"0\"" +
         (members.empty() ? "" : "," + members) + "}";
}
// A typed vmess share document of the given members.
ProxyConfigPtr vmess_typed(std::string_view members) { return vmess(vmess_json(std::string(members))); }

int query_route(const ProxyConfig *p, RouteSelection *s) { return selftests_fixture_query_route(p, s); }

bool routes_reject_with(const ProxyConfig *p, const char *rule) {
  RouteSelection s;
  return query_route(p, &s) && s.final_route == ROUTE_REJECT && s.rule && std::string(s.rule) == rule;
}

// ---- single-link and multi-link cases ---------------------------------------

constexpr link_case kOpeningCases[] = {
    {"parser preserves explicit packet_encoding none across vless/vmess surfaces",
     {{vless, "vless://${UUID}@${HOST}:443?security=tls&sni=${HOST}&type=tcp&packetEncoding=none#n"},
      {vmess, "vmess://${UUID}@${HOST}:443?security=tls&net=tcp&packet_encoding=none#n"},
      {vmess_typed, R"("net":"tcp","tls":"tls","packet_encoding":"none")"}},
     [](const records &r) {
       if (!all_present(r)) return false;
       for (const ProxyConfigPtr &p : r)
         if (p->extra->packet_encoding.value != "none") return false;
       return true;
     }},
    {"parser normalizes vless security=false to none",
     {{vless, "vless://${UUID}@${HOST}:80?security=false&type=ws&path=%2Fws#n"}},
     [](const records &r) {
       RouteSelection s;
       return all_present(r) && r[0]->security.is_set() && r[0]->security.value == "none" &&
              query_route(r[0].get(), &s) && s.final_route != ROUTE_REJECT;
     }},
    {"parser preserves invalid vless security state through routing reject",
     {{vless, "vless://${UUID}@${HOST}:443?security=bogus&type=tcp#n"}},
     [](const records &r) {
       return all_present(r) && r[0]->security.is_invalid() && r[0]->security.value == "bogus" &&
              routes_reject_with(r[0].get(), "invalid_security_state");
     }},
    {"parser preserves invalid vless flow state through routing reject",
     {{vless, "vless://${UUID}@${HOST}:443?security=tls&sni=${HOST}&type=tcp&flow=bogus#n"}},
     [](const records &r) {
       return all_present(r) && proxy_config_flow_state(r[0].get()) == proxy_field_state::invalid &&
              r[0]->extra->flow.value == "bogus" && routes_reject_with(r[0].get(), "invalid_flow_state");
     }},
    {"parser rejects unsupported shadowsocks tls/transport extension surfaces and ignores tcp/headerType noise",
     {{ss, "ss://${SS_USERINFO}@${HOST}:8388?security=tls#n"},
      {ss, "ss://${SS_USERINFO}@${HOST}:8388?type=ws#n"},
      {ss, "ss://${SS_USERINFO}@${HOST}:8388?type=tcp&headerType=none#n"}},
     [](const records &r) { return !r[0] && !r[1] && r[2] && r[2]->transport.value.empty(); }},
};

bool hy2_security_normalised(selftest_cases &cases) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_HYSTERIA2;
  p->server = H;
  p->port = kFixturePort;
  p->password = kFixturePassword;
  p->security.value = "TLS";
  int ok = proxy_config_finalize_import(p.get());
  bool passed = ok == 1 && p->security.value == "tls" && p->security.is_set();
  if (!cases.check(passed, "imported hysteria2 security normalizes TLS case-insensitively"))
    cases.detail("finalize=%d %s", ok, record_summary(p.get()).c_str());
  return passed;
}

constexpr link_case kVmessCases[] = {
    {"vmess parser preserves reality security and reality extras across query and typed json surfaces",
     {{vmess,
       "vmess://${UUID}@${HOST}:443?net=grpc&serviceName=svc&security=reality&pbk=${REALITY_KEY}"
       "&sid=${SHORT_ID}&spx=%2F&pqv=mlkem768&fp=chrome&sni=${HOST}#n"},
      {vmess_typed, R"("net":"tcp","pbk":"${REALITY_KEY}","sid":"${SHORT_ID}","sni":"${HOST}","fp":"chrome",)"
                    R"("security":"reality","spx":"/")"},
      {vmess_typed, R"("net":"tcp","pbk":"${REALITY_KEY}","sid":"${SHORT_ID}","sni":"${HOST}","fp":"chrome",)"
                    R"("tls":"reality","spiderX":"/")"}},
     [](const records &r) {
       if (!all_present(r)) return false;
       for (const ProxyConfigPtr &p : r)
         if (p->security.value != "reality" || p->reality->public_key.value != KEY ||
             p->reality->short_id.value != SID || p->reality->spider_x.value != "/")
           return false;
       return r[0]->reality->pqv.value == "mlkem768";
     }},
    {"typed vmess json rejects invalid explicit sni",
     {{vmess_typed, R"("net":"tcp","tls":"tls","sni":"exa mple.example.com")"}},
     all_absent},
    {"typed vmess json rejects embedded NUL in host and sni",
     {{vmess, R"(vmess://{"v":"2","add":"proxy\u0000.example.com","port":"443","id":"${UUID}","net":"tcp"})"},
      {vmess_typed, R"("net":"tcp","tls":"tls","sni":"a\u0000.example.com")"}},
     all_absent},
    {"typed vmess json rejects malformed active, root selector, and token field types while ignoring inactive "
     "compat fields",
     {{vmess_typed, R"("net":"tcp","tls":"tls","sni":"${HOST}","alpn":["h2","http/1.1"])"},
      {vmess_typed, R"("net":"tcp","host":{},"path":{},"serviceName":{})"},
      {vmess_typed, R"("net":"grpc","serviceName":"/svc","host":{},"path":{})"},
      {vmess, R"(vmess://{"v":"2","add":{},"port":"443","id":"${UUID}","net":"tcp"})"},
      {vmess_typed, R"("net":"tcp","tls":"tls","sni":{})"},
      {vmess_typed, R"("net":"tcp","tls":"tls","allowInsecure":"maybe")"},
      {vmess_typed, R"("net":"ws","host":{})"},
      {vmess_typed, R"("net":"ws","path":{})"},
      {vmess_typed, R"("net":"grpc","serviceName":{})"},
      {vmess_typed, R"("net":"tcp","ps":{})"},
      {vmess_typed, R"("net":{})"},
      {vmess_typed, R"("net":"tcp","packet_encoding":{})"},
      {vmess_typed, R"("net":"tcp","tls":"tls","fp":{})"}},
     [](const records &r) {
       if (!r[0] || r[0]->tls->alpn != "h2,http/1.1" || !r[1] || !r[2] || r[2]->grpc->service_name.value != "/svc")
         return false;
       for (size_t i = 3; i < r.size(); ++i)
         if (r[i]) return false;
       return true;
     }},
    {"typed vmess json keeps cipher in root security and gives explicit tls field priority",
     {{vmess_typed, R"("net":"tcp","security":"auto","tls":"tls","sni":"${HOST}")"},
      {vmess_typed, R"("net":"tcp","scy":"auto","security":"reality","tls":"tls","sni":"${HOST}")"},
      {vmess_typed, R"("net":"tcp","scy":"aes-128-ctr")"}},
     [](const records &r) {
       return all_present(r) && r[0]->security.value == "tls" && r[0]->cipher.value == "auto" &&
              r[1]->security.value == "tls" && r[1]->cipher.value == "auto" && r[2]->cipher.value == "aes-128-ctr";
     }},
    {"typed vmess share json ignores xray-only experiments flags",
     {{vmess_typed, R"("net":"tcp","experiments":"AuthenticatedLength|NoTerminationSignal")"}},
     [](const records &r) {
       return all_present(r) && !r[0]->vmess_authenticated_length && !r[0]->vmess_authenticated_length_set &&
              !r[0]->vmess_no_termination_signal && !r[0]->vmess_no_termination_signal_set;
     }},
    {"vless parser keeps explicit invalid packetEncoding as invalid state",
     {{vless, "vless://${UUID}@${HOST}:443?security=tls&sni=${HOST}&type=tcp&packetEncoding=bogus#n"}},
     [](const records &r) {
       return all_present(r) && r[0]->extra->packet_encoding.value == "bogus" &&
              proxy_config_packet_encoding_state(r[0].get()) == proxy_field_state::invalid;
     }},
    {"vless parser keeps explicit invalid xhttp mode as invalid state",
     {{vless, "vless://${UUID}@${HOST}:443?security=tls&sni=${HOST}&type=xhttp&path=%2Fx&mode=none#n"}},
     [](const records &r) {
       return all_present(r) && r[0]->xhttp->mode.value == "none" &&
              proxy_config_xhttp_mode_state(r[0].get()) == proxy_field_state::invalid;
     }},
    {"vless parser keeps explicit invalid kcp header as invalid state",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&headerType=bogus#n"}},
     [](const records &r) {
       return all_present(r) && r[0]->kcp->header.value == "bogus" &&
              proxy_config_kcp_header_state(r[0].get()) == proxy_field_state::invalid;
     }},
    {"parser rejects surrounding garbage in primary host",
     {{vless, "vless://${UUID}@  ${HOST}  :443?security=tls&type=tcp#n"}},
     all_absent},
};

// ---- hand-built records ---------------------------------------------------------

void import_and_identity_cases(selftest_cases &cases) {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, "tcp", nullptr);
  p->server = "  " + H + "\t";
  int ok = proxy_config_finalize_import(p.get());
  if (!cases.check(ok == 0, "imported normalize rejects surrounding garbage in primary host"))
    cases.detail("finalize=%d", ok);

  ProxyConfigPtr id = proxy_config_new();
  id->type = PROXY_TYPE_VLESS;
  id->server = " proxy.example\tcom \r";
  id->port = kFixturePort;
  const std::string text = proxy_format_log_id(id.get(), 256);
  if (!cases.check(text == "proxy.example com:443", "log identity sanitizes primary host preview"))
    cases.detail("identity=%s", text.c_str());
}

// ---- direct parser and dispatcher agree ------------------------------------------

struct dispatch_row {
  const char *name;
  link_parser_fn parser;
  const char *link;  // a fixture_text pattern
  const char *sni;
  const char *service_name;
  bool utls;
};

constexpr dispatch_row kDispatchRows[] = {
    {"vless fingerprint", vless, "vless://${UUID}@${HOST}:443?security=tls&type=tcp&fp=chrome&sni=${HOST}#n",
     kFixtureHost, nullptr, false},
    {"vmess fingerprint", vmess, "vmess://${UUID}@${HOST}:443?security=tls&net=tcp&fp=chrome&sni=${HOST}#n",
     kFixtureHost, nullptr, false},
    {"vmess grpc serviceName", vmess,
     "vmess://${UUID}@${HOST}:443?security=tls&net=grpc&serviceName=%2Fsvc&fp=chrome&sni=${HOST}#n", kFixtureHost,
     "/svc", false},
    {"vless grpc host is not a service-name alias", vless,
     "vless://${UUID}@${HOST}:443?security=tls&type=grpc&host=grpc.example.com&fp=chrome&sni=${HOST}#n", kFixtureHost,
     nullptr, false},
    {"trojan grpc serviceName", trojan,
     "trojan://${PASSWORD}@${HOST}:443?security=tls&type=grpc&serviceName=%2Fsvc&fp=chrome&sni=${HOST}#n", kFixtureHost,
     "/svc", false},
    {"trojan grpc host is not a service-name alias", trojan,
     "trojan://${PASSWORD}@${HOST}:443?security=tls&type=grpc&host=grpc.example.com&fp=chrome&sni=${HOST}#n",
     kFixtureHost, nullptr, false},
    {"hysteria2 fingerprint", hy2, "hysteria2://${PASSWORD}@${HOST}:443?fp=chrome&sni=${HOST}#n", kFixtureHost, nullptr,
     false},
};

bool text_matches(const std::string &value, const char *expected) {
  return expected ? value == expected : value.empty();
}

std::string contract_line(const ProxyConfig *p) {
  if (!p) return "(none)";
  return std::string("tls_use_utls=") + (p->utls_enabled ? "true" : "false") + " sni=" + p->sni +
         " grpc_service_name=" + p->grpc->service_name.value + " fingerprint=" + p->tls->fingerprint.value;
}

void dispatcher_contract(selftest_cases &cases) {
  for (const dispatch_row &row : kDispatchRows) {
    const std::string link = fixture_text(row.link);
    ProxyConfigPtr direct = row.parser(link);
    ProxyConfigPtr dispatched = dispatch_parse(link);
    bool ok = direct && dispatched && direct->utls_enabled == row.utls && dispatched->utls_enabled == row.utls &&
              text_matches(direct->sni, row.sni) && text_matches(dispatched->sni, row.sni) &&
              text_matches(direct->grpc->service_name.value, row.service_name) &&
              text_matches(dispatched->grpc->service_name.value, row.service_name) &&
              direct->tls->fingerprint.value == dispatched->tls->fingerprint.value;
    if (!cases.check(ok, "direct parser matches dispatcher post-pass contract for %s", row.name)) {
      cases.detail("direct: %s", contract_line(direct.get()).c_str());
      cases.detail("dispatch: %s", contract_line(dispatched.get()).c_str());
    }
  }
}

void hy2_pin_cases(selftest_cases &cases) {
  ProxyConfigPtr p = hy2("hy2://" + std::string(kFixturePassword) + "@" + H + ":443?insecure=1&sni=" + H +
                         "&pinSHA256=" + kPin + "#n");
  bool imported = p && p->tls->cert_pin_sha256.value == kPin && p->tls->cert_public_key_sha256.value.empty() &&
                  !p->tls->cert_public_key_sha256.present();
  if (!cases.check(imported, "hysteria2 pinSHA256 imports as xray-style cert pin"))
    cases.detail("pin=%s public_key_pin=%s", p ? p->tls->cert_pin_sha256.value.c_str() : "(none)",
                 p ? p->tls->cert_public_key_sha256.value.c_str() : "(none)");
  RouteSelection s;
  int decided = query_route(p.get(), &s);
  if (!cases.check(decided && s.final_route == ROUTE_XRAY && s.reason == REASON_CERT_PIN_UNSUPPORTED,
                   "hysteria2 pinSHA256 reroutes away from sing-box cert-pin gap"))
    detail_selection(cases, s);
}

// ---- refused hosts and SNIs ---------------------------------------------------

struct refused_row {
  const char *name;
  link_parser_fn parser;
  const char *link;  // a fixture_text pattern
  // Whether the link with a clean value parses; a Shadowsocks link refuses
  // any sni, so there the refusal alone is checked.
  bool clean_parses = true;
};

constexpr refused_row kHostRows[] = {
    {"socks invalid host", socks, "socks5://user:${PASSWORD}@exa mple.example.com:1080#n"},
    {"http invalid host", http, "http://user:${PASSWORD}@exa mple.example.com:8080#n"},
    {"http percent-encoded invalid host", http, "http://user:${PASSWORD}@exa%20mple.example.com:8080#n"},
    {"shadowsocks invalid host", ss, "ss://${SS_USERINFO}@exa mple.example.com:8388#n"},
    {"shadowsocks percent-encoded invalid host", ss, "ss://${SS_USERINFO}@exa%20mple.example.com:8388#n"},
    {"vless invalid host", vless, "vless://${UUID}@exa mple.example.com:443?type=tcp#n"},
    {"vless percent-encoded invalid host", vless, "vless://${UUID}@exa%20mple.example.com:443?type=tcp#n"},
    {"vmess invalid host", vmess, "vmess://${UUID}@exa mple.example.com:443?net=tcp#n"},
    {"trojan invalid host", trojan, "trojan://${PASSWORD}@exa mple.example.com:443#n"},
    {"hysteria invalid host", hysteria, "hysteria://exa mple.example.com:443?auth=${PASSWORD}&up=10&down=10#n"},
    {"hy2 invalid host", hy2, "hy2://${PASSWORD}@exa mple.example.com:443#n"},
    {"tuic invalid host", tuic, "tuic://${UUID}:${PASSWORD}@exa mple.example.com:443#n"},
    {"anytls invalid host", anytls, "anytls://${PASSWORD}@exa mple.example.com:443#n"},
    {"naive invalid host", naive, "naive+https://user:${PASSWORD}@exa mple.example.com:443#n"},
    {"mieru invalid host", mieru, "mieru://user:${PASSWORD}@exa mple.example.com:2000?transport=TCP#n"},
};

constexpr refused_row kSniRows[] = {
    {"vless rejects invalid explicit sni", vless,
     "vless://${UUID}@${HOST}:443?security=tls&type=tcp&sni=exa%20mple.example.com#n"},
    {"vmess rejects invalid explicit sni", vmess,
     "vmess://${UUID}@${HOST}:443?security=tls&net=tcp&sni=exa%20mple.example.com#n"},
    {"trojan rejects invalid explicit sni", trojan, "trojan://${PASSWORD}@${HOST}:443?sni=exa%20mple.example.com#n"},
    {"hysteria rejects invalid explicit sni", hysteria,
     "hysteria://${HOST}:443?auth=${PASSWORD}&up=10&down=10&peer=exa%20mple.example.com#n"},
    {"hy2 rejects invalid explicit sni", hy2, "hy2://${PASSWORD}@${HOST}:443?sni=exa%20mple.example.com#n"},
    {"tuic rejects invalid explicit sni", tuic, "tuic://${UUID}:${PASSWORD}@${HOST}:443?sni=exa%20mple.example.com#n"},
    {"anytls rejects invalid explicit sni", anytls, "anytls://${PASSWORD}@${HOST}:443?sni=exa%20mple.example.com#n"},
    {"shadowsocks rejects invalid explicit sni", ss, "ss://${SS_USERINFO}@${HOST}:8388?sni=exa%20mple.example.com#n",
     false},
};

// The same link with the bad text replaced by a clean one: it must parse, so
// that a refusal is known to come from the bad text and not from the rest.
std::string control_link(std::string link, const std::string &bad, const std::string &good) {
  for (size_t at = link.find(bad); at != std::string::npos; at = link.find(bad, at + good.size()))
    link.replace(at, bad.size(), good);
  return link;
}

bool refused_for_text(const refused_row &row, const std::string &bad, ProxyConfigPtr *seen, bool *control_ok) {
  const std::string link = fixture_text(row.link);
  *seen = row.parser(link);
  *control_ok = !row.clean_parses || row.parser(control_link(link, bad, H)) != nullptr;
  return !*seen && *control_ok;
}

void refused_hosts_and_snis(selftest_cases &cases) {
  for (const refused_row &row : kHostRows) {
    ProxyConfigPtr p;
    bool control_ok = false;
    const std::string bad = std::strstr(row.link, "exa%20mple") ? "exa%20mple.example.com" : "exa mple.example.com";
    if (!cases.check(refused_for_text(row, bad, &p, &control_ok), "direct parser rejects host with spaces for %s",
                     row.name)) {
      if (p) cases.detail("host=%s port=%d", p->server.c_str(), p->port);
      if (!control_ok) cases.detail("the same link with a clean host is refused too");
    }
  }
  for (const refused_row &row : kSniRows) {
    ProxyConfigPtr p;
    bool control_ok = false;
    if (!cases.check(refused_for_text(row, "exa%20mple.example.com", &p, &control_ok), "%s", row.name)) {
      if (p) cases.detail("sni=%s", p->sni.c_str());
      if (!control_ok) cases.detail("the same link with a clean sni is refused too");
    }
  }
}

// ---- cert pins and QUIC TLS traces -----------------------------------------------

void mixed_cert_pin(selftest_cases &cases) {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_VLESS, "tcp", "tls");
  p->tls->cert_public_key_sha256.value = kPublicKeyPin;
  p->tls->cert_pin_sha256.value = kPin;
  RouteSelection s;
  int decided = query_route(p.get(), &s);
  if (!cases.check(decided && s.candidate_count == 1 && s.candidates[0] == ROUTE_XRAY && s.final_route == ROUTE_XRAY &&
                       s.reason == REASON_CERT_PIN_UNSUPPORTED,
                   "mixed cert pin selects the canonical xray representation"))
    detail_selection(cases, s);
}

void hy2_tls_trace(selftest_cases &cases, bool explicit_fingerprint) {
  ProxyConfigPtr p = fixture_record(PROXY_TYPE_HYSTERIA2, nullptr, nullptr);
  p->sni = H;
  if (explicit_fingerprint)
    p->tls->fingerprint.value = "chrome";
  else
    p->utls_enabled = true;
  selftests_fixture_finalize(p.get());
  OrchestratorDecision d;
  if (!proxy_orchestrator_decide_proxy(p.get(), &d)) {
    cases.fail(explicit_fingerprint ? "orchestrator snapshot resolves hy2 explicit fingerprint trace"
                                    : "orchestrator snapshot resolves hy2 implicit utls trace");
    return;
  }
  const uint32_t field = explicit_fingerprint ? DECISION_FIELD_TLS_FINGERPRINT : DECISION_FIELD_TLS_UTLS;
  const TraceFieldDecision *f = selftests_trace_field_decision(&d.trace, field);
  bool ok = f && f->decision == DECISION_DROP && (f->reported != 0) == explicit_fingerprint &&
            f->reason == REASON_QUIC_TLS_SURFACE_UNSUPPORTED;
  if (!cases.check(ok, explicit_fingerprint ? "hy2 explicit fingerprint keeps logged drop flag in orchestrator trace"
                                            : "hy2 implicit utls keeps silent drop flag in orchestrator trace")) {
    if (f)
      cases.detail("decision=%s reported=%u reason=%s", proxy_decision_action_name(f->decision), f->reported,
                   proxy_decision_reason_name(f->reason));
    else
      cases.detail("no field decision for %s", proxy_decision_field_name(field));
  }
}

// ---- trojan surfaces ------------------------------------------------------------

void trojan_cases(selftest_cases &cases) {
  ProxyConfigPtr plain = trojan(trojan_link("type=ws&path=%2Fws"));
  ProxyConfigPtr tls = trojan(trojan_link("security=tls&type=tcp"));
  ProxyConfigPtr quic = trojan(trojan_link("type=quic"));
  bool ok = plain && tls && quic && plain->security.value.empty() && tls->security.value == "tls" &&
            quic->transport.value == "quic";
  if (!cases.check(ok, "trojan parser preserves security and compatibility transport surfaces")) {
    cases.detail("ws: %s", record_summary(plain.get()).c_str());
    cases.detail("tls: %s", record_summary(tls.get()).c_str());
    cases.detail("quic: %s", record_summary(quic.get()).c_str());
  }

  ProxyConfigPtr fp = trojan(trojan_link("sni=" + H + "&fp=chrome"));
  const char *effective = fp ? proxy_config_effective_security(fp.get()) : nullptr;
  if (!fp || !effective || std::string(effective) != "tls") {
    cases.fail("trojan absent security still resolves to effective tls");
    cases.detail("%s", record_summary(fp.get()).c_str());
    return;
  }
  json_ptr sb = selftests_fixture_singbox_outbound(fp.get(), "__trojan_fp_implicit_tls__");
  if (!cases.check(json_text_at(sb.get(), "tls.utls.fingerprint") == "chrome",
                   "trojan implicit tls keeps fp on sing-box emit"))
    cases.detail("outbound=%s", json_preview(sb.get()).c_str());

  fp->force_xray = true;
  EmitResult x = selftests_fixture_xray_bridge_emit(fp.get(), "__trojan_fp_implicit_tls_xray__", "__selftest__");
  json_object *o = x.outbound.get();
  if (!cases.check(x.status == EMIT_EMITTED && json_text_at(o, "streamSettings.security") == "tls" &&
                       json_text_at(o, "streamSettings.tlsSettings.fingerprint") == "chrome",
                   "trojan implicit tls keeps fp on xray emit"))
    cases.detail("status=%u outbound=%s", x.status, json_preview(o).c_str());
  proxy_emit_result_release(&x);
}

// ---- gRPC service names ---------------------------------------------------------

struct grpc_name_case {
  const char *label;
  link_parser_fn parser;
  const char *link;          // a fixture_text pattern
  const char *service_name;  // none: absent
  const char *host;          // the gRPC host kept apart, none: not checked
};

constexpr grpc_name_case kGrpcNameCases[] = {
    {"vless grpc parser keeps serviceName out of sni", vless,
     "vless://${UUID}@${HOST}:443?security=tls&type=grpc&serviceName=%2Fsvc&host=grpc.example.com#n", "/svc", nullptr},
    {"vmess grpc parser keeps serviceName out of sni", vmess,
     "vmess://${UUID}@${HOST}:443?security=tls&net=grpc&serviceName=%2Fsvc&host=grpc.example.com#n", "/svc", nullptr},
    {"trojan grpc parser keeps serviceName out of sni", trojan,
     "trojan://${PASSWORD}@${HOST}:443?type=grpc&serviceName=%2Fsvc#n", "/svc", nullptr},
    {"trojan grpc parser keeps host separate from grpc_service_name", trojan,
     "trojan://${PASSWORD}@${HOST}:443?type=grpc&serviceName=%2Fsvc&sni=${HOST}&host=grpc.example.com#n", "/svc",
     nullptr},
    {"vless non-grpc parser ignores serviceName for sni", vless,
     "vless://${UUID}@${HOST}:443?security=tls&type=ws&path=%2Fws&serviceName=%2Fsvc#n", nullptr, nullptr},
    {"trojan non-grpc parser ignores serviceName for sni", trojan,
     "trojan://${PASSWORD}@${HOST}:443?type=ws&path=%2Fws&serviceName=%2Fsvc#n", nullptr, nullptr},
};

void grpc_service_name_cases(selftest_cases &cases) {
  for (const grpc_name_case &c : kGrpcNameCases) {
    ProxyConfigPtr p = c.parser(fixture_text(c.link));
    bool ok = p && text_matches(p->grpc->service_name.value, c.service_name) && p->sni == H &&
              p->grpc->service_name.value != "grpc.example.com";
    if (!cases.check(ok, "%s", c.label)) cases.detail("%s", record_summary(p.get()).c_str());
  }
}

struct grpc_row {
  const char *name;
  link_parser_fn parser;
  std::string link;
};

void grpc_extended_cases(selftest_cases &cases) {
  const std::string extended =
      "serviceName=%2Fsvc&authority=authority.example.com&mode=multi&idle_timeout=60&permit_without_stream=true";
  const grpc_row rows[] = {
      {"vless", vless, vless_link("security=tls&type=grpc&ping_timeout=20&" + extended)},
      {"vmess", vmess, vmess_url("security=tls&net=grpc&health_check_timeout=20&" + extended)},
      {"trojan", trojan, trojan_link("type=grpc&ping_timeout=20&" + extended)},
  };
  for (const grpc_row &row : rows) {
    ProxyConfigPtr p = row.parser(row.link);
    bool ok = p && p->grpc->service_name.value == "/svc" && p->grpc->authority.value == "authority.example.com" &&
              p->grpc->mode.value == "multi" && p->grpc->idle_timeout.value == "60" && p->grpc->idle_timeout.is_set() &&
              p->grpc->health_check_timeout.value == "20" && p->grpc->health_check_timeout.is_set() &&
              p->grpc->idle_timeout_seconds == 0 && p->grpc->health_check_timeout_seconds == 0 &&
              p->grpc->permit_without_stream.value;
    if (!cases.check(ok, "grpc parser imports extended surface for %s", row.name) && p)
      cases.detail("service=%s authority=%s mode=%s idle=%s health=%s idle_s=%d health_s=%d permit=%d",
                   p->grpc->service_name.value.c_str(), p->grpc->authority.value.c_str(), p->grpc->mode.value.c_str(),
                   state_text(p->grpc->idle_timeout).c_str(), state_text(p->grpc->health_check_timeout).c_str(),
                   p->grpc->idle_timeout_seconds, p->grpc->health_check_timeout_seconds,
                   p->grpc->permit_without_stream.value ? 1 : 0);
  }

  ProxyConfigPtr gun = vless(vless_link("security=tls&type=grpc&serviceName=%2Fsvc&mode=gun"));
  if (!cases.check(
          gun && gun->grpc->service_name.value == "/svc" && gun->grpc->mode.value == "gun" && gun->grpc->mode.is_set(),
          "grpc parser preserves explicit gun mode and serviceName"))
    cases.detail("%s", record_summary(gun.get()).c_str());

  const std::string bad = "grpc-service-name=%2Fbad%20svc";
  const grpc_row invalid[] = {
      {"vless", vless, vless_link("security=tls&type=grpc&" + bad)},
      {"vmess", vmess, vmess_url("security=tls&net=grpc&" + bad)},
      {"trojan", trojan, trojan_link("type=grpc&" + bad)},
  };
  for (const grpc_row &row : invalid) {
    ProxyConfigPtr p = row.parser(row.link);
    bool control_ok = row.parser(control_link(row.link, "%2Fbad%20svc", "%2Fsvc")) != nullptr;
    if (!cases.check(!p && control_ok, "grpc parser rejects invalid serviceName path for %s", row.name)) {
      if (p) cases.detail("grpc_service_name=%s", p->grpc->service_name.value.c_str());
      if (!control_ok) cases.detail("the same link with a clean service name is refused too");
    }
  }
}

// ---- xray importer --------------------------------------------------------------

std::string xray_vless(const std::string &stream) {
  return R"({"outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":")" + H +
         R"(","port":443,"users":[{"id":")" + U + R"(","encryption":"none"}]}]},"streamSettings":)" + stream + "}]}";
}

void xray_importer_cases(selftest_cases &cases) {
  ProxyConfigPtr lf = xray_parser_parse_config_text(
      xray_vless(R"({"network":"grpc","grpcSettings":{"serviceName":"bad\nsvc"}})").c_str(), "selftest");
  if (!cases.check(!lf, "xray importer rejects control characters in grpc serviceName"))
    cases.detail("grpc_service_name=%s", lf->grpc->service_name.value.c_str());

  const std::string verify = "fixture-mldsa65-verify-value";
  ProxyConfigPtr pqv = xray_parser_parse_config_text(
      xray_vless(R"({"network":"tcp","security":"reality","realitySettings":{"serverName":")" + H +
                 R"(","publicKey":")" + KEY + R"(","shortId":")" + SID +
                 R"(","fingerprint":"chrome","mldsa65Verify":")" + verify + R"("}})")
          .c_str(),
      "selftest");
  if (!cases.check(pqv && pqv->reality->pqv.value == verify, "xray importer maps mldsa65Verify to internal pqv"))
    cases.detail("pqv=%s", pqv ? pqv->reality->pqv.value.c_str() : "(none)");
}

}  // namespace

void orchestrator_parser_cases(selftest_cases &cases) {
  for (const link_case &c : kOpeningCases) run_link_case(cases, c);
  hy2_security_normalised(cases);
  for (const link_case &c : kVmessCases) run_link_case(cases, c);
  import_and_identity_cases(cases);
  dispatcher_contract(cases);
  hy2_pin_cases(cases);
  refused_hosts_and_snis(cases);
  mixed_cert_pin(cases);
  hy2_tls_trace(cases, false);
  hy2_tls_trace(cases, true);
  trojan_cases(cases);
  grpc_service_name_cases(cases);
  grpc_extended_cases(cases);
  xray_importer_cases(cases);
}
