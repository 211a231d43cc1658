// Hostile and malformed proxy input: which links the parsers refuse outright
// (bad percent-escapes, decoded NULs, stray markers), which unusable values
// the parsers and the import finaliser keep with the invalid state instead of
// refusing the proxy, what the emitters make of those states, and which
// xray-only fields force_singbox drops before the sing-box emitter.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base64.h"
#include "proxy/import_finalise.h"
#include "proxy/link_schemes.h"
#include "proxy/xray_importer.h"
#include "selftest/orchestrator_case_table.h"
#include "selftest/orchestrator_fixture_records.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_orchestrator_sections.h"

using namespace orchestrator_fixtures;
using namespace orchestrator_table;

namespace {

constexpr const char *kUuid = "6f1a2b3c-4d5e-4f60-8172-839405a6b7c8";
constexpr const char *kSalamanderFinalmask =
    R"({"udp":[{"type":"salamander","settings":{"password":"fixture-obfs"}}]})";

// ---- where the input comes from ---------------------------------------------------

enum : uint32_t {
  FROM_HY2_LINK,
  FROM_VLESS_LINK,
  FROM_TROJAN_LINK,
  FROM_VMESS_LINK,
  FROM_VMESS_JSON,
  FROM_XRAY_JSON,
  FROM_IMPORT
};

ProxyConfigPtr parse_input(uint32_t source, const std::string &text) {
  switch (source) {
    case FROM_HY2_LINK: return proxy_parse_hysteria2_url(text);
    case FROM_VLESS_LINK: return proxy_parse_vless_url(text);
    case FROM_TROJAN_LINK: return proxy_parse_trojan_url(text);
    case FROM_VMESS_LINK: return proxy_parse_vmess_url(text);
    case FROM_VMESS_JSON: return proxy_parse_vmess_url("vmess://" + base64_encode(text));
    case FROM_XRAY_JSON: return xray_parser_parse_config_text(text.c_str(), "selftest");
    default: return nullptr;
  }
}

std::string hy2_link(const char *user, const char *query) {
  return std::string("hysteria2://") + user + "@hy2.example.com:443?" + query;
}

std::string realm_link(const char *token, const char *realm_id, const char *query) {
  return std::string("hysteria2+realm://") + token + "@hy2.example.com:443/" + realm_id +
         "?auth=fixture-auth&sni=hy2.example.com" + query;
}

std::string vless_link(const char *uuid, const char *query) {
  return std::string("vless://") + uuid + "@vless.example.com:443?security=tls&sni=vless.example.com" + query;
}

std::string vmess_json(const char *members) {
  return std::string(R"({"v":"2","ps":"n","add":"vmess.example.com","port":"443","id":")") + kUuid +
         R"(","aid":"0","tls":"tls")" + members + "}";
}

// ---- rejected links -----------------------------------------------------------------

// Each refused input beside the same input without the fault, which the
// parser accepts: the refusal is the fault's, not the link's.
struct rejected_input {
  uint32_t source;
  std::string refused;
  std::string accepted;
};

struct rejected_row {
  const char *label;
  std::vector<rejected_input> inputs;
};

