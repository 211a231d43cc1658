// The capability case table: fixed records asked, one feature at a time, what
// the sing-box or the xray surface does with that feature.
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/decision_trace.h"
#include "proxy/proxy_caps.h"
#include "selftest/proxy_fixtures.h"
#include "selftest/proxy_matrix_cases.h"

namespace {

// Fixture texts: fixed values, never real credentials.
constexpr const char *kCertPin = "4f2a9c6e1b8d3f7a0c5e9b2d6f1a8c3e7b0d4f9a2c6e1b8d3f7a0c5e9b2d6f1a";
constexpr const char *kPublicKeyPin = "Zml4dHVyZS1wdWJsaWMta2V5LXBpbi0wMDAwMDAwMDA=";
constexpr const char *kRealityKey = "Zml4dHVyZS1yZWFsaXR5LXB1YmxpYy1rZXktMDAwMDA";
constexpr const char *kEchQuery = "https://dns.example.com/dns-query";
constexpr const char *kEchName = "ech.example.com";
constexpr const char *kEchInline = "AEX+DQBBAQAgACBmaXh0dXJlLWVjaC1jb25maWctbGlzdC0wMDAwMAAEAAEAAQAPZWNoLmV4YW1wbGUuY29tAAA=";
constexpr const char *kFinalmask = R"({"udp":[{"type":"noise","settings":{"noise":[{"rand":"10-20"}]}}]})";

constexpr uint32_t kUnmappedFeature = CAPS_FEATURE_COUNT;
constexpr uint32_t SB = CAPABILITY_SURFACE_SINGBOX;
constexpr uint32_t XR = CAPABILITY_SURFACE_XRAY;

const capability_case kCases[] = {
    {"singbox vless packet_encoding emits", CAPS_FEATURE_PACKET_ENCODING, SB,
     {{"type", "vless"}, {"packet_encoding", "xudp"}}, "none", nullptr, CAPS_VERDICT_EMIT},
    {"xray vless packet_encoding drops with log", CAPS_FEATURE_PACKET_ENCODING, XR,
     {{"type", "vless"}, {"packet_encoding", "xudp"}}, "packet_encoding_unsupported", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"singbox trojan stale packet_encoding drops with log", CAPS_FEATURE_PACKET_ENCODING, SB,
     {{"type", "trojan"}, {"packet_encoding", "xudp"}}, "packet_encoding_unsupported", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"singbox hy2 tcp_fast_open emits", CAPS_FEATURE_TCP_FAST_OPEN, SB, {{"type", "hysteria2"}, {"tcp_fast_open", "1"}},
     "none", nullptr, CAPS_VERDICT_EMIT},
    {"xray hy2 tcp_fast_open emits", CAPS_FEATURE_TCP_FAST_OPEN, XR, {{"type", "hysteria2"}, {"tcp_fast_open", "1"}},
     "none", nullptr, CAPS_VERDICT_EMIT},
    {"unmapped feature is fail-closed", kUnmappedFeature, SB, {{"type", "vless"}}, "unmapped_feature", nullptr,
     CAPS_VERDICT_UNMAPPED},
    {"singbox hy2 fingerprint drops with log", CAPS_FEATURE_FINGERPRINT, SB,
     {{"type", "hysteria2"}, {"fingerprint", "chrome"}}, "quic_tls_surface_unsupported", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"singbox hy2 implicit utls drops silently", CAPS_FEATURE_UTLS, SB, {{"type", "hysteria2"}, {"utls", "1"}},
     "quic_tls_surface_unsupported", nullptr, CAPS_VERDICT_DROP},
    {"singbox hysteria implicit utls drops silently", CAPS_FEATURE_UTLS, SB, {{"type", "hysteria"}, {"utls", "1"}},
     "quic_tls_surface_unsupported", nullptr, CAPS_VERDICT_DROP},
    {"singbox hysteria fingerprint drops with log", CAPS_FEATURE_FINGERPRINT, SB,
     {{"type", "hysteria"}, {"fingerprint", "chrome"}}, "quic_tls_surface_unsupported", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"singbox grpc tls fingerprint emits when fingerprint is present", CAPS_FEATURE_FINGERPRINT, SB,
     {{"type", "vless"}, {"transport", "grpc"}, {"security", "tls"}, {"fingerprint", "chrome"}}, "none", nullptr,
     CAPS_VERDICT_EMIT},
    {"xray allowInsecure without tls parent drops with log", CAPS_FEATURE_INSECURE, XR, {{"insecure", "1"}},
     "tls_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"xray utls without tls parent drops with log", CAPS_FEATURE_UTLS, XR, {{"utls", "1"}}, "tls_parent_missing",
     nullptr, CAPS_VERDICT_DROP_REPORT},
    {"xray fingerprint without tls parent drops with log", CAPS_FEATURE_FINGERPRINT, XR, {{"fingerprint", "chrome"}},
     "tls_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"xray cert pin without tls parent drops with log", CAPS_FEATURE_PINNED_PEER_CERT_SHA256, XR,
     {{"cert_pin", kCertPin}}, "tls_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"singbox public-key cert pin emits", CAPS_FEATURE_CERT_PUBLIC_KEY_SHA256, SB,
     {{"security", "tls"}, {"public_key_pin", kPublicKeyPin}}, "none", nullptr, CAPS_VERDICT_EMIT},
    {"singbox peer cert pin alone requires fallback", CAPS_FEATURE_PINNED_PEER_CERT_SHA256, SB,
     {{"security", "tls"}, {"cert_pin", kCertPin}}, "cert_pin_unsupported", nullptr, CAPS_VERDICT_REJECT},
    {"xray peer cert pin emits", CAPS_FEATURE_PINNED_PEER_CERT_SHA256, XR,
     {{"security", "tls"}, {"cert_pin", kCertPin}}, "none", nullptr, CAPS_VERDICT_EMIT},
    {"xray public-key cert pin alone drops with log", CAPS_FEATURE_CERT_PUBLIC_KEY_SHA256, XR,
     {{"security", "tls"}, {"public_key_pin", kPublicKeyPin}}, "cert_pin_unsupported", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"singbox mixed cert pin keeps sing-box half", CAPS_FEATURE_CERT_PUBLIC_KEY_SHA256, SB,
     {{"security", "tls"}, {"public_key_pin", kPublicKeyPin}, {"cert_pin", kCertPin}}, "none", nullptr,
     CAPS_VERDICT_EMIT},
    {"singbox mixed cert pin drops xray-only half", CAPS_FEATURE_PINNED_PEER_CERT_SHA256, SB,
     {{"security", "tls"}, {"public_key_pin", kPublicKeyPin}, {"cert_pin", kCertPin}}, "cert_pin_unsupported", nullptr,
     CAPS_VERDICT_REJECT},
    {"xray mixed cert pin keeps xray half", CAPS_FEATURE_PINNED_PEER_CERT_SHA256, XR,
     {{"security", "tls"}, {"public_key_pin", kPublicKeyPin}, {"cert_pin", kCertPin}}, "none", nullptr,
     CAPS_VERDICT_EMIT},
    {"xray mixed cert pin drops singbox-only half", CAPS_FEATURE_CERT_PUBLIC_KEY_SHA256, XR,
     {{"security", "tls"}, {"public_key_pin", kPublicKeyPin}, {"cert_pin", kCertPin}}, "cert_pin_unsupported", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"non-reality spider_x drops with log", CAPS_FEATURE_REALITY_SPIDER_X, SB,
     {{"type", "vless"}, {"security", "tls"}, {"spider_x", "/"}}, "reality_parent_missing", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"non-reality pqv drops with log", CAPS_FEATURE_REALITY_PQV, SB,
     {{"type", "vless"}, {"security", "tls"}, {"pqv", "mlkem768"}}, "reality_parent_missing", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"singbox reality spider_x requires xray fallback", CAPS_FEATURE_REALITY_SPIDER_X, SB,
     {{"type", "vless"}, {"security", "reality"}, {"spider_x", "/"}}, "reality_spider_x_unsupported", nullptr,
     CAPS_VERDICT_REJECT},
    {"base capability keeps reality spider_x fallback under force_singbox", CAPS_FEATURE_REALITY_SPIDER_X, SB,
     {{"type", "vless"}, {"security", "reality"}, {"spider_x", "/"}, {"force_singbox", "1"}},
     "reality_spider_x_unsupported", nullptr, CAPS_VERDICT_REJECT},
    {"singbox reality pqv requires xray fallback", CAPS_FEATURE_REALITY_PQV, SB,
     {{"type", "vless"}, {"security", "reality"}, {"pqv", "mlkem768"}}, "reality_pqv_unsupported", nullptr,
     CAPS_VERDICT_REJECT},
    {"base capability keeps reality pqv fallback under force_singbox", CAPS_FEATURE_REALITY_PQV, SB,
     {{"type", "vless"}, {"security", "reality"}, {"pqv", "mlkem768"}, {"force_singbox", "1"}},
     "reality_pqv_unsupported", nullptr, CAPS_VERDICT_REJECT},
    {"xray canonical drops legacy utls-only surface", CAPS_FEATURE_UTLS_FORCE_ALPN, XR,
     {{"force_alpn", "H2"}, {"force_alpn_state", "2"}}, "raw_only_legacy_utls", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"xray utls default fingerprint is chrome", CAPS_FEATURE_UTLS, XR,
     {{"type", "vless"}, {"security", "tls"}, {"utls", "1"}}, "default_utls_fingerprint", "chrome",
     CAPS_VERDICT_REQUIRE_DEFAULT},
    {"xray tls explicit utls disable stays canonical", CAPS_FEATURE_UTLS, XR,
     {{"type", "vless"}, {"security", "tls"}, {"utls_state", "2"}}, "none", nullptr, CAPS_VERDICT_EMIT},
    {"explicit utls disable drops conflicting fingerprint before routing", CAPS_FEATURE_FINGERPRINT, SB,
     {{"type", "vless"}, {"security", "tls"}, {"fingerprint", "chrome"}, {"fingerprint_state", "2"},
      {"utls_state", "2"}},
     "utls_child_requires_parent", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"singbox reality explicit utls disable rejects canonical route", CAPS_FEATURE_UTLS, SB,
     {{"type", "vless"}, {"security", "reality"}, {"sni", "www.example.com"}, {"reality_public_key", kRealityKey},
      {"utls_state", "2"}},
     "singbox_reality_utls_required", nullptr, CAPS_VERDICT_REJECT},
    {"xray reality explicit utls disable is non-canonical", CAPS_FEATURE_UTLS, XR,
     {{"type", "vless"}, {"security", "reality"}, {"sni", "www.example.com"}, {"reality_public_key", kRealityKey},
      {"utls_state", "2"}},
     "xray_utls_disabled_state_unrepresentable", nullptr, CAPS_VERDICT_REJECT_STATE},
    {"xray ech query_server_name reuses dns-query config", CAPS_FEATURE_ECH_QUERY_SERVER_NAME, XR,
     {{"security", "tls"}, {"ech_config", kEchQuery}, {"ech_query_server_name", kEchName}}, "none", nullptr,
     CAPS_VERDICT_EMIT},
    {"xray ech query_server_name without config is still non-canonical", CAPS_FEATURE_ECH_QUERY_SERVER_NAME, XR,
     {{"security", "tls"}, {"ech_query_server_name", kEchName}}, "ech_query_server_name_unsupported", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"xray ech query_server_name is inert with inline config", CAPS_FEATURE_ECH_QUERY_SERVER_NAME, XR,
     {{"security", "tls"}, {"ech_config", kEchInline}, {"ech_query_server_name", kEchName}}, "none", nullptr,
     CAPS_VERDICT_EMIT},
    {"xray ech query_server_name conflicts with explicit dns-query target", CAPS_FEATURE_ECH_QUERY_SERVER_NAME, XR,
     {{"security", "tls"}, {"ech_config", "other.example.com+https://dns.example.com/dns-query"},
      {"ech_query_server_name", kEchName}},
     "ech_query_server_name_unsupported", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"xray query-only ech without tls parent drops with log", CAPS_FEATURE_ECH, XR,
     {{"security", "none"}, {"ech_query_server_name", kEchName}}, "tls_parent_missing", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"xray ech_query_server_name without tls parent drops with log", CAPS_FEATURE_ECH_QUERY_SERVER_NAME, XR,
     {{"security", "none"}, {"ech_query_server_name", kEchName}}, "tls_parent_missing", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"singbox ech query_server_name without config stays canonical on tls", CAPS_FEATURE_ECH, SB,
     {{"type", "vless"}, {"security", "tls"}, {"ech_query_server_name", kEchName}}, "none", nullptr, CAPS_VERDICT_EMIT},
    {"singbox ech_query_server_name field stays canonical on tls", CAPS_FEATURE_ECH_QUERY_SERVER_NAME, SB,
     {{"type", "vless"}, {"security", "tls"}, {"ech_query_server_name", kEchName}}, "none", nullptr, CAPS_VERDICT_EMIT},
    {"singbox invalid ech config is non-canonical", CAPS_FEATURE_ECH, SB,
     {{"type", "vless"}, {"security", "tls"}, {"ech_config", "dummy-ech-config"}, {"ech_state", "3"}},
     "ech_config_invalid", nullptr, CAPS_VERDICT_REJECT},
    {"singbox malformed ech dns-query config is non-canonical", CAPS_FEATURE_ECH, SB,
     {{"type", "vless"}, {"security", "tls"}, {"ech_config", "udp://"}}, "ech_config_invalid", nullptr,
     CAPS_VERDICT_REJECT},
    {"singbox ech without tls parent drops with log", CAPS_FEATURE_ECH, SB,
     {{"type", "vless"}, {"security", "none"}, {"ech_query_server_name", kEchName}}, "tls_parent_missing", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"singbox ech_query_server_name without tls parent drops with log", CAPS_FEATURE_ECH_QUERY_SERVER_NAME, SB,
     {{"type", "vless"}, {"security", "none"}, {"ech_query_server_name", kEchName}}, "tls_parent_missing", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"xray hysteria ech treats implicit tls as canonical tls", CAPS_FEATURE_ECH, XR,
     {{"type", "hysteria"}, {"ech_config", kEchQuery}}, "none", nullptr, CAPS_VERDICT_EMIT},
    {"xray disabled ech state is non-canonical", CAPS_FEATURE_ECH, XR, {{"security", "tls"}, {"ech_state", "2"}},
     "xray_ech_disabled_state_unrepresentable", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"xray invalid ech config is non-canonical", CAPS_FEATURE_ECH, XR,
     {{"security", "tls"}, {"ech_config", "dummy-ech-config"}, {"ech_state", "3"}}, "xray_ech_config_invalid", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"xray malformed ech dns-query config is non-canonical", CAPS_FEATURE_ECH, XR,
     {{"security", "tls"}, {"ech_config", "udp://"}}, "xray_ech_config_invalid", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"xray malformed ech dns-query config blocks query_server_name too", CAPS_FEATURE_ECH_QUERY_SERVER_NAME, XR,
     {{"security", "tls"}, {"ech_config", "ech.example.com+udp://"}, {"ech_query_server_name", kEchName}},
     "xray_ech_config_invalid", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"xray invalid xhttp extra is non-canonical", CAPS_FEATURE_XHTTP_EXTRA, XR,
     {{"transport", "xhttp"}, {"xhttp_extra", R"({"download":"oops"})"}}, "xhttp_extra_unsupported", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"xray invalid xhttp mode rejects canonical emit", CAPS_FEATURE_XHTTP_EXTRA, XR,
     {{"transport", "xhttp"}, {"xhttp_mode", "none"}, {"xhttp_mode_state", "3"}}, "xhttp_mode_invalid", nullptr,
     CAPS_VERDICT_REJECT_STATE},
    {"xray invalid kcp core is non-canonical", CAPS_FEATURE_KCP_CORE, XR,
     {{"transport", "kcp"}, {"kcp_seed", "fixture-seed"}, {"kcp_header", "bogus"}, {"kcp_header_state", "3"}},
     "kcp_core_invalid", nullptr, CAPS_VERDICT_REJECT_STATE},
    {"singbox hy2 finalmask needs xray", CAPS_FEATURE_HY2_FINALMASK, SB,
     {{"type", "hysteria2"}, {"finalmask", kFinalmask}}, "hy2_finalmask_requires_xray", nullptr, CAPS_VERDICT_REJECT},
    {"base capability keeps hy2 finalmask fallback under force_singbox", CAPS_FEATURE_HY2_FINALMASK, SB,
     {{"type", "hysteria2"}, {"finalmask", kFinalmask}, {"force_singbox", "1"}}, "hy2_finalmask_requires_xray", nullptr,
     CAPS_VERDICT_REJECT},
    {"singbox kcp finalmask needs xray", CAPS_FEATURE_KCP_FINALMASK, SB,
     {{"type", "vless"}, {"transport", "kcp"}, {"finalmask", kFinalmask}}, "kcp_finalmask_requires_xray", nullptr,
     CAPS_VERDICT_REJECT},
    {"base capability keeps kcp finalmask fallback under force_singbox", CAPS_FEATURE_KCP_FINALMASK, SB,
     {{"type", "vless"}, {"transport", "kcp"}, {"finalmask", kFinalmask}, {"force_singbox", "1"}},
     "kcp_finalmask_requires_xray", nullptr, CAPS_VERDICT_REJECT},
    {"singbox plain xhttp without parameter surface ignores xhttp extra feature", CAPS_FEATURE_XHTTP_EXTRA, SB,
     {{"transport", "xhttp"}, {"xhttp_path", "/"}, {"xhttp_host", "cdn.example.com"}}, "none", nullptr,
     CAPS_VERDICT_EMIT},
    {"non xhttp proxy drops stray xhttp core fields", CAPS_FEATURE_XHTTP_CORE, SB,
     {{"transport", "ws"}, {"xhttp_path", "/xhttp"}, {"xhttp_host", "cdn.example.com"}}, "transport_parent_missing",
     nullptr, CAPS_VERDICT_DROP_REPORT},
    {"non xhttp proxy drops stray xhttp extra fields", CAPS_FEATURE_XHTTP_EXTRA, SB,
     {{"transport", "ws"}, {"xhttp_mode", "auto"}, {"xhttp_extra", R"({"xPaddingBytes":"100-1000"})"}},
     "transport_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"non http proxy drops stray http core fields", CAPS_FEATURE_HTTP, SB,
     {{"transport", "ws"}, {"http_path", "/http"}, {"http_host", "cdn.example.com"}, {"http_method", "GET"},
      {"http_headers", R"({"X-Fixture":"1"})"}},
     "transport_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"non h2 proxy drops stray h2 core fields", CAPS_FEATURE_H2, SB,
     {{"transport", "ws"}, {"h2_path", "/h2"}, {"h2_host", "cdn.example.com"}}, "transport_parent_missing", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"non httpupgrade proxy drops stray httpupgrade core fields", CAPS_FEATURE_HTTPUPGRADE, SB,
     {{"transport", "ws"}, {"httpupgrade_path", "/upgrade"}, {"httpupgrade_host", "cdn.example.com"},
      {"httpupgrade_headers", R"({"X-Fixture":"1"})"}},
     "transport_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"singbox native-only xhttp incompatibility is rejected", CAPS_FEATURE_XHTTP_EXTRA, SB,
     {{"transport", "xhttp"}, {"xhttp_mode", "auto"}, {"xhttp_extra", kNativeOnlyXhttpExtra}},
     "xhttp_extra_unsupported", nullptr, CAPS_VERDICT_REJECT, true},
    {"base capability keeps xhttp fallback under force_singbox", CAPS_FEATURE_XHTTP_EXTRA, SB,
     {{"transport", "xhttp"}, {"xhttp_mode", "auto"}, {"xhttp_extra", kNativeOnlyXhttpExtra}, {"force_singbox", "1"}},
     "xhttp_extra_unsupported", nullptr, CAPS_VERDICT_REJECT, true},
    {"singbox ws xray extra needs xray", CAPS_FEATURE_WS_XRAY_EXTRA, SB,
     {{"transport", "ws"}, {"ws_accept_proxy_protocol", "1"}}, "ws_xray_extra_unsupported", nullptr,
     CAPS_VERDICT_REJECT},
    {"base capability keeps ws xray-extra fallback under force_singbox", CAPS_FEATURE_WS_XRAY_EXTRA, SB,
     {{"transport", "ws"}, {"ws_accept_proxy_protocol", "1"}, {"force_singbox", "1"}}, "ws_xray_extra_unsupported",
     nullptr, CAPS_VERDICT_REJECT},
    {"non ws proxy drops stray ws core fields", CAPS_FEATURE_WS_CORE, SB,
     {{"transport", "grpc"}, {"ws_path", "/ws"}, {"ws_host", "cdn.example.com"}}, "transport_parent_missing", nullptr,
     CAPS_VERDICT_DROP_REPORT},
    {"non ws proxy drops stray ws early data fields", CAPS_FEATURE_WS_EARLY_DATA, SB,
     {{"transport", "grpc"}, {"ws_max_early_data", "2048"}, {"ws_early_data_header", "Sec-WebSocket-Protocol"}},
     "transport_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"non ws proxy drops stray ws xray extra fields", CAPS_FEATURE_WS_XRAY_EXTRA, SB,
     {{"transport", "grpc"}, {"ws_accept_proxy_protocol", "1"}, {"ws_heartbeat_period", "30"}},
     "transport_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"non kcp proxy drops stray kcp core fields", CAPS_FEATURE_KCP_CORE, SB,
     {{"transport", "ws"}, {"kcp_seed", "fixture-seed"}, {"kcp_header", "utp"}, {"kcp_mtu", "1350"}},
     "transport_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"non kcp proxy drops stray kcp finalmask fields", CAPS_FEATURE_KCP_FINALMASK, SB,
     {{"transport", "ws"}, {"finalmask", kFinalmask}}, "transport_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"singbox vmess no termination signal needs xray", CAPS_FEATURE_VMESS_NO_TERMINATION_SIGNAL, SB,
     {{"type", "vmess"}, {"vmess_no_termination_signal", "1"}}, "vmess_no_termination_signal_unsupported", nullptr,
     CAPS_VERDICT_REJECT},
    {"base capability keeps vmess experiment fallback under force_singbox", CAPS_FEATURE_VMESS_NO_TERMINATION_SIGNAL,
     SB, {{"type", "vmess"}, {"vmess_no_termination_signal", "1"}, {"force_singbox", "1"}},
     "vmess_no_termination_signal_unsupported", nullptr, CAPS_VERDICT_REJECT},
    {"singbox grpc authority/mode needs xray", CAPS_FEATURE_GRPC_EXTENDED, SB,
     {{"transport", "grpc"}, {"grpc_mode", "multi"}, {"grpc_authority", "grpc.example.com"}},
     "grpc_extended_unsupported", nullptr, CAPS_VERDICT_REJECT},
    {"base capability keeps grpc extended fallback under force_singbox", CAPS_FEATURE_GRPC_EXTENDED, SB,
     {{"transport", "grpc"}, {"grpc_mode", "multi"}, {"grpc_authority", "grpc.example.com"}, {"force_singbox", "1"}},
     "grpc_extended_unsupported", nullptr, CAPS_VERDICT_REJECT},
    {"base capability keeps xray-only cert pin fallback under force_singbox", CAPS_FEATURE_PINNED_PEER_CERT_SHA256, SB,
     {{"security", "tls"}, {"cert_pin", kCertPin}, {"force_singbox", "1"}}, "cert_pin_unsupported", nullptr,
     CAPS_VERDICT_REJECT},
    {"non grpc proxy drops stray grpc core field", CAPS_FEATURE_GRPC_CORE, SB,
     {{"type", "vless"}, {"transport", "ws"}, {"grpc_service_name", "fixture.Service"}}, "transport_parent_missing",
     nullptr, CAPS_VERDICT_DROP_REPORT},
    {"non grpc proxy drops stray grpc extended fields", CAPS_FEATURE_GRPC_EXTENDED, SB,
     {{"type", "vless"}, {"transport", "ws"}, {"grpc_mode", "multi"}, {"grpc_authority", "grpc.example.com"}},
     "transport_parent_missing", nullptr, CAPS_VERDICT_DROP_REPORT},
    {"non vmess proxy ignores no termination signal flag", CAPS_FEATURE_VMESS_NO_TERMINATION_SIGNAL, SB,
     {{"type", "vless"}, {"vmess_no_termination_signal", "1"}}, "none", nullptr, CAPS_VERDICT_EMIT},
};

constexpr uint32_t kLastCapabilityReason = 29;

// Capability reason 0..29 by the orchestrator's reason names.
const char *capability_reason_name(uint32_t reason_index) {
  if (reason_index == 0) return "none";
  if (reason_index > kLastCapabilityReason) return "unknown";
  return proxy_decision_reason_name(proxy_caps_reason_code(reason_index));
}

const char *surface_name(uint32_t surface) {
  if (surface == CAPABILITY_SURFACE_SINGBOX) return "singbox_canonical";
  if (surface == CAPABILITY_SURFACE_XRAY) return "xray_canonical";
  return "unknown";
}

EngineCapabilitySet row_capabilities(const capability_case &row) {
  EngineCapabilitySet caps;
  caps.engine = row.surface == CAPABILITY_SURFACE_XRAY ? ENGINE_CAPS_XRAY : ENGINE_CAPS_SINGBOX;
  caps.native_xhttp = row.native_xhttp_extras;
  caps.xhttp_extra_supported = row.native_xhttp_extras;
  return caps;
}

bool hints_agree(const char *expected, const char *actual) {
  if (!expected || !actual) return expected == actual;
  return strcmp(expected, actual) == 0;
}

}  // namespace

