// The capability model's feature verdicts for sing-box and xray on proxies
// parsed from links (and a few states a link cannot express).
#include "proxy/proxy_caps.h"
#include "proxy/link_parser.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kKey = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0";

ProxyConfigPtr parse(const std::string &link) {
  ProxyConfigPtr p = proxy_parse_url_labeled(link, nullptr);
  EXPECT_NE(p, nullptr) << link;
  return p;
}

std::string vless(const std::string &query) { return "vless://" + kUuid + "@h.example:443?" + query + "#n"; }

struct Verdict {
  uint32_t verdict, reason;
};

struct Row {
  const char *what;
  std::string link;
  std::function<void(ProxyConfig &)> tweak;
  uint32_t feature;
  Verdict singbox, xray;
};

TEST(ProxyCaps, FeatureVerdictsPerEngine) {
  auto utls_disabled = [](ProxyConfig &p) { p.utls_state = proxy_toggle::off; p.utls_enabled = false; };
  auto utls_bare = [](ProxyConfig &p) {
    p.utls_state = proxy_toggle::on; p.utls_enabled = true; p.tls->fingerprint.value.clear(); p.tls->fingerprint.state = proxy_field_state::absent;
  };
  const std::string reality = "security=reality&sni=www.example.com&fp=chrome&pbk=" + kKey + "&sid=ab";
  const std::vector<Row> rows = {
      {"fingerprint without TLS", vless("security=none&fp=chrome"), {}, CAPS_FEATURE_FINGERPRINT, {2, 1}, {2, 1}},
      {"REALITY with uTLS disabled", vless(reality), utls_disabled, CAPS_FEATURE_UTLS, {3, 25}, {4, 26}},
      {"uTLS on without fingerprint", vless("security=tls&sni=a.example"), utls_bare, CAPS_FEATURE_UTLS,
       {6, 28}, {6, 28}},
      {"hysteria2 fingerprint", "hysteria2://pw@h.example:443?sni=a.example&fp=chrome", {},
       CAPS_FEATURE_FINGERPRINT, {2, 4}, {0, 0}},
      {"insecure on REALITY", vless(reality), [](ProxyConfig &p) { p.insecure = true; }, CAPS_FEATURE_INSECURE,
       {0, 0}, {2, 1}},
      {"insecure on TLS", vless("security=tls&sni=a.example&allowInsecure=1"), {}, CAPS_FEATURE_INSECURE,
       {0, 0}, {0, 0}},
      {"packet encoding on trojan", "trojan://pw@h.example:443?security=tls&sni=a.example#n",
       [](ProxyConfig &p) { p.extra->packet_encoding.value = "xudp"; p.extra->packet_encoding.state = proxy_field_state::set; }, CAPS_FEATURE_PACKET_ENCODING, {2, 10}, {2, 10}},
      {"packet encoding on vless", vless("security=tls&sni=a.example&packetEncoding=xudp"), {},
       CAPS_FEATURE_PACKET_ENCODING, {0, 0}, {2, 10}},
      {"ws options on grpc", vless("security=tls&sni=a.example&type=grpc&serviceName=s"),
       [](ProxyConfig &p) { p.ws->path.value = "/ws"; p.ws->path.state = proxy_field_state::set; }, CAPS_FEATURE_WS_CORE, {2, 3}, {2, 3}},
      {"ECH given as a resolver", vless("security=tls&sni=a.example"),
       [](ProxyConfig &p) { p.tls->ech_config = "https://dns.example/dns-query"; p.tls->ech_state = proxy_toggle::on; }, CAPS_FEATURE_ECH,
       {3, 17}, {0, 0}},
      {"spiderX without REALITY", vless("security=tls&sni=a.example"),
       [](ProxyConfig &p) { p.reality->spider_x.value = "/x"; }, CAPS_FEATURE_REALITY_SPIDER_X, {2, 2}, {2, 2}},
      {"spiderX on REALITY", vless(reality + "&spx=%2Fx"), {}, CAPS_FEATURE_REALITY_SPIDER_X, {3, 7}, {0, 0}},
      {"peer certificate pin", vless("security=tls&sni=a.example"),
       [](ProxyConfig &p) { p.tls->cert_pin_sha256.value = std::string(64, 'a'); }, CAPS_FEATURE_PINNED_PEER_CERT_SHA256,
       {3, 9}, {0, 0}},
      {"public-key pin", vless("security=tls&sni=a.example"),
       [](ProxyConfig &p) { p.tls->cert_public_key_sha256.value = std::string(64, 'a'); },
       CAPS_FEATURE_CERT_PUBLIC_KEY_SHA256, {0, 0}, {2, 9}},
      {"raw TCP header", vless("security=tls&sni=a.example"),
       [](ProxyConfig &p) { p.extra->raw_tcp_header.value = "{}"; p.extra->raw_tcp_header.state = proxy_field_state::set; }, CAPS_FEATURE_RAW_TCP_HEADER,
       {3, 6}, {2, 6}},
      {"vmess termination signal", vless("security=tls&sni=a.example"),
       [](ProxyConfig &p) {
         p.type = PROXY_TYPE_VMESS; p.vmess_no_termination_signal_set = true; p.vmess_no_termination_signal = true;
       },
       CAPS_FEATURE_VMESS_NO_TERMINATION_SIGNAL, {3, 24}, {0, 0}},
      {"ws xray extras", vless("security=tls&sni=a.example&type=ws&path=%2F"),
       [](ProxyConfig &p) { p.ws->heartbeat_period.value = 10; p.ws->heartbeat_period.state = proxy_field_state::set; },
       CAPS_FEATURE_WS_XRAY_EXTRA, {3, 16}, {0, 0}},
      {"gRPC authority", vless("security=tls&sni=a.example&type=grpc&serviceName=s&authority=a.example"), {},
       CAPS_FEATURE_GRPC_EXTENDED, {3, 23}, {0, 0}},
      {"tcp fast open", vless("security=tls&sni=a.example"), [](ProxyConfig &p) { p.tcp_fast_open = true; },
       CAPS_FEATURE_TCP_FAST_OPEN, {0, 0}, {0, 0}},
  };
  for (const Row &row : rows) {
    ProxyConfigPtr p = parse(row.link);
    ASSERT_NE(p, nullptr) << row.what;
    if (row.tweak) row.tweak(*p);
    CapsCheckResult sb = proxy_caps_check_feature(row.feature, p.get(), false, nullptr);
    CapsCheckResult xr = proxy_caps_check_feature(row.feature, p.get(), true, nullptr);
    EXPECT_EQ(sb.verdict, row.singbox.verdict) << row.what << " (sing-box)";
    EXPECT_EQ(sb.reason_index, row.singbox.reason) << row.what << " (sing-box)";
    EXPECT_EQ(xr.verdict, row.xray.verdict) << row.what << " (xray)";
    EXPECT_EQ(xr.reason_index, row.xray.reason) << row.what << " (xray)";
  }
}