std::vector<rejected_row> rejected_rows() {
  const std::string hy2_ok = hy2_link("fixture-password", "sni=hy2.example.com");
  const std::string realm_ok = realm_link("realm-token", "realm-id", "");
  const std::string vless_bad_uuid = "6f1a2b3c-4d5e-4f60-8172-8394%0005a6b7c8";
  return {
      {"direct hy2 parser rejects invalid percent-encoding in auth surface",
       {{FROM_HY2_LINK, hy2_link("fixture%ZZpassword", "sni=hy2.example.com"), hy2_ok}}},
      {"direct vless parser rejects percent-encoded NUL in uuid",
       {{FROM_VLESS_LINK, vless_link(vless_bad_uuid.c_str(), ""), vless_link(kUuid, "")}}},
      {"direct vless parser rejects percent-encoded NUL in query value",
       {{FROM_VLESS_LINK, vless_link(kUuid, "&type=ws&path=%2Fa%00b"), vless_link(kUuid, "&type=ws&path=%2Fab")}}},
      {"direct hy2 parser rejects invalid percent-encoding in obfs-password query surface",
       {{FROM_HY2_LINK, hy2_link("fixture-password", "obfs=salamander&obfs-password=ob%ZZfs&sni=hy2.example.com"),
         hy2_link("fixture-password", "obfs=salamander&obfs-password=obfs&sni=hy2.example.com")}}},
      {"direct hy2 realm parser rejects invalid percent-encoding in auth query surface",
       {{FROM_HY2_LINK, "hysteria2+realm://realm-token@hy2.example.com:443/realm-id?auth=au%ZZth&sni=hy2.example.com",
         realm_ok}}},
      {"direct hy2 realm parser rejects invalid percent-encoding in stun query surface",
       {{FROM_HY2_LINK,
         realm_link("realm-token", "realm-id", "&stun=stun%ZZ.example.com:3478&stun=stun2.example.com:3478"),
         realm_link("realm-token", "realm-id", "&stun=stun1.example.com:3478&stun=stun2.example.com:3478")}}},
      {"direct trojan parser rejects invalid percent-encoding in userinfo surface",
       {{FROM_TROJAN_LINK, "trojan://fixture%ZZpassword@trojan.example.com:443?sni=trojan.example.com",
         "trojan://fixture-password@trojan.example.com:443?sni=trojan.example.com"}}},
      {"direct vless parser rejects invalid percent-encoding in ws path query surface",
       {{FROM_VLESS_LINK, vless_link(kUuid, "&type=ws&path=%2F%ZZ"), vless_link(kUuid, "&type=ws&path=%2Fp")}}},
      {"direct vless parser rejects invalid percent-encoding in grpc serviceName query surface",
       {{FROM_VLESS_LINK, vless_link(kUuid, "&type=grpc&serviceName=svc%ZZ"),
         vless_link(kUuid, "&type=grpc&serviceName=svc")}}},
      {"direct vless parser rejects invalid percent-encoding in transport selector",
       {{FROM_VLESS_LINK, vless_link(kUuid, "&type=%ZZ"), vless_link(kUuid, "&type=tcp")}}},
      {"direct hy2 parser rejects invalid percent-encoding in sni query surface",
       {{FROM_HY2_LINK, hy2_link("fixture-password", "sni=hy2%ZZ.example.com"), hy2_ok}}},
      {"direct vless parser rejects invalid percent-encoding in kcp finalmask surface",
       {{FROM_VLESS_LINK, vless_link(kUuid, "&type=kcp&fm=%ZZ"), vless_link(kUuid, "&type=kcp")}}},
      {"direct hy2 realm parser rejects stun server values with surrounding whitespace",
       {{FROM_HY2_LINK, realm_link("realm-token", "realm-id", "&stun=%20stun.example.com:3478%20"),
         realm_link("realm-token", "realm-id", "&stun=stun.example.com:3478")}}},
      {"direct hy2 realm parser rejects bare stun marker",
       {{FROM_HY2_LINK, realm_link("realm-token", "realm-id", "&stun"), realm_ok}}},
      {"vmess xudp alias rejects invalid explicit boolean values",
       {{FROM_VMESS_JSON, vmess_json(R"(,"net":"tcp","xudp":"maybe")"), vmess_json(R"(,"net":"tcp","xudp":"true")")},
        {FROM_VMESS_LINK, std::string("vmess://") + kUuid + "@vmess.example.com:443?security=tls&xudp=maybe",
         std::string("vmess://") + kUuid + "@vmess.example.com:443?security=tls&xudp=true"}}},
      {"direct hy2 realm parser rejects bare lport marker",
       {{FROM_HY2_LINK, realm_link("realm-token", "realm-id", "&lport"),
         realm_link("realm-token", "realm-id", "&lport=4433")}}},
      {"direct hy2 realm parser rejects invalid percent escapes",
       {{FROM_HY2_LINK, realm_link("realm%ZZtoken", "realm-id", ""), realm_ok}}},
      {"direct hy2 realm parser rejects percent-decoded NUL",
       {{FROM_HY2_LINK, realm_link("realm%00token", "realm-id", ""), realm_ok}}},
      {"direct hy2 realm parser rejects invalid percent escapes in realm id",
       {{FROM_HY2_LINK, realm_link("realm-token", "realm%ZZid", ""), realm_ok}}},
      {"direct hy2 realm parser rejects percent-decoded NUL in realm id",
       {{FROM_HY2_LINK, realm_link("realm-token", "realm%00id", ""), realm_ok}}},
  };
}

void rejected_link_cases(selftest_cases &cases) {
  for (const rejected_row &row : rejected_rows()) {
    std::vector<std::string> wrong;
    for (const rejected_input &in : row.inputs) {
      if (parse_input(in.source, in.refused)) wrong.push_back("accepted: " + in.refused);
      if (!parse_input(in.source, in.accepted)) wrong.push_back("the faultless twin is refused: " + in.accepted);
    }
    orchestrator_report(cases, row.label, wrong);
  }
}

// ---- fields kept with their states --------------------------------------------------

enum : uint32_t {
  FIELD_FINALMASK,
  FIELD_OBFS,
  FIELD_OBFS_PASSWORD,
  FIELD_UP,
  FIELD_DOWN,
  FIELD_HOP_PORTS,
  FIELD_HOP_INTERVAL,
  FIELD_AUTH,
  FIELD_REALM_TOKEN,
  FIELD_REALM_ID,
  FIELD_LOCAL_PORT,
  FIELD_TRANSPORT,
  FIELD_XHTTP_EXTRA,
  FIELD_XHTTP_MODE,
  FIELD_HTTP_HEADERS,
  FIELD_FORCE_ALPN,
  FIELD_KCP_HEADER,
  FIELD_KCP_CONGESTION,
  FIELD_PACKET_ENCODING,
};

