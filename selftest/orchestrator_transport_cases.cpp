// Transport storage, typed imports and importers: every transport keeps its
// own path, host and option fields, a parser or importer writes only the
// fields of the selected transport, aliases are canonicalised on the way in
// and invalid values are kept with the invalid state for later judgement.
#include "engine/route_rules.h"
#include "proxy/clash_importer.h"
#include "proxy/import_finalise.h"
#include "proxy/link_schemes.h"
#include "proxy/proxy_facts.h"
#include "proxy/xhttp_extra.h"
#include "proxy/xray_importer.h"
#include "selftest/orchestrator_case_support.h"
#include "selftest/proxy_orchestrator_sections.h"
#include "singbox/singbox_emit_blocks.h"
#include "singbox/singbox_emit_outbound.h"

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string U = kFixtureUuid;
const std::string H = kFixtureHost;
const std::string PW = kFixturePassword;

ProxyConfigPtr vless(std::string_view l) { return proxy_parse_vless_url(l); }
ProxyConfigPtr vmess(std::string_view l) { return proxy_parse_vmess_url(l); }
ProxyConfigPtr trojan(std::string_view l) { return proxy_parse_trojan_url(l); }

std::string vmess_json(const std::string &members) {
  return "vmess://{\"v\":\"2\",\"ps\":\"n\",\"add\":\"" + H + "\",\"port\":\"443\",\"id\":\"" + U +
         "\",\"aid\":\"0\"," + members + "}";
}
// A typed vmess share document of the given members.
ProxyConfigPtr vmess_typed(std::string_view members) { return vmess(vmess_json(std::string(members))); }

// FinalMask documents.
constexpr char kNoiseMaskText[] = R"({"udp":[{"type":"noise","settings":{"reset":30}}]})";
constexpr char kRealmMaskText[] =
    R"({"udp":[{"type":"realm","settings":{"url":"realm://fixture-token@realm.example.com/fixture-realm","stunServers":["stun.example.com:3478"]}}]})";
constexpr char kLegacyMaskText[] =
    R"({"udp":[{"type":"mkcp-legacy","settings":{"header":"wechat","value":"fixture-seed"}}]})";

// Only the selected transport's storage holds values.
bool only_http(const ProxyConfig &p) {
  return p.ws->path.value.empty() && p.ws->host.value.empty() && p.h2->path.value.empty() &&
         p.httpupgrade->path.value.empty() && p.xhttp->path.value.empty();
}
bool only_h2(const ProxyConfig &p) {
  return p.ws->path.value.empty() && p.http->path.value.empty() && p.httpupgrade->path.value.empty() &&
         p.xhttp->path.value.empty();
}
bool only_httpupgrade(const ProxyConfig &p) {
  return p.ws->path.value.empty() && p.http->path.value.empty() && p.h2->path.value.empty() &&
         p.xhttp->path.value.empty();
}
bool only_xhttp(const ProxyConfig &p) {
  return p.ws->path.value.empty() && p.http->path.value.empty() && p.h2->path.value.empty() &&
         p.httpupgrade->path.value.empty() && p.tls->alpn.empty();
}

bool http_family_split(const parsed_records &r, const char *method, const char *xhttp_mode) {
  if (!all_present(r)) return false;
  const ProxyConfig &http = *r[0], &h2 = *r[1], &up = *r[2], &x = *r[3];
  return http.transport.value == "http" && http.http->path.value == "/http" &&
         http.http->host.value == "http.example.com" && http.http->method.value == method && only_http(http) &&
         h2.transport.value == "h2" && h2.h2->path.value == "/h2" && h2.h2->host.value == "h2.example.com" &&
         only_h2(h2) && up.transport.value == "httpupgrade" && up.httpupgrade->path.value == "/up" &&
         up.httpupgrade->host.value == "up.example.com" && only_httpupgrade(up) && x.transport.value == "xhttp" &&
         x.xhttp->path.value == "/x" && x.xhttp->host.value == "x.example.com" && x.xhttp->mode.value == xhttp_mode &&
         only_xhttp(x);
}

bool finalmask_is(const ProxyConfig *p, const std::string &text, proxy_field_state state) {
  return p && p->transport.value == "kcp" && p->extra->finalmask.value == text && p->extra->finalmask.state == state;
}

bool finalmask_invalid(const parsed_records &r) {
  return all_present(r) && r[0]->extra->finalmask.is_invalid() && !r[0]->extra->finalmask.value.empty();
}

