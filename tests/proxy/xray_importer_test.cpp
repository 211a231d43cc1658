// The xray JSON importer and outbound parser: subscription and configuration
// modes, chaining, stream settings, fingerprints, placeholders and raw
// passthrough.
#include "proxy/xray_importer.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy_test_util.h"

namespace {

class XrayImporterTest : public proxy_test::LogCapture {
 protected:
  std::vector<ProxyConfigPtr> parse(const std::string &text, bool config_mode = false, int *rc = nullptr) {
    std::vector<ProxyConfigPtr> out;
    int r = xray_parser_parse_json(text.c_str(), &out, 100, nullptr, nullptr, nullptr, config_mode);
    if (rc) *rc = r;
    return out;
  }
};

std::string vless(const std::string &tag, const std::string &stream = "", const std::string &extra = "") {
  return R"({"tag":")" + tag +
         R"(","protocol":"vless","settings":{"vnext":[{"address":"v.example","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]})" +
         (stream.empty() ? "" : ",\"streamSettings\":" + stream) + extra + "}";
}

const std::string kDirect = R"({"tag":"direct","protocol":"freedom"})";
const std::string kBlock = R"({"tag":"block","protocol":"blackhole"})";

TEST_F(XrayImporterTest, SubscriptionEntriesAndChaining) {
  std::string doc = "[{\"remarks\":\"Main\",\"outbounds\":[" + vless("proxy") + "," + kDirect + "," + kBlock +
                    "]}, " + vless("bare") + "]";
  auto out = parse(doc);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->name, "Main");
  EXPECT_EQ(out[1]->name, "");  // no remarks: no name
  EXPECT_EQ(out[0]->transport.value, "tcp");
  EXPECT_TRUE(out[0]->extra->raw_xray_outbound.empty());

  std::string chained = "[{\"outbounds\":[" +
                        vless("main", R"({"sockopt":{"dialerProxy":"hop","mark":255,"interface":"wan"}})",
                              R"(,"sendThrough":"10.0.0.1")") +
                        "]}]";
  out = parse(chained);
  ASSERT_EQ(out.size(), 1u);
  const std::string &raw = out[0]->extra->raw_xray_outbound;
  EXPECT_NE(raw.find("\"protocol\":\"vless\""), std::string::npos) << raw;
  for (const char *gone : {"dialerProxy", "sendThrough", "\"mark\"", "\"interface\""})
    EXPECT_EQ(raw.find(gone), std::string::npos) << gone << " in " << raw;

  // Configuration mode: an object root, every record keeps its raw JSON as
  // written (apart from the chaining).
  out = parse("{\"outbounds\":[" + vless("proxy", R"({"sockopt":{"mark":255}})") + "]}", true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0]->extra->raw_xray_outbound.find("\"mark\":255"), std::string::npos);
  EXPECT_EQ(out[0]->name, "proxy");

  int rc = 0;
  parse(R"([{"outbounds":[{"type":"vless","server":"x","server_port":1}]}])", false, &rc);
  EXPECT_EQ(rc, -1);  // sing-box style
  parse("{\"outbounds\":[" + vless("proxy") + "]}", false, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(logged("JSON root is neither an array nor an object"));
}

TEST_F(XrayImporterTest, StreamSettings) {
  auto one = [&](const std::string &stream) {
    auto out = parse("[" + vless("proxy", stream) + "]");
    return out.empty() ? ProxyConfigPtr() : std::move(out[0]);
  };
  EXPECT_EQ(one(R"({"network":"raw"})")->transport.value, "tcp");
  EXPECT_EQ(one(R"({"network":"mkcp"})")->transport.value, "kcp");
  auto utls = one(R"({"network":"ws","security":"utls","utlsSettings":{"fingerprint":"chrome","tlsConfig":{"serverName":"s.example"}},"wsSettings":{"path":"/w","headers":{"Host":"h.example"}}})");
  ASSERT_TRUE(utls);
  EXPECT_EQ(utls->security.value, "tls");
  EXPECT_TRUE(utls->utls_enabled);
  EXPECT_EQ(utls->sni, "s.example");
  EXPECT_EQ(utls->ws->host.value, "h.example");

  auto reality = one(R"({"security":"reality","tlsSettings":{"fingerprint":"chrome"},"realitySettings":{"fingerprint":"firefox","serverName":"r.example","publicKey":"PK","shortId":"ab","mldsa65Verify":"PQ"}})");
  ASSERT_TRUE(reality);
  EXPECT_EQ(reality->tls->fingerprint.value, "firefox");
  EXPECT_EQ(reality->security.value, "reality");
  EXPECT_EQ(reality->reality->pqv.value, "PQ");
  EXPECT_TRUE(logged("Conflicting Xray fingerprint values (realitySettings.fingerprint=firefox overrides"));

  EXPECT_FALSE(one(R"({"security":"tls","tlsSettings":{"serverName":5}})"));
  EXPECT_TRUE(logged("Xray tlsSettings.serverName is not a safe string, rejecting outbound"));

  auto h2 = one(R"({"network":"h2","httpSettings":{"path":"/p","host":["a.example","b.example"],"method":"PUT"}})");
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->transport.value, "http");
  EXPECT_EQ(h2->http->path.value, "/p");
  EXPECT_EQ(h2->http->host.value, "a.example,b.example");

  auto xhttp = one(R"({"network":"xhttp","xhttpSettings":{"path":"/x","extra":{"xPaddingBytes":1},"xPaddingBytes":2}})");
  ASSERT_TRUE(xhttp);
  EXPECT_EQ(xhttp->xhttp->extra.value, R"({"xPaddingBytes":2})");

  auto ech = one(R"({"security":"tls","tlsSettings":{"ech":{"config":["A1","",5,"B2"]}}})");
  ASSERT_TRUE(ech);
  EXPECT_EQ(ech->tls->ech_config, "A1\nB2");
}

TEST_F(XrayImporterTest, ProtocolsChecksAndPlaceholders) {
  std::string trojan_notice =
      R"([{"remarks":"Подписка истекла, продлите","outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"0.0.0.0","port":1,"password":"p"}]}}]}])";
  int rc = 0;
  parse(trojan_notice, false, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(logged("Skipping xray provider notice placeholder"));

  parse(R"([{"outbounds":[{"protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","port":1,"method":"rot13","password":"p"}]}}]}])",
        false, &rc);
  EXPECT_TRUE(logged("malformed supported xray outbound shadowsocks: missing/invalid method"));

  auto vmess = parse(
      R"([{"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"m.example","port":443,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"auto"}]}]},"streamSettings":{"security":"tls"}}]}])");
  ASSERT_EQ(vmess.size(), 1u);
  EXPECT_TRUE(vmess[0]->vmess_global_padding);
  EXPECT_FALSE(vmess[0]->extra->raw_xray_outbound.empty());

  auto local = parse(
      R"([{"outbounds":[{"protocol":"socks","settings":{"servers":[{"address":"::1","port":1080}]}},{"protocol":"socks","tag":"x-upstream","settings":{"servers":[{"address":"s.example","port":1080}]}},{"protocol":"socks","settings":{"servers":[{"address":"s.example","port":1080,"users":[{"user":"u","pass":"p"}]}]}}]}])");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]->username, "u");

  auto hy = parse(
      R"([{"outbounds":[{"protocol":"hysteria","settings":{"servers":[{"address":"h.example","port":443,"auth_str":"a","up_mbps":10,"down_mbps":50}]},"streamSettings":{"network":"hysteria"}}]}])");
  ASSERT_EQ(hy.size(), 1u);
  EXPECT_EQ(hy[0]->transport.value, "tcp");
  EXPECT_EQ(hy[0]->password, "a");
}

TEST(XrayImporterSelect, ProxyOutboundOfAConfiguration) {
  ProxyConfigPtr r = xray_parser_parse_config_text(
      ("{\"outbounds\":[" + kDirect + "," + vless("other") + "," + vless("proxy") + "]}").c_str(), "Chain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Chain");
  EXPECT_NE(r->extra->raw_xray_outbound.find("\"tag\":\"proxy\""), std::string::npos);
  EXPECT_FALSE(xray_parser_parse_config_text("[1]", "x"));
  EXPECT_EQ(xray_parser_detect_body("  [{\"outbounds\":[],\"protocol\":1}]", 35), 1);
}

}  // namespace