// No state kept or checked.
constexpr std::optional<proxy_field_state> kNoState = std::nullopt;

struct field_seen {
  std::string text;
  std::optional<proxy_field_state> state;
};

// A state as the case detail prints it: its number, -1 for none.
std::string state_number(std::optional<proxy_field_state> state) {
  return std::to_string(state ? proxy_field_state_code(*state) : -1);
}

// A record's field as text with its state (kNoState where the record keeps
// none).
field_seen field_of(const ProxyConfig &r, uint32_t field) {
  switch (field) {
    case FIELD_FINALMASK: return {r.extra->finalmask.value, proxy_config_finalmask_state(&r)};
    case FIELD_OBFS: return {r.hysteria->obfs.value, r.hysteria->obfs.state};
    case FIELD_OBFS_PASSWORD: return {r.hysteria->obfs_password.value, r.hysteria->obfs_password.state};
    case FIELD_UP: return {std::to_string(r.hysteria->up_mbps.value), proxy_config_up_mbps_state(&r)};
    case FIELD_DOWN: return {std::to_string(r.hysteria->down_mbps.value), proxy_config_down_mbps_state(&r)};
    case FIELD_HOP_PORTS: return {r.hysteria->hop_ports, kNoState};
    case FIELD_HOP_INTERVAL: return {std::to_string(r.hysteria->hop_interval.value), kNoState};
    case FIELD_AUTH: return {r.password, kNoState};
    case FIELD_REALM_TOKEN: return {r.protocol->realm_token, kNoState};
    case FIELD_REALM_ID: return {r.protocol->realm_id, kNoState};
    case FIELD_LOCAL_PORT:
      return {std::to_string(r.protocol->realm_local_port.value), r.protocol->realm_local_port.state};
    case FIELD_TRANSPORT: return {r.transport.value, kNoState};
    case FIELD_XHTTP_EXTRA: return {r.xhttp->extra.value, proxy_config_xhttp_extra_state(&r)};
    case FIELD_XHTTP_MODE: return {r.xhttp->mode.value, proxy_config_xhttp_mode_state(&r)};
    case FIELD_HTTP_HEADERS: return {r.http->headers.value, r.http->headers.state};
    case FIELD_FORCE_ALPN: return {r.tls->utls_force_alpn.value, r.tls->utls_force_alpn.state};
    case FIELD_KCP_HEADER: return {r.kcp->header.value, proxy_config_kcp_header_state(&r)};
    case FIELD_KCP_CONGESTION:
      return {r.kcp->congestion.value ? "true" : "false", proxy_config_kcp_congestion_state(&r)};
    case FIELD_PACKET_ENCODING: return {r.extra->packet_encoding.value, proxy_config_packet_encoding_state(&r)};
    default: return {"?", kNoState};
  }
}

const char *const kFieldNames[] = {"finalmask",   "obfs",           "obfs_password",  "up",
                                   "down",        "hop_ports",      "hop_interval",   "auth",
                                   "realm_token", "realm_id",       "local_port",     "transport",
                                   "xhttp_extra", "xhttp_mode",     "http_headers",   "force_alpn",
                                   "kcp_header",  "kcp_congestion", "packet_encoding"};

// The value a field must hold: its text (none: unchecked; "" for none held)
// and its state (kNoState: unchecked).
struct field_want {
  uint32_t field;
  const char *text;
  std::optional<proxy_field_state> state = kNoState;
};

void compare_fields(const ProxyConfig &r, std::initializer_list<field_want> want, std::vector<std::string> *wrong) {
  for (const field_want &w : want) {
    const field_seen seen = field_of(r, w.field);
    if ((!w.text || seen.text == w.text) && (w.state == kNoState || seen.state == w.state)) continue;
    wrong->push_back(std::string(kFieldNames[w.field]) + "=\"" + seen.text + "\" state=" + state_number(seen.state) +
                     " (want \"" + (w.text ? w.text : "*") + "\" state=" + state_number(w.state) + ")");
  }
}

struct kept_row {
  const char *label;
  uint32_t source;
  std::string input = {};                    // a link or document; unused for an import
  void (*fixture)(ProxyConfig &) = nullptr;  // an import: the record handed to the finaliser
  int accepted = 1;                          // the finaliser's answer (imports)
  std::initializer_list<field_want> fields = {};
  // Printed instead of the case when the fields are not what the rest of
  // the case builds on.
  const char *setup_label = nullptr;
  void (*after_parse)(ProxyConfig &) = nullptr;  // what the case sets on the parsed record
  uint32_t needs = NEEDS_NOTHING;                // what the expected routes need of sing-box
  bool has_query = false;
  route_expect query = {};
  std::initializer_list<emit_expect> emits = {};
};

// ---- imported records ---------------------------------------------------------------