TEST(ProxyCaps, RequireDefaultCarriesTheHint) {
  ProxyConfigPtr p = parse(vless("security=tls&sni=a.example"));
  p->utls_state = proxy_toggle::on;
  p->utls_enabled = true;
  p->tls->fingerprint.value.clear();
  p->tls->fingerprint.state = proxy_field_state::absent;
  EXPECT_STREQ(proxy_caps_check_feature(CAPS_FEATURE_UTLS, p.get(), false, nullptr).hint, "chrome");
}

TEST(ProxyCaps, XhttpExtraFollowsTheCapabilitySet) {
  ProxyConfigPtr p = parse(vless("security=tls&sni=a.example&type=xhttp&path=%2Fx&mode=packet-up"));
  ASSERT_NE(p, nullptr);
  EngineCapabilitySet caps{};
  caps.engine = ENGINE_CAPS_SINGBOX;
  caps.xhttp_extra_supported = 1;
  EXPECT_EQ(proxy_caps_check_feature(CAPS_FEATURE_XHTTP_EXTRA, p.get(), false, &caps).verdict, CAPS_VERDICT_EMIT);
  caps.xhttp_extra_supported = 0;
  CapsCheckResult lacking = proxy_caps_check_feature(CAPS_FEATURE_XHTTP_EXTRA, p.get(), false, &caps);
  EXPECT_EQ(lacking.verdict, CAPS_VERDICT_REJECT);
  EXPECT_EQ(lacking.reason_index, 15u);
  EngineCapabilitySet xray{};
  proxy_caps_init_xray(&xray);
  EXPECT_EQ(proxy_caps_check_feature(CAPS_FEATURE_XHTTP_EXTRA, p.get(), true, &xray).verdict, CAPS_VERDICT_EMIT);
}

TEST(ProxyCaps, StaticXraySetAndReasonCodes) {
  EngineCapabilitySet x{};
  x.native_tuic = 1;
  proxy_caps_init_xray(&x);
  EXPECT_EQ(x.engine, ENGINE_CAPS_XRAY);
  EXPECT_EQ(x.native_tuic, 0);
  EXPECT_EQ(x.xhttp_extra_supported, 0);
  EXPECT_EQ(x.xray_xhttp_extras, 1);
  const uint32_t codes[][2] = {{0, 0}, {1, 12}, {13, 24}, {14, 27}, {29, 42}, {30, 0}};
  for (const auto &c : codes) EXPECT_EQ(proxy_caps_reason_code(c[0]), c[1]) << c[0];
  CapsCheckResult unknown = proxy_caps_check_feature(27, nullptr, false, nullptr);
  EXPECT_EQ(unknown.verdict, CAPS_VERDICT_UNMAPPED);
  EXPECT_EQ(unknown.reason_index, 29u);
}

// The report names stay aligned with the enumerations at both ends.
TEST(ProxyCaps, FeatureAndVerdictNames) {
  EXPECT_STREQ(proxy_caps_feature_name(CAPS_FEATURE_UTLS), "utls");
  EXPECT_STREQ(proxy_caps_feature_name(CAPS_FEATURE_UTLS_FORCE_ALPN), "legacy_utls");
  EXPECT_STREQ(proxy_caps_feature_name(CAPS_FEATURE_VMESS_NO_TERMINATION_SIGNAL), "vmess_no_termination_signal");
  EXPECT_STREQ(proxy_caps_feature_name(CAPS_FEATURE_COUNT), "unknown");
  EXPECT_STREQ(proxy_caps_verdict_name(CAPS_VERDICT_DROP_REPORT), "drop_with_log");
  EXPECT_STREQ(proxy_caps_verdict_name(CAPS_VERDICT_UNMAPPED), "unsupported");
  EXPECT_STREQ(proxy_caps_verdict_name(CAPS_VERDICT_UNMAPPED + 1), "unknown");
}

}  // namespace