constexpr link_case kUrlCases[] = {
    {"vless url http-family transports keep storage split, canonicalize xhttp mode aliases, and do not auto-fill "
     "ALPN",
     {{vless, "vless://${UUID}@${HOST}:443?type=http&path=%2Fhttp&host=http.example.com&method=post#n"},
      {vless, "vless://${UUID}@${HOST}:443?type=h2&path=%2Fh2&host=h2.example.com#n"},
      {vless, "vless://${UUID}@${HOST}:443?type=httpupgrade&path=%2Fup&host=up.example.com#n"},
      {vless, "vless://${UUID}@${HOST}:443?type=xhttp&path=%2Fx&host=x.example.com&mode=packet_up#n"}},
     [](const parsed_records &r) { return http_family_split(r, "POST", "packet-up"); }},
    {"direct url http-family parser canonicalizes valid headers and preserves invalid headers JSON as INVALID",
     {{vless, "vless://${UUID}@${HOST}:443?type=http&path=%2Fhttp&headers=${DOC}#n",
       R"({ "Host" : ["http.example.com"] })"},
      {vless, "vless://${UUID}@${HOST}:443?type=httpupgrade&path=%2Fup&headers=not-json#n"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->http->headers.value == R"({"Host":["http.example.com"]})" &&
              r[1]->httpupgrade->headers.value == "not-json" && r[1]->httpupgrade->headers.is_invalid();
     }},
    {"vmess url http-family transports write to transport-specific storage",
     {{vmess, "vmess://${UUID}@${HOST}:443?net=http&path=%2Fhttp&host=http.example.com&method=post#n"},
      {vmess, "vmess://${UUID}@${HOST}:443?net=h2&path=%2Fh2&host=h2.example.com#n"},
      {vmess, "vmess://${UUID}@${HOST}:443?net=httpupgrade&path=%2Fup&host=up.example.com#n"},
      {vmess, "vmess://${UUID}@${HOST}:443?net=xhttp&path=%2Fx&host=x.example.com&mode=packet-up#n"}},
     [](const parsed_records &r) { return http_family_split(r, "post", "packet-up"); }},
    {"vmess url parser preserves explicit h2 security none",
     {{vmess, "vmess://${UUID}@${HOST}:443?net=h2&path=%2Fh2&host=h2.example.com&security=none#n"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->security.value == "none" && r[0]->h2->path.value == "/h2";
     }},
    {"vmess url canonicalizes splithttp/mkcp aliases before transport-specific parse",
     {{vmess, "vmess://${UUID}@${HOST}:443?net=splithttp&path=%2Fx&host=x.example.com#n"},
      {vmess, "vmess://${UUID}@${HOST}:443?net=mkcp&seed=fixture-seed&headerType=utp#n"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->transport.value == "xhttp" && r[0]->xhttp->path.value == "/x" &&
              r[1]->transport.value == "kcp" && r[1]->kcp->seed.value == "fixture-seed" &&
              r[1]->kcp->header.value == "utp";
     }},
    {"vless url parser keeps full kcp surface without xray projection",
     {{vless,
       "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&headerType=wechat-video&mtu=1350&tti=50&"
       "uplinkCapacity=12&downlinkCapacity=34&congestion=true&readBufferSize=2&writeBufferSize=4#n"}},
     [](const parsed_records &r) {
       if (!all_present(r)) return false;
       const ProxyKcpOptions &k = *r[0]->kcp;
       return k.seed.value == "fixture-seed" && k.header.value == "wechat-video" && k.mtu.value == 1350 &&
              k.tti.value == 50 && k.uplink_capacity.value == 12 && k.downlink_capacity.value == 34 &&
              k.congestion.value && k.read_buffer_size.value == 2 && k.write_buffer_size.value == 4 &&
              r[0]->extra->finalmask.value.empty();
     }},
    {"vless url parser preserves explicit zero kcp capacity",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&uplinkCapacity=0&downlinkCapacity=0#n"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->kcp->uplink_capacity.value == 0 && r[0]->kcp->uplink_capacity.is_set() &&
              r[0]->kcp->downlink_capacity.value == 0 && r[0]->kcp->downlink_capacity.is_set();
     }},
    {"vless url parser preserves kcp finalmask extension",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=${DOC}#n", kNoiseMaskText}},
     [](const parsed_records &r) { return finalmask_is(r[0].get(), kNoiseMaskText, proxy_field_state::set); }},
    {"vless url parser bounds kcp finalmask query before next parameter",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=${DOC}&security=none#n", kNoiseMaskText}},
     [](const parsed_records &r) {
       return finalmask_is(r[0].get(), kNoiseMaskText, proxy_field_state::set) && r[0]->security.value == "none";
     }},
    {"vless url parser preserves mkcp-legacy kcp finalmask extension",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=${DOC}#n", kLegacyMaskText}},
     [](const parsed_records &r) { return finalmask_is(r[0].get(), kLegacyMaskText, proxy_field_state::set); }},
    {"vless url parser preserves realm kcp finalmask extension",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=${DOC}#n", kRealmMaskText}},
     [](const parsed_records &r) { return finalmask_is(r[0].get(), kRealmMaskText, proxy_field_state::set); }},
    {"vless url parser keeps realm kcp finalmask bad stunServers as invalid state",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=${DOC}#n",
       R"({"udp":[{"type":"realm","settings":{"url":"realm://fixture-token@realm.example.com/fixture-realm",)"
       R"("stunServers":[" stun.example.com:3478 "]}}]})"}},
     finalmask_invalid},
    {"vless url parser keeps realm kcp finalmask bad lport as invalid state",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=${DOC}#n",
       R"({"udp":[{"type":"realm","settings":{"url":"realm://fixture-token@realm.example.com/fixture-realm?lport=%204433"}}]})"}},
     finalmask_invalid},
    {"vless url parser keeps explicit invalid kcp finalmask as invalid state",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=%7B#n"}},
     [](const parsed_records &r) { return finalmask_is(r[0].get(), "{", proxy_field_state::invalid); }},
    {"vless url parser keeps semantically invalid kcp finalmask as invalid state",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=${DOC}#n", R"({"udp":[{"type":"bogus"}]})"}},
     finalmask_invalid},
    {"vless url parser keeps empty-noise kcp finalmask as invalid state",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=fixture-seed&fm=${DOC}#n",
       R"({"udp":[{"type":"noise","settings":{"noise":[],"reset":0}}]})"}},
     finalmask_invalid},
    {"kcp parser clears invalid legacy seed token",
     {{vless, "vless://${UUID}@${HOST}:443?type=kcp&seed=bad%0Aseed#n"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->transport.value == "kcp" && r[0]->kcp->seed.value.empty();
     }},
    {"trojan url http-family transports write to transport-specific storage and canonicalize xhttp mode aliases",
     {{trojan, "trojan://${PASSWORD}@${HOST}:443?type=http&path=%2Fhttp&host=http.example.com&method=post#n"},
      {trojan, "trojan://${PASSWORD}@${HOST}:443?type=h2&path=%2Fh2&host=h2.example.com#n"},
      {trojan, "trojan://${PASSWORD}@${HOST}:443?type=httpupgrade&path=%2Fup&host=up.example.com#n"},
      {trojan, "trojan://${PASSWORD}@${HOST}:443?type=xhttp&path=%2Fx&host=x.example.com&mode=stream_one#n"}},
     [](const parsed_records &r) { return http_family_split(r, "POST", "stream-one"); }},
    {"trojan xhttp invalid extra is preserved for matrix handling",
     {{trojan, "trojan://${PASSWORD}@${HOST}:443?type=xhttp&path=%2Fx&extra=${DOC}#n", R"({"download":"oops"})"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->xhttp->extra.is_invalid() && !r[0]->xhttp->extra.value.empty() &&
              r[0]->tls->alpn.empty();
     }},
};

// ---- typed vmess storage ------------------------------------------------------------

bool typed_grpc_extras(const ProxyConfig &p) {
  const ProxyGrpcOptions &g = *p.grpc;
  return g.mode.value == "multi" && g.mode.is_set() && g.idle_timeout.value == "1m" && g.idle_timeout.is_set() &&
         g.health_check_timeout.value == "20s" && g.health_check_timeout.is_set() && g.idle_timeout_seconds == 0 &&
         g.health_check_timeout_seconds == 0 && g.permit_without_stream.value;
}

constexpr link_case kTypedVmessStorageCase = {
    "typed vmess keeps transport storage split, preserves typed http/httpupgrade/grpc extras, supports http/h2 host "
    "arrays, keeps invalid http method as state, keeps explicit h2 security none, canonicalizes H2/raw, and keeps "
    "legacy grpc host alias",
    {{vmess_typed, R"("net":"http","path":"/http","host":["a.example.com","b.example.com"],"method":" post ",)"
                   R"("headers":"{ \"X-A\" : [\"1\"] }")"},
     {vmess_typed, R"("net":" H2 ","path":"/h2","host":["h2a.example.com","h2b.example.com"],"tls":"none")"},
     {vmess_typed, R"("net":"raw","type":"http","path":"/raw","method":"GET","headers":"{ \"X-A\" : [\"1\"] }")"},
     {vmess_typed, R"("net":"tcp","type":" HTTP ","path":"/tcp","method":"POST")"},
     {vmess_typed, R"("net":"httpupgrade","path":"/up","host":"up.example.com","headers":"{ \"X-A\" : [\"1\"] }")"},
     {vmess_typed, R"("net":"grpc","serviceName":"/svc","path":"/path","host":"legacy.example.com",)"
                   R"("multiMode":true,"idle_timeout":"1m","health_check_timeout":"20s","permit_without_stream":true)"},
     {vmess_typed, R"("net":"grpc","path":"/path","host":"legacy.example.com","multiMode":false)"},
     {vmess_typed, R"("net":"grpc","host":"legacy.example.com")"},
     {vmess_typed, R"("net":"http","path":"/http","method":5)"}},
    [](const parsed_records &r) {
      if (r.size() != 9) return false;
      for (size_t i = 0; i + 1 < r.size(); ++i)
        if (!r[i]) return false;
      const ProxyConfig &http = *r[0], &h2 = *r[1], &raw = *r[2], &tcp = *r[3], &up = *r[4];
      return http.transport.value == "http" && http.http->host.value == "a.example.com,b.example.com" &&
             http.http->method.value == "post" && http.http->headers.value == R"({"X-A":["1"]})" && only_http(http) &&
             h2.transport.value == "h2" && h2.h2->host.value == "h2a.example.com,h2b.example.com" &&
             h2.security.value == "none" && only_h2(h2) && raw.transport.value == "http" &&
             raw.http->method.value == "GET" && raw.http->headers.value == R"({"X-A":["1"]})" &&
             tcp.transport.value == "http" && tcp.http->method.value == "POST" &&
             up.httpupgrade->headers.value == R"({"X-A":["1"]})" && only_httpupgrade(up) &&
             r[5]->grpc->service_name.value == "/svc" && typed_grpc_extras(*r[5]) &&
             r[6]->grpc->service_name.value == "/path" && r[6]->grpc->mode.value == "gun" &&
             r[6]->grpc->mode.is_set() && r[7]->grpc->service_name.value == "legacy.example.com" && r[8] &&
             r[8]->http->method.value.empty() && r[8]->http->method.is_invalid();
    }};

// ---- xhttp extra lifting ------------------------------------------------------------

bool lifted_extra(const ProxyConfig *p) {
  json_ptr extra;
  const char *mode = nullptr;
  if (!p || xhttp_extra_prepare_for_xray(p, &extra, &mode) != 1 || !mode || std::string(mode) != "auto") return false;
  return json_text_at(extra.get(), "x_padding_bytes") == "100-1000" &&
         json_text_at(extra.get(), "uplink_http_method") == "POST" &&
         json_text_at(extra.get(), "session_placement") == "path" &&
         json_text_at(extra.get(), "seq_placement") == "path" &&
         json_text_at(extra.get(), "uplink_data_placement") == "body";
}

// The xhttp fields xray takes from the document's root or the link's query,
// lifted into the extra.
constexpr link_case kLiftedCases[] = {
    {"vmess json xhttp keeps transport storage split and lifts root xhttp fields into extra",
     {{vmess_typed, R"("net":"xhttp","path":"/x","host":"x.example.com","xPaddingBytes":"100-1000",)"
                    R"("uplinkHTTPMethod":"POST","sessionIDPlacement":"path","seqPlacement":"path",)"
                    R"("uplinkDataPlacement":"body")"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->xhttp->path.value == "/x" && only_xhttp(*r[0]) && lifted_extra(r[0].get());
     }},
    {"vmess url xhttp lifts compat query fields into extra",
     {{vmess,
       "vmess://${UUID}@${HOST}:443?net=xhttp&path=%2Fx&xPaddingBytes=100-1000&uplinkHTTPMethod=POST"
       "&sessionIDPlacement=path&seqPlacement=path&uplinkDataPlacement=body#n"}},
     [](const parsed_records &r) { return all_present(r) && lifted_extra(r[0].get()); }},
    {"vmess url xhttp lifts compat query fields even when extra is explicitly empty",
     {{vmess,
       "vmess://${UUID}@${HOST}:443?net=xhttp&path=%2Fx&extra=&xPaddingBytes=100-1000"
       "&uplinkHTTPMethod=POST&sessionIDPlacement=path&seqPlacement=path&uplinkDataPlacement=body#n"}},
     [](const parsed_records &r) { return all_present(r) && lifted_extra(r[0].get()); }},
    {"typed vmess canonicalizes splithttp/mkcp aliases without xray projection",
     {{vmess_typed, R"("net":"splithttp","path":"/x")"},
      {vmess_typed, R"("net":"mkcp","path":"fixture-seed","type":"utp")"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->transport.value == "xhttp" && r[0]->xhttp->path.value == "/x" &&
              r[1]->transport.value == "kcp" && r[1]->kcp->seed.value == "fixture-seed" &&
              r[1]->kcp->header.value == "utp" && r[1]->extra->finalmask.value.empty();
     }},
    {"typed vmess parser preserves kcp finalmask extension",
     {{vmess_typed, R"("net":"kcp","fm":{"udp":[{"type":"noise","settings":{"reset":30}}]})"}},
     [](const parsed_records &r) { return finalmask_is(r[0].get(), kNoiseMaskText, proxy_field_state::set); }},
    {"typed vmess parser keeps semantically invalid kcp finalmask settings as invalid state",
     {{vmess_typed, R"("net":"kcp","fm":{"udp":[{"type":"mkcp-legacy","settings":{"header":true}}]})"}},
     finalmask_invalid},
    {"vmess json xhttp canonicalizes explicit mode and legacy type-as-mode aliases",
     {{vmess_typed, R"("net":"xhttp","path":"/x","mode":"stream_one")"},
      {vmess_typed, R"("net":"xhttp","path":"/x","type":"packet_up")"},
      {vmess_typed, R"("net":"xhttp","path":"/x","type":"packet-up")"}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->xhttp->mode.value == "stream-one" && r[1]->xhttp->mode.value == "packet-up" &&
              r[2]->xhttp->mode.value == "packet-up";
     }},
};

void xhttp_lifting_cases(selftest_cases &cases) {
  ProxyConfigPtr native = fixture_record(PROXY_TYPE_VLESS, "xhttp", "tls");
  native->xhttp->path.value = "/x";
  fixture_set(native->xhttp->mode, "auto");
  fixture_set(native->xhttp->extra, "{}");
  json_ptr extra;
  const char *mode = nullptr;
  int prepared = xhttp_extra_prepare(native.get(), &extra, &mode, true);
  if (!cases.check(prepared == 1 && mode && std::string(mode) == "auto" &&
                       json_text_at(extra.get(), "x_padding_bytes") == "100-1000",
                   "native xhttp profile applies default x_padding_bytes for empty extra"))
    cases.detail("prepared=%d mode=%s extra=%s", prepared, mode ? mode : "(none)", json_preview(extra.get()).c_str());

  for (const link_case &c : kLiftedCases) run_link_case(cases, c);
}

// ---- xray raw imports --------------------------------------------------------------

ProxyConfigPtr xray_import(const std::string &stream) {
  const std::string doc = R"({"outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":")" + H +
                          R"(","port":443,"users":[{"id":")" + U + R"(","encryption":"none"}]}]},"streamSettings":)" +
                          stream + "}]}";
  return xray_parser_parse_config_text(doc.c_str(), "selftest");
}

ProxyConfigPtr xray_xhttp(std::string_view) {
  return xray_import(R"({"network":"xhttp","xhttpSettings":{"path":"/x","host":"x.example.com","mode":"packet-up"}})");
}
ProxyConfigPtr xray_h2(std::string_view) {
  return xray_import(R"({"network":"h2","httpSettings":{"path":"/h2","host":["h2.example.com"]}})");
}
ProxyConfigPtr xray_http(std::string_view) {
  return xray_import(
      R"({"network":"http","httpSettings":{"path":"/http","host":["http.example.com"],"method":"GET"}})");
}
ProxyConfigPtr xray_httpupgrade(std::string_view) {
  return xray_import(R"({"network":"httpupgrade","httpupgradeSettings":{"path":"/up","host":"up.example.com"}})");
}

constexpr link_case kXrayImportCases[] = {
    {"xray raw xhttp import keeps transport-specific storage",
     {{xray_xhttp, ""}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->xhttp->path.value == "/x" && r[0]->xhttp->host.value == "x.example.com" &&
              only_xhttp(*r[0]);
     }},
    {"xray raw h2 import keeps transport-specific storage",
     {{xray_h2, ""}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->h2->path.value == "/h2" && r[0]->h2->host.value == "h2.example.com" &&
              only_h2(*r[0]);
     }},
    {"xray raw http import keeps transport-specific storage",
     {{xray_http, ""}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->http->path.value == "/http" && r[0]->http->host.value == "http.example.com" &&
              only_http(*r[0]);
     }},
    {"xray raw httpupgrade import keeps transport-specific storage",
     {{xray_httpupgrade, ""}},
     [](const parsed_records &r) {
       return all_present(r) && r[0]->httpupgrade->path.value == "/up" &&
              r[0]->httpupgrade->host.value == "up.example.com" && only_httpupgrade(*r[0]);
     }},
};

// ---- Clash YAML -------------------------------------------------------------------

struct clash_case {
  const char *label;
  const char *yaml;  // a fixture_text pattern
  bool (*expect)(const parsed_records &) = nullptr;
};

const ProxyConfig *named(const parsed_records &r, const char *name) {
  for (const ProxyConfigPtr &p : r)
    if (p && p->name == name) return p.get();
  return nullptr;
}

constexpr clash_case kClashCases[] = {
    {"clash h2-opts writes to h2-specific storage",
     "proxies:\n" "  - name: v\n    type: vmess\n    server: ${HOST}\n    port: 443\n    uuid: ${UUID}\n    alterId: 0\n    cipher: auto\n"
     "    network: h2\n    tls: true\n    h2-opts:\n      host: [h2.example.com]\n      path: /h2\n",
     [](const parsed_records &r) {
       return r.size() == 1 && r[0]->h2->path.value == "/h2" && r[0]->h2->host.value == "h2.example.com" &&
              only_h2(*r[0]);
     }},
    {"clash parser materializes tcp transport with valid state", "proxies:\n" "  - name: v\n    type: vmess\n    server: ${HOST}\n    port: 443\n    uuid: ${UUID}\n    alterId: 0\n    cipher: auto\n",
     [](const parsed_records &r) {
       return r.size() == 1 && r[0]->transport.value == "tcp" && r[0]->transport.is_set();
     }},
    {"clash ws-opts Host sequence writes to ws-specific storage",
     "proxies:\n" "  - name: v\n    type: vmess\n    server: ${HOST}\n    port: 443\n    uuid: ${UUID}\n    alterId: 0\n    cipher: auto\n"
     "    network: ws\n    ws-opts:\n      path: /ws\n      headers:\n        Host:\n"
     "          - first.example.com\n          - second.example.com\n",
     [](const parsed_records &r) {
       return r.size() == 1 && r[0]->ws->host.value == "first.example.com" && r[0]->ws->path.value == "/ws";
     }},
    {"clash parser accepts case-insensitive truthy YAML scalars",
     "proxies:\n" "  - name: v\n    type: vmess\n    server: ${HOST}\n    port: 443\n    uuid: ${UUID}\n    alterId: 0\n    cipher: auto\n"
     "    tls: TRUE\n    skip-cert-verify: On\n"
     "  - name: t\n    type: tuic\n    server: ${HOST}\n    port: 443\n    uuid: ${UUID}\n    password: ${PASSWORD}\n"
     "    disable-sni: YES\n",
     [](const parsed_records &r) {
       const ProxyConfig *v = named(r, "v");
       const ProxyConfig *t = named(r, "t");
       return v && t && v->security.value == "tls" && v->insecure && t->disable_sni;
     }},
    {"clash hysteria2 parses hop interval aliases and multi-port fields",
     "proxies:\n"
     "  - name: a\n" "    type: hysteria2\n    server: ${HOST}\n    password: ${PASSWORD}\n" "    ports: 8443,9000-9002\n    hop-interval: 30s\n"
     "  - name: b\n" "    type: hysteria2\n    server: ${HOST}\n    password: ${PASSWORD}\n" "    ports: 9443,10000-10010\n    hop_interval: 45\n",
     [](const parsed_records &r) {
       const ProxyConfig *a = named(r, "a");
       const ProxyConfig *b = named(r, "b");
       return a && b && a->port == 8443 && a->hysteria->hop_ports == "9000-9002" &&
              a->hysteria->hop_interval.value == 30 && b->port == 9443 && b->hysteria->hop_ports == "10000-10010" &&
              b->hysteria->hop_interval.value == 45;
     }},
    {"clash hysteria2 keeps single-port state clean and rejects invalid hop interval",
     "proxies:\n"
     "  - name: a\n" "    type: hysteria2\n    server: ${HOST}\n    password: ${PASSWORD}\n" "    ports: 8443\n    hop-interval: 30s\n"
     "  - name: b\n" "    type: hysteria2\n    server: ${HOST}\n    password: ${PASSWORD}\n" "    ports: 9443\n"
     "  - name: c\n" "    type: hysteria2\n    server: ${HOST}\n    password: ${PASSWORD}\n" "    ports: 10443,11000-11010\n    hop_interval: 4s\n",
     [](const parsed_records &r) {
       const ProxyConfig *a = named(r, "a");
       const ProxyConfig *b = named(r, "b");
       const ProxyConfig *c = named(r, "c");
       return a && b && c && a->port == 8443 && a->hysteria->hop_ports.empty() &&
              a->hysteria->hop_interval.value == 0 && b->port == 9443 && b->hysteria->hop_ports.empty() &&
              c->port == 10443 && c->hysteria->hop_ports == "11000-11010" && c->hysteria->hop_interval.value == 0;
     }},
    {"clash parser preserves semantic invalid state without aborting the batch",
     "proxies:\n"
     "  - name: bad\n    type: vless\n    server: ${HOST}\n    port: 443\n    uuid: ${UUID}\n"
     "    packet-encoding: bogus\n"
     "  - name: good\n    type: vless\n    server: ${HOST}\n    port: 8443\n    uuid: ${UUID}\n",
     [](const parsed_records &r) {
       const ProxyConfig *bad = named(r, "bad");
       const ProxyConfig *good = named(r, "good");
       return bad && good && bad->extra->packet_encoding.is_invalid() && bad->server == H && good->server == H &&
              good->port == 8443;
     }},
};

constexpr size_t kClashMax = 24;

void run_clash_case(selftest_cases &cases, const clash_case &c) {
  parsed_records r;
  int rc = clash_parser_parse_yaml_all(fixture_text(c.yaml).c_str(), &r, kClashMax);
  if (!cases.check(rc >= 0 && c.expect(r), "%s", c.label)) {
    cases.detail("rc=%d records=%zu", rc, r.size());
    for (const ProxyConfigPtr &p : r) cases.detail("%s: %s", p->name.c_str(), record_summary(p.get()).c_str());
  }
}

// ---- Snell ------------------------------------------------------------------------

// The entries of the Snell batch: a name and the options after the common
// endpoint lines, with or without the pre-shared key.
struct snell_entry {
  const char *name;
  bool psk;
  const char *options;
};

constexpr snell_entry kSnellBatch[] = {
    {"snell-default", true, ""},
    {"snell-v4", true,
     "    version: 4\n    udp: true\n    reuse: true\n    obfs-opts:\n      mode: tls\n      host: obfs.example.com\n"},
    {"snell-v5", true, "    version: 5\n    obfs-opts:\n      mode: http\n"},
    {"snell-v6", true, "    version: 6\n"},
    {"snell-v2-udp", true, "    version: 2\n    udp: true\n"},
    {"snell-v3-reuse", true, "    version: 3\n    reuse: true\n"},
    {"snell-no-psk", false, "    version: 4\n"},
    {"snell-shadow-tls", true,
     "    version: 4\n    plugin: shadow-tls\n    plugin-opts:\n      host: cover.example.com\n"},
    {"snell-fingerprint", true, "    version: 4\n    client-fingerprint: chrome\n"},
    {"snell-bad-udp", true, "    version: 4\n    udp: sometimes\n"},
    {"snell-bad-reuse", true, "    version: 4\n    reuse: maybe\n"},
    {"snell-host-only", true, "    version: 4\n    obfs-opts:\n      host: obfs.example.com\n"},
    {"snell-ws", true, "    version: 4\n    network: ws\n"},
    {"snell-tls", true, "    version: 4\n    tls: true\n"},
    {"snell-foreign-auth", true, "    version: 4\n    password: ${PASSWORD}\n"},
    {"snell-bad-version", true, "    version: 9\n"},
};

// The Snell batch and a vless entry beside it.
std::string snell_document() {
  std::string doc = "proxies:\n";
  for (const snell_entry &e : kSnellBatch)
    doc += std::string("  - name: ") + e.name + "\n    type: snell\n    server: ${HOST}\n    port: 8443\n" +
           (e.psk ? "    psk: fixture-psk\n" : "") + e.options;
  doc += "  - name: mixed-vless\n    type: vless\n    server: ${HOST}\n    port: 443\n    uuid: ${UUID}\n";
  return fixture_text(doc);
}

constexpr size_t kSnellEntries = std::size(kSnellBatch) + 1;
constexpr size_t kSnellKept = 5;

bool snell_batch_ok(const parsed_records &r) {
  const ProxyConfig *d = named(r, "snell-default");
  const ProxyConfig *v4 = named(r, "snell-v4");
  const ProxyConfig *v5 = named(r, "snell-v5");
  const ProxyConfig *v6 = named(r, "snell-v6");
  const ProxyConfig *mixed = named(r, "mixed-vless");
  return r.size() == kSnellKept && d && v4 && v5 && v6 && mixed && d->type == PROXY_TYPE_SNELL &&
         !d->protocol->snell_version.present() && !d->protocol->snell_udp.value && d->transport.value == "tcp" &&
         v4->protocol->snell_version.value == 4 && v4->protocol->snell_version.is_set() &&
         v4->protocol->snell_udp.value && v4->protocol->snell_udp.is_set() && v4->protocol->snell_reuse.value &&
         v4->protocol->snell_reuse.is_set() && v4->protocol->snell_obfs_mode == "tls" &&
         v4->protocol->snell_obfs_host == "obfs.example.com" && v5->protocol->snell_version.value == 5 &&
         v5->protocol->snell_obfs_mode == "http" && v6->protocol->snell_version.value == 6 &&
         mixed->type == PROXY_TYPE_VLESS;
}

EngineCapabilitySet snell_caps(bool native) {
  EngineCapabilitySet caps;
  caps.native_snell = native ? 1 : 0;
  return caps;
}

RouteSelection builtin_route(const ProxyConfig *p, const EngineCapabilitySet &caps) {
  RouteSelection s;
  CanonicalProxyPtr model = proxy_canonical_from_copy(p);
  if (model) proxy_route_rules_apply(model.get(), RouteRequirements{}, caps, &s);
  return s;
}

void snell_downstream(selftest_cases &cases, const ProxyConfig &v4) {
  ProxyConfigPtr copy = proxy_config_clone(&v4);
  bool deep = copy && copy->protocol->snell_psk == v4.protocol->snell_psk &&
              copy->protocol->snell_psk.data() != v4.protocol->snell_psk.data() &&
              copy->protocol->snell_obfs_mode == v4.protocol->snell_obfs_mode && &*copy->protocol != &*v4.protocol;
  cases.check(deep, "Snell lifecycle deep-copies secret and obfs fields");

  CanonicalProxyPtr model = proxy_canonical_from_copy(&v4);
  auto facts = std::make_unique<ProxyFactSet>();
  if (!model || !proxy_fact_set_build(model.get(), facts.get())) {
    cases.fail("Snell canonical model setup");
    return;
  }
  const ProxyFactEntry &security = facts->entries[proxy_fact_lookup_name("proxy.security")->id];
  if (!cases.check(security.present && security.string_value && std::string(security.string_value) == "none",
                   "Snell exposes security=none to soft matrices"))
    cases.detail("present=%u value=%s", security.present, security.string_value ? security.string_value : "(none)");

  RouteSelection s = builtin_route(&v4, snell_caps(true));
  if (!cases.check(s.final_route == ROUTE_SINGBOX && !s.xray_path_allowed,
                   "Snell routes only through canonical sing-box"))
    detail_selection(cases, s);
  s = builtin_route(&v4, snell_caps(false));
  if (!cases.check(s.final_route == ROUTE_REJECT && s.reason == REASON_SINGBOX_RUNTIME_LACKS_SNELL,
                   "Snell rejects a sing-box runtime without native support"))
    detail_selection(cases, s);

  const EngineCapabilitySet caps = snell_caps(true);
  singbox_emit_context ctx;
  ctx.model = model.get();
  ctx.tag = "snell-test";
  ctx.caps = &caps;
  json_ptr o = singbox_emit_outbound(&ctx);
  json_object *network = json_at(o.get(), "network");
  bool emitted = json_text_at(o.get(), "type") == "snell" && json_text_at(o.get(), "psk") == v4.protocol->snell_psk &&
                 network && json_object_is_type(network, json_type_array) && json_object_array_length(network) == 2 &&
                 json_at(o.get(), "obfs") && json_object_is_type(json_at(o.get(), "obfs"), json_type_object);
  if (!cases.check(emitted, "Snell generator emits canonical outbound JSON"))
    cases.detail("type=%s network=%s", json_text_at(o.get(), "type").c_str(), json_preview(network).c_str());

  ProxyConfigPtr ws = proxy_config_clone(&v4);
  if (!ws) {
    cases.fail("Snell unsupported-surface route setup");
    return;
  }
  fixture_set(ws->transport, "ws");
  s = builtin_route(ws.get(), caps);
  if (!cases.check(s.final_route == ROUTE_REJECT && s.rule && std::string(s.rule) == "snell_unsupported_shared_surface",
                   "Snell rejects unsupported shared fields before generation"))
    detail_selection(cases, s);
}

void snell_cases(selftest_cases &cases) {
  const std::string doc = snell_document();
  parsed_records r;
  int rc = clash_parser_parse_yaml_all(doc.c_str(), &r, kClashMax);
  if (!cases.check(rc >= 0 && snell_batch_ok(r), "Clash Snell parser validates and normalizes its own surface")) {
    cases.detail("rc=%d records=%zu of %zu entries", rc, r.size(), kSnellEntries);
    for (const ProxyConfigPtr &p : r) cases.detail("%s: %s", p->name.c_str(), record_summary(p.get()).c_str());
  }
  const ProxyConfig *v4 = named(r, "snell-v4");
  if (!v4) {
    cases.fail("Snell canonical model setup");
    return;
  }
  snell_downstream(cases, *v4);
}

// ---- the import finaliser ----------------------------------------------------------

struct finalise_case {
  const char *label;
  ProxyConfigPtr (*fixture)() = nullptr;
  int accepted;
  bool (*expect)(const ProxyConfig &) = nullptr;  // on an accepted record
};

ProxyConfigPtr with(proxy_type_t type, const char *transport, const char *security, void (*fill)(ProxyConfig &)) {
  ProxyConfigPtr p = fixture_record(type, transport, security);
  fill(*p);
  return p;
}

constexpr finalise_case kFinaliseCases[] = {
    {"imported normalize keeps headers in transport-specific storage",
     [] {
       return with(PROXY_TYPE_VLESS, "http", nullptr, [](ProxyConfig &p) {
         p.http->path.value = "/http";
         p.http->headers.value = R"({"Host":["http.example.com"]})";
         p.httpupgrade->headers.value = R"({"X-Stale":"1"})";
       });
     },
     1,
     [](const ProxyConfig &q) {
       json_ptr h(json_tokener_parse(q.http->headers.value.c_str()));
       return h && json_object_is_type(h.get(), json_type_object) && q.httpupgrade->headers.value.empty();
     }},
    {"imported normalize keeps VMess http_method casing source-accurate",
     [] {
       return with(PROXY_TYPE_VMESS, "http", nullptr, [](ProxyConfig &p) {
         p.http->path.value = "/http";
         p.http->method.value = " post ";
       });
     },
     1,
     [](const ProxyConfig &q) {
       // The contrast: a VLESS record's method is upper-cased by the same pass.
       ProxyConfigPtr v = with(PROXY_TYPE_VLESS, "http", nullptr, [](ProxyConfig &p) {
         p.http->path.value = "/http";
         p.http->method.value = "post";
       });
       return q.http->method.value == "post" && proxy_config_finalize_import(v.get()) == 1 &&
              v->http->method.value == "POST";
     }},
    {"imported normalize rejects host with embedded spaces",
     [] { return with(PROXY_TYPE_HTTP, nullptr, nullptr, [](ProxyConfig &p) { p.server = "exa mple.example.com"; }); },
     0, nullptr},
    {"imported normalize rejects active transport path with raw spaces/control chars",
     [] { return with(PROXY_TYPE_VLESS, "http", nullptr, [](ProxyConfig &p) { p.http->path.value = "/bad path"; }); },
     0, nullptr},
    {"imported normalize rejects invalid sni with embedded spaces",
     [] { return with(PROXY_TYPE_VLESS, "tcp", "tls", [](ProxyConfig &p) { p.sni = "exa mple.example.com"; }); }, 0,
     nullptr},
    {"imported normalize clears inactive stale path-like transport fields",
     [] {
       return with(PROXY_TYPE_VLESS, "tcp", nullptr, [](ProxyConfig &p) {
         p.ws->path.value = "/stale ws";
         p.grpc->service_name.value = "stale svc";
       });
     },
     1, [](const ProxyConfig &q) { return q.ws->path.value.empty() && q.grpc->service_name.value.empty(); }},
    {"imported normalize preserves invalid xhttp extra without auto ALPN",
     [] {
       return with(PROXY_TYPE_VLESS, "xhttp", "tls", [](ProxyConfig &p) {
         p.xhttp->path.value = "/x";
         p.xhttp->extra.value = R"({"download":"oops"})";
       });
     },
     1,
     [](const ProxyConfig &q) {
       return q.xhttp->extra.is_invalid() && !q.xhttp->extra.value.empty() && q.tls->alpn.empty();
     }},
    {"imported normalize clears inactive grpc mode value/state",
     [] {
       return with(PROXY_TYPE_VLESS, "ws", nullptr, [](ProxyConfig &p) {
         p.ws->path.value = "/ws";
         fixture_set(p.grpc->mode, "gun");
       });
     },
     1, [](const ProxyConfig &q) { return q.grpc->mode.value.empty() && !q.grpc->mode.present(); }},
};

void run_finalise_case(selftest_cases &cases, const finalise_case &c) {
  ProxyConfigPtr p = c.fixture();
  int rc = proxy_config_finalize_import(p.get());
  bool ok = rc == c.accepted && (!c.accepted || c.expect(*p));
  if (!cases.check(ok, "%s", c.label)) cases.detail("finalize=%d %s", rc, record_summary(p.get()).c_str());
}

}  // namespace

void orchestrator_transport_cases(selftest_cases &cases) {
  for (const link_case &c : kUrlCases) run_link_case(cases, c);
  run_link_case(cases, kTypedVmessStorageCase);
  xhttp_lifting_cases(cases);
  for (const link_case &c : kXrayImportCases) run_link_case(cases, c);
  for (const clash_case &c : kClashCases) run_clash_case(cases, c);
  snell_cases(cases);
  for (const finalise_case &c : kFinaliseCases) run_finalise_case(cases, c);
}