void hy2_import(ProxyConfig &p) {
  p.type = PROXY_TYPE_HYSTERIA2;
  p.server = "hy2.example.com";
  p.port = 443;
  p.security.value = "tls";
  p.sni = "hy2.example.com";
  p.password = "fixture-password";
}

void vless_import(ProxyConfig &p) { orchestrator_standard_vless(p); }

ProxyConfigPtr build_input(const kept_row &row, int *accepted) {
  *accepted = 1;
  if (row.source != FROM_IMPORT) return parse_input(row.source, row.input);
  ProxyConfigPtr p = proxy_config_new();
  if (!p) return nullptr;
  row.fixture(*p);
  *accepted = proxy_config_finalize_import(p.get());
  return p;
}

void kept_cases(selftest_cases &cases, std::span<const kept_row> rows) {
  for (const kept_row &row : rows) {
    std::vector<std::string> wrong;
    int accepted = 0;
    ProxyConfigPtr p = build_input(row, &accepted);
    if (!p) {
      cases.fail("%s", row.setup_label ? row.setup_label : row.label);
      cases.detail("no record for %s", row.input.empty() ? "the imported fixture" : row.input.c_str());
      continue;
    }
    if (accepted != row.accepted) wrong.push_back("finaliser=" + std::to_string(accepted));
    compare_fields(*p, row.fields, &wrong);
    if (row.setup_label && !wrong.empty()) {
      cases.fail("%s", row.setup_label);
      for (const std::string &line : wrong) cases.detail("%s", line.c_str());
      continue;
    }
    if (row.after_parse) row.after_parse(*p);
    if (!orchestrator_needs_met(row.needs, *p)) {
      cases.skip("%s (the installed sing-box cannot carry it natively)", row.label);
      continue;
    }
    if (row.has_query) route_query_compare(row.query, *p, &wrong);
    for (const emit_expect &want : row.emits) {
      EmitResult r = emit_run(want, *p);
      emit_expect_compare(want, r, &wrong);
      proxy_emit_result_release(&r);
    }
    orchestrator_report(cases, row.label, wrong);
  }
}

// FinalMask values of imported records and the hy2 obfuscation beside them.
void imported_finalmask_cases(selftest_cases &cases) {
  const kept_row rows[] = {
      {.label = "imported invalid hy2 finalmask keeps invalid state and preserves native surface",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             hy2_import(p);
             p.extra->finalmask.value = "{";
             p.hysteria->obfs.value = "salamander";
             p.hysteria->obfs_password.value = "fixture-obfs";
             p.hysteria->up_mbps.value = 20;
             p.hysteria->down_mbps.value = 30;
             p.hysteria->hop_ports = "20000-20010";
             p.hysteria->hop_interval.value = 5;
           },
       .fields = {{FIELD_FINALMASK, "{", proxy_field_state::invalid},
                  {FIELD_OBFS, "salamander"},
                  {FIELD_OBFS_PASSWORD, "fixture-obfs"},
                  {FIELD_UP, "20"},
                  {FIELD_DOWN, "30"},
                  {FIELD_HOP_PORTS, "20000-20010"},
                  {FIELD_HOP_INTERVAL, "5"}}},
      {.label = "imported hy2 normalize preserves protocol finalmask with quic transport",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             hy2_import(p);
             p.transport.value = "quic";
             p.extra->finalmask.value = kSalamanderFinalmask;
           },
       .fields = {{FIELD_FINALMASK, kSalamanderFinalmask, proxy_field_state::set}}},
      {.label = "imported empty-noise kcp finalmask keeps invalid state without rejecting proxy",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             vless_import(p);
             p.transport.value = "kcp";
             p.extra->finalmask.value = R"({"udp":[{"type":"noise","settings":{"noise":[],"reset":0}}]})";
           },
       .fields = {{FIELD_FINALMASK, nullptr, proxy_field_state::invalid}}},
      {.label = "imported invalid hy2 finalmask preserves explicit obfs surface",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             hy2_import(p);
             p.extra->finalmask.value = "{";
             p.hysteria->obfs.value = "salamander";
             p.hysteria->obfs_password.value = "fixture-obfs";
           },
       .fields = {{FIELD_FINALMASK, "{", proxy_field_state::invalid},
                  {FIELD_OBFS, "salamander", proxy_field_state::set},
                  {FIELD_OBFS_PASSWORD, "fixture-obfs", proxy_field_state::set}}},
      {.label = "imported hy2 normalize preserves free-form obfs-password punctuation",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             hy2_import(p);
             p.hysteria->obfs.value = "salamander";
             p.hysteria->obfs_password.value = "\"ab,;\"";
           },
       .fields = {{FIELD_OBFS_PASSWORD, "\"ab,;\""}}},
      {.label = "imported invalid kcp finalmask keeps invalid state without rejecting proxy",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             vless_import(p);
             p.transport.value = "kcp";
             p.extra->finalmask.value = "{";
           },
       .fields = {{FIELD_FINALMASK, "{", proxy_field_state::invalid}}},
  };
  kept_cases(cases, rows);
}