int proxy_capabilities_case_run(selftest_cases &cases, const capability_case &row) {
  std::string error;
  ProxyConfigPtr record = selftests_fixture_record(row.record, &error);
  if (!record) {
    cases.fail("%s", row.name);
    cases.detail("%s", error.c_str());
    return 1;
  }
  selftests_fixture_finalize(record.get());
  const EngineCapabilitySet caps = row_capabilities(row);
  const CapsCheckResult got =
      proxy_caps_check_feature(row.feature, record.get(), row.surface == CAPABILITY_SURFACE_XRAY, &caps);
  const char *got_reason = capability_reason_name(got.reason_index);
  const bool passed =
      got.verdict == row.verdict && strcmp(got_reason, row.reason) == 0 && hints_agree(row.hint, got.hint);
  if (cases.check(passed, "%s", row.name)) return 0;
  cases.detail("feature=%s surface=%s", proxy_caps_feature_name(row.feature), surface_name(row.surface));
  cases.detail("expected decision=%s reason=%s default_fp=%s", proxy_caps_verdict_name(row.verdict), row.reason,
               row.hint ? row.hint : "(none)");
  cases.detail("actual   decision=%s reason=%s default_fp=%s", proxy_caps_verdict_name(got.verdict), got_reason,
               got.hint ? got.hint : "(none)");
  return 1;
}

int selftests_capability_table_cases(selftest_cases &cases) {
  int failed = 0;
  for (const capability_case &row : kCases) failed += proxy_capabilities_case_run(cases, row);
  printf("proxy_capabilities: %zu cases, %d failure(s)\n", std::size(kCases), failed);
  return failed;
}