// Unusable transport options of imported records, kept with the invalid state.
void imported_transport_state_cases(selftest_cases &cases) {
  const kept_row rows[] = {
      {.label = "imported invalid vless packetEncoding keeps invalid state",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             vless_import(p);
             p.transport.value = "tcp";
             p.extra->packet_encoding.value = "bogus";
           },
       .fields = {{FIELD_PACKET_ENCODING, "bogus", proxy_field_state::invalid}}},
      {.label = "imported invalid xhttp mode keeps invalid state",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             vless_import(p);
             p.transport.value = "xhttp";
             p.xhttp->path.value = "/";
             p.xhttp->mode.value = "none";
           },
       .fields = {{FIELD_XHTTP_MODE, "none", proxy_field_state::invalid}}},
      {.label = "imported invalid kcp header keeps invalid state",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             vless_import(p);
             p.transport.value = "kcp";
             p.kcp->seed.value = "fixture-seed";
             p.kcp->header.value = "bogus";
           },
       .fields = {{FIELD_KCP_HEADER, "bogus", proxy_field_state::invalid}}},
  };
  kept_cases(cases, rows);
}

// Clearing a FinalMask takes nothing else of the obfuscation with it.
void finalmask_clear_case(selftest_cases &cases) {
  static constexpr const char *kLabel = "hy2 finalmask drop clears only finalmask surface";
  ProxyConfigPtr p = proxy_config_new();
  if (!p) {
    cases.fail("%s", kLabel);
    return;
  }
  hy2_import(*p);
  p->hysteria->obfs.value = "salamander";
  p->hysteria->obfs_password.value = "fixture-obfs";
  p->extra->finalmask.value = "{}";
  selftests_fixture_finalize(p.get());
  proxy_config_clear_finalmask(p.get());
  std::vector<std::string> wrong;
  compare_fields(*p,
                 {{FIELD_FINALMASK, "", proxy_field_state::absent},
                  {FIELD_OBFS, "salamander"},
                  {FIELD_OBFS_PASSWORD, "fixture-obfs"}},
                 &wrong);
  orchestrator_report(cases, kLabel, wrong);
}

// ---- direct parser semantics ----------------------------------------------------------

// How the link parsers decode credentials: punctuation, plus signs and
// whitespace kept as given.
void direct_escape_cases(selftest_cases &cases) {
  const kept_row rows[] = {
      {.label = "direct hy2 parser preserves free-form obfs-password punctuation",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "obfs=salamander&obfs-password=%22ab%2C%3B%22&sni=hy2.example.com"),
       .fields = {{FIELD_OBFS_PASSWORD, "\"ab,;\""}}},
      {.label = "direct hy2 parser preserves RFC3986 plus characters in auth and obfs-password",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture+password", "obfs=salamander&obfs-password=ob+fs&sni=hy2.example.com"),
       .fields = {{FIELD_AUTH, "fixture+password"}, {FIELD_OBFS_PASSWORD, "ob+fs"}}},
      {.label = "direct hy2 parser preserves leading and trailing spaces in obfs-password",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "obfs=salamander&obfs-password=%20obfs%20&sni=hy2.example.com"),
       .fields = {{FIELD_OBFS_PASSWORD, " obfs "}}},
      {.label = "direct hy2 realm parser keeps token path decode and auth RFC3986 decode semantics",
       .source = FROM_HY2_LINK,
       .input = "hysteria2+realm://realm+token@hy2.example.com:443/realm-id?auth=fixture+auth&sni=hy2.example.com",
       .fields = {{FIELD_REALM_TOKEN, "realm+token"}, {FIELD_AUTH, "fixture+auth"}}},
      {.label = "direct hy2 realm parser preserves PathUnescape whitespace for token and realm id",
       .source = FROM_HY2_LINK,
       .input = realm_link("%20realm-token%20", "%20realm-id%20", ""),
       .fields = {{FIELD_REALM_TOKEN, " realm-token "}, {FIELD_REALM_ID, " realm-id "}}},
  };
  kept_cases(cases, rows);
}

// Transport documents (xhttp extra, HTTP headers, forceAlpn) kept raw with
// their state.
void direct_transport_document_cases(selftest_cases &cases) {
  const kept_row rows[] = {
      {.label = "direct vless parser preserves malformed xhttp extra for matrix handling",
       .source = FROM_VLESS_LINK,
       .input = vless_link(kUuid, "&type=xhttp&path=%2F&extra=%7B"),
       .fields = {{FIELD_XHTTP_EXTRA, "{", proxy_field_state::invalid}}},
      {.label = "typed vmess parser keeps explicit invalid xhttp extra raw and skips root fallback",
       .source = FROM_VMESS_JSON,
       .input = vmess_json(R"(,"net":"xhttp","path":"/","extra":123,"xPaddingBytes":"100-200")"),
       .fields = {{FIELD_TRANSPORT, "xhttp"}, {FIELD_XHTTP_EXTRA, "123", proxy_field_state::invalid}}},
      {.label = "typed vmess parser keeps invalid http headers raw with invalid state",
       .source = FROM_VMESS_JSON,
       .input = vmess_json(R"(,"net":"tcp","type":"http","path":"/","headers":123)"),
       .fields = {{FIELD_HTTP_HEADERS, "123", proxy_field_state::invalid}}},
      {.label = "typed vmess parser keeps explicit empty http headers state",
       .source = FROM_VMESS_JSON,
       .input = vmess_json(R"(,"net":"tcp","type":"http","path":"/","headers":"")"),
       .fields = {{FIELD_HTTP_HEADERS, "", proxy_field_state::empty}}},
      {.label = "xray parser keeps explicit empty forceAlpn as empty state",
       .source = FROM_XRAY_JSON,
       .input =
           std::string(
               R"({"protocol":"vless","settings":{"vnext":[{"address":"vless.example.com","port":443,"users":[{"id":")") +
           kUuid +
           R"(","encryption":"none"}]}]},"streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc"},"security":"tls","tlsSettings":{"serverName":"vless.example.com"},"utlsSettings":{"fingerprint":"chrome","forceAlpn":""}}})",
       .fields = {{FIELD_FORCE_ALPN, "", proxy_field_state::empty}}},
      {.label = "xray parser keeps invalid forceAlpn as invalid state",
       .source = FROM_XRAY_JSON,
       .input =
           std::string(
               R"({"protocol":"vless","settings":{"vnext":[{"address":"vless.example.com","port":443,"users":[{"id":")") +
           kUuid +
           R"(","encryption":"none"}]}]},"streamSettings":{"network":"grpc","grpcSettings":{"serviceName":"svc"},"security":"tls","tlsSettings":{"serverName":"vless.example.com"},"utlsSettings":{"fingerprint":"chrome","forceAlpn":{}}}})",
       .fields = {{FIELD_FORCE_ALPN, "", proxy_field_state::invalid}}},
  };
  kept_cases(cases, rows);
}

// hy2 FinalMask and obfuscation: invalid and unsupported values kept for the
// emitters to refuse.
void direct_obfs_cases(selftest_cases &cases) {
  const kept_row rows[] = {
      {.label = "direct hy2 parser keeps explicit invalid finalmask as invalid state",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "up=20&down=20&fm=%7B&sni=hy2.example.com"),
       .fields = {{FIELD_FINALMASK, "{", proxy_field_state::invalid}}},
      {.label = "direct hy2 parser preserves unsupported obfs as invalid state",
       .source = FROM_HY2_LINK,
       .input =
           hy2_link("fixture-password",
                    "obfs=bogus&obfs-password=fixture-obfs&sni=hy2.example.com&fm=%7B%22udp%22%3A%5B%7B%22type%22%3A%22"
                    "salamander%22%2C%22settings%22%3A%7B%22password%22%3A%22fixture-obfs%22%7D%7D%5D%7D"),
       .fields = {{FIELD_FINALMASK, nullptr, proxy_field_state::set},
                  {FIELD_OBFS, "bogus", proxy_field_state::invalid},
                  {FIELD_OBFS_PASSWORD, nullptr, proxy_field_state::set}}},
      {.label = "hy2 gecko remains unsupported by xray generator",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "obfs=gecko&obfs-password=fixture-obfs&sni=hy2.example.com"),
       .fields = {{FIELD_OBFS, "gecko", proxy_field_state::set}},
       .setup_label = "direct hy2 parser accepts documented gecko obfs",
       // A sing-box 1.14 carries gecko itself; the proxy is sent to xray so
       // that the case reaches the xray generator's refusal.
       .after_parse = [](ProxyConfig &p) { p.force_xray = true; },
       .emits = {{.tag = "__hy2_gecko_unsupported__",
                  .label = "__selftest_hy2_gecko_unsupported__",
                  .emitter = EMIT_VIA_XRAY_BRIDGE,
                  .status = EMIT_REJECTED,
                  .outbound_present = 0,
                  .emit_reject = 1,
                  .emit_reject_rule = "xray_hy2_gecko_not_supported_yet"}}},
      {.label = "direct hy2 parser canonicalizes documented mixed-case gecko obfs",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "obfs=GeCkO&obfs-password=fixture-obfs&sni=hy2.example.com"),
       .fields = {{FIELD_OBFS, "gecko", proxy_field_state::set}}},
      {.label = "direct hy2 parser classifies obfs without healing whitespace",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "obfs=%20salamander&obfs-password=fixture-obfs&sni=hy2.example.com"),
       .fields = {{FIELD_OBFS, " salamander", proxy_field_state::invalid}}},
      {.label = "direct hy2 parser preserves orphan obfs-password for emitter rejection",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "obfs-password=fixture-obfs&sni=hy2.example.com"),
       .fields = {{FIELD_OBFS, "", proxy_field_state::absent},
                  {FIELD_OBFS_PASSWORD, "fixture-obfs", proxy_field_state::set}}},
  };
  kept_cases(cases, rows);
}

// Flags and numbers (mKCP congestion, realm local port, bandwidth) classified
// without coercion.
void direct_number_cases(selftest_cases &cases) {
  const emit_expect no_singbox_outbound{.tag = "__hardening__", .outbound_present = 0};
  const kept_row rows[] = {
      {.label = "invalid mkcp congestion is rejected before downstream emit",
       .source = FROM_VMESS_JSON,
       .input = vmess_json(R"(,"net":"kcp","type":"none","congestion":"maybe")"),
       .fields = {{FIELD_KCP_CONGESTION, nullptr, proxy_field_state::invalid}},
       .setup_label = "typed vmess parser keeps invalid mkcp congestion as invalid state",
       .needs = NEEDS_NATIVE_MKCP,
       .emits = {no_singbox_outbound,
                 {.tag = "__vmess_invalid_kcp_congestion__",
                  .label = "__selftest_vmess_invalid_kcp_congestion__",
                  .emitter = EMIT_VIA_XRAY_BRIDGE,
                  .status = EMIT_REJECTED,
                  .trace = {.route = ROUTE_REJECT, .reason = REASON_KCP_CORE_INVALID},
                  .outbound_present = 0}}},
      {.label = "direct hy2 realm parser preserves encoded lport key",
       .source = FROM_HY2_LINK,
       .input = realm_link("realm-token", "realm-id", "&lp%6Frt=4433"),
       .fields = {{FIELD_LOCAL_PORT, "4433", proxy_field_state::set}},
       .emits = {{.tag = "__hy2_realm_valid_lport__", .outbound_present = 0}}},
      {.label = "direct hy2 realm parser keeps whitespace lport as invalid state",
       .source = FROM_HY2_LINK,
       .input = realm_link("realm-token", "realm-id", "&lport=%204433"),
       .fields = {{FIELD_LOCAL_PORT, "0", proxy_field_state::invalid}},
       .emits = {{.tag = "__hy2_realm_invalid_lport__", .outbound_present = 0}}},
      {.label = "direct hy2 realm parser enforces documented lport range",
       .source = FROM_HY2_LINK,
       .input = realm_link("realm-token", "realm-id", "&lport=65536"),
       .fields = {{FIELD_LOCAL_PORT, "0", proxy_field_state::invalid}}},
      {.label = "direct hy2 parser classifies integer overflow without coercion",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "up=999999999999999999999&sni=hy2.example.com"),
       .fields = {{FIELD_UP, "0", proxy_field_state::invalid}},
       .emits = {{.tag = "__hy2_bandwidth_overflow__", .outbound = {json_present("type"), json_absent("up_mbps")}}}},
      {.label = "direct hy2 parser classifies zero bandwidth without coercion",
       .source = FROM_HY2_LINK,
       .input = hy2_link("fixture-password", "up=0&down=0&sni=hy2.example.com"),
       .fields = {{FIELD_UP, nullptr, proxy_field_state::invalid}, {FIELD_DOWN, nullptr, proxy_field_state::invalid}},
       .emits = {{.tag = "__hy2_zero_bandwidth__",
                  .outbound = {json_present("type"), json_absent("up_mbps"), json_absent("down_mbps")}}}},
  };
  kept_cases(cases, rows);
}

void imported_obfs_cases(selftest_cases &cases) {
  const route_expect obfs_reject{.candidates = 0, .route = ROUTE_REJECT, .rule = "hy2_obfs_surface_invalid"};
  const kept_row rows[] = {
      {.label = "imported hy2 normalize preserves finalmask without deriving missing obfs password",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             hy2_import(p);
             p.hysteria->obfs.value = "salamander";
             p.extra->finalmask.value = kSalamanderFinalmask;
           },
       .fields = {{FIELD_FINALMASK, kSalamanderFinalmask}, {FIELD_OBFS_PASSWORD, ""}}},
      {.label = "imported hy2 normalize rejects invalid realm stun_servers csv",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             hy2_import(p);
             p.protocol->realm_server_url = "https://realm.example.com";
             p.protocol->realm_id = "realm-id";
             p.protocol->realm_stun_servers = " stun.example.com:3478 ";
           },
       .accepted = 0},
      {.label = "imported hy2 normalize preserves invalid obfs through routing reject",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             hy2_import(p);
             p.hysteria->obfs.value = "bogus";
             p.hysteria->obfs_password.value = "fixture-obfs";
             p.extra->finalmask.value = kSalamanderFinalmask;
           },
       .fields = {{FIELD_OBFS, nullptr, proxy_field_state::invalid},
                  {FIELD_OBFS_PASSWORD, nullptr, proxy_field_state::set}},
       .has_query = true,
       .query = obfs_reject},
      {.label = "imported hy2 normalize clears empty obfs and rejects orphan password",
       .source = FROM_IMPORT,
       .fixture =
           [](ProxyConfig &p) {
             hy2_import(p);
             p.hysteria->obfs.value = "  ";
             p.hysteria->obfs_password.value = "fixture-obfs";
           },
       .fields = {{FIELD_OBFS, "", proxy_field_state::empty}, {FIELD_OBFS_PASSWORD, nullptr, proxy_field_state::set}},
       .has_query = true,
       .query = {.route = ROUTE_REJECT, .rule = "hy2_obfs_surface_invalid"}},
  };
  kept_cases(cases, rows);
}

// ---- force_singbox drops of xray-only fields ----------------------------------------------

constexpr route_expect kForcedSingboxRoute{.candidates = 1, .route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX};
constexpr route_expect kForcedSingboxTrace{.route = ROUTE_SINGBOX, .reason = REASON_FORCE_SINGBOX};

constexpr orchestrator_case kForceSingboxDropRows[] = {
    {.query_label = "force_singbox drops only xray-only cert pin and keeps sing-box route",
     .emit_label = "sing-box builder keeps public-key pin after dropping xray-only cert pin",
     .fixture =
         [](ProxyConfig &p) {
           p.transport.value = "tcp";
           p.tls->cert_public_key_sha256.value = "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=";
           p.tls->cert_pin_sha256.value = std::string(64, 'a');
           p.force_singbox = true;
         },
     .query = kForcedSingboxRoute,
     .emit = {.tag = "__force_singbox_cert_pin__",
              .status = EMIT_EMITTED,
              .trace = kForcedSingboxTrace,
              .field = {.field = DECISION_FIELD_TLS_PINNED_PEER_CERT_SHA256,
                        .reported = 1,
                        .reason = REASON_CERT_PIN_UNSUPPORTED},
              .outbound = {{"tls/certificate_public_key_sha256", JSON_ARRAY_OF_ONE_TEXT,
                            "LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ="}}}},
    {.query_label = "force_singbox drops vmess no termination signal and keeps sing-box route",
     .emit_label = "sing-box builder drops vmess no termination signal under force_singbox",
     .fixture =
         [](ProxyConfig &p) {
           p.type = PROXY_TYPE_VMESS;
           p.transport.value = "tcp";
           p.cipher.value = "auto";
           p.vmess_no_termination_signal = true;
           p.vmess_no_termination_signal_set = true;
           p.force_singbox = true;
         },
     .query = kForcedSingboxRoute,
     .emit = {.tag = "__force_singbox_vmess_nts__",
              .status = EMIT_EMITTED,
              .trace = kForcedSingboxTrace,
              .field = {.field = DECISION_FIELD_VMESS_NO_TERMINATION_SIGNAL,
                        .reported = 1,
                        .reason = REASON_VMESS_NO_TERMINATION_SIGNAL_UNSUPPORTED},
              .outbound = {json_present("type")}}},
    {.query_label = "force_singbox drops hysteria2 finalmask and keeps sing-box route",
     .emit_label = "sing-box builder drops hysteria2 finalmask under force_singbox",
     .fixture =
         [](ProxyConfig &p) {
           hysteria2_finalmask(p);
           p.force_singbox = true;
         },
     .query = kForcedSingboxRoute,
     .emit = {.tag = "__force_singbox_hy2_finalmask__",
              .status = EMIT_EMITTED,
              .trace = kForcedSingboxTrace,
              .field = {.field = DECISION_FIELD_HYSTERIA2_FINALMASK,
                        .reported = 1,
                        .reason = REASON_HY2_FINALMASK_REQUIRES_XRAY},
              .outbound = {json_present("type")}}},
    // This row needs a sing-box that carries mKCP natively.
    {.query_label = "force_singbox drops kcp finalmask and keeps sing-box route",
     .emit_label = "sing-box builder drops kcp finalmask under force_singbox",
     .fixture =
         [](ProxyConfig &p) {
           kcp_header_none(p);
           p.extra->finalmask.value = kNoiseFinalmask;
           p.force_singbox = true;
         },
     .needs = NEEDS_NATIVE_MKCP,
     .query = kForcedSingboxRoute,
     .emit = {.tag = "__force_singbox_kcp_finalmask__",
              .status = EMIT_EMITTED,
              .trace = kForcedSingboxTrace,
              .field = {.field = DECISION_FIELD_TRANSPORT_KCP_FINALMASK,
                        .reported = 1,
                        .reason = REASON_KCP_FINALMASK_REQUIRES_XRAY},
              .outbound = {json_present("type")}}},
};

}  // namespace

void orchestrator_hardening_cases(selftest_cases &cases) {
  imported_finalmask_cases(cases);
  imported_transport_state_cases(cases);
  finalmask_clear_case(cases);
  direct_escape_cases(cases);
  direct_transport_document_cases(cases);
  direct_obfs_cases(cases);
  direct_number_cases(cases);
  rejected_link_cases(cases);
  imported_obfs_cases(cases);
  orchestrator_run_cases(cases, kForceSingboxDropRows);
}
