// vless:// and trojan:// links: real-world shapes to exact fields, the port
// rules, the query aliases and the refusals.
#include "proxy/link_parser.h"
#include "proxy/link_schemes.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

using proxy_test::LogCapture;
using proxy_test::captured;

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kPbk = "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw";  // 32 bytes

class VlessTrojan : public LogCapture {};

TEST_F(VlessTrojan, RealityGrpcExample) {
  ProxyConfigPtr r = proxy_parse_url("vless://" + kUuid +
                                     "@host:443?security=reality&sni=s&type=grpc&serviceName=svc&pbk=" + kPbk +
                                     "&sid=6ba85179e30d4fc2&fp=Chrome&flow=XTLS-RPRX-VISION#My%20Node");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->type, PROXY_TYPE_VLESS);
  EXPECT_EQ(r->name, "My Node");
  EXPECT_EQ(r->server, "host");
  EXPECT_EQ(r->port, 443);
  EXPECT_EQ(r->uuid, kUuid);
  EXPECT_EQ(r->security.value, "reality");
  EXPECT_EQ(r->security.state, proxy_field_state::set);
  EXPECT_EQ(r->sni, "s");
  EXPECT_EQ(r->reality->public_key.value, kPbk);
  EXPECT_EQ(r->reality->public_key.state, proxy_field_state::set);
  EXPECT_EQ(r->reality->short_id.value, "6ba85179e30d4fc2");
  EXPECT_EQ(r->transport.value, "grpc");
  EXPECT_EQ(r->grpc->service_name.value, "svc");
  EXPECT_EQ(r->tls->fingerprint.value, "chrome");
  EXPECT_EQ(r->extra->flow.value, "xtls-rprx-vision");
  EXPECT_EQ(r->extra->flow.state, proxy_field_state::set);
  EXPECT_TRUE(r->states_final);
}

TEST_F(VlessTrojan, WsTlsSubscriptionShape) {
  ProxyConfigPtr r = proxy_parse_url(
      "vless://" + kUuid +
      "@cdn.example.com:8443?encryption=none&security=tls&type=ws&host=front.example.com&path=%2Fws%3Fed%3D2048"
      "&alpn=h2,http/1.1&fp=randomized&allowInsecure=0&packetEncoding=XUDP#%F0%9F%87%A9%F0%9F%87%AA%20DE");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->name, "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA DE");
  EXPECT_EQ(r->ws->path.value, "/ws?ed=2048");
  EXPECT_EQ(r->ws->host.value, "front.example.com");
  EXPECT_EQ(r->tls->alpn, "h2,http/1.1");
  EXPECT_EQ(r->extra->vless_encryption.value, "none");
  EXPECT_EQ(r->extra->packet_encoding.value, "xudp");
  EXPECT_EQ(r->extra->packet_encoding.state, proxy_field_state::set);
  EXPECT_EQ(r->sni, "cdn.example.com");  // TLS without "sni": the host
  EXPECT_FALSE(r->insecure);
}

TEST_F(VlessTrojan, Ports) {
  ProxyConfigPtr v = proxy_parse_url("vless://" + kUuid + "@h.example?security=none");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->port, 0);  // kept as given; such a record must be dropped before outbounds are built
  EXPECT_FALSE(proxy_config_has_usable_port(v.get()));
  ProxyConfigPtr t = proxy_parse_url("trojan://pw@h.example");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->port, 443);

  log_capture_clear();
  proxy_parser_set_context("Sec");
  EXPECT_EQ(proxy_parse_url("vless://" + kUuid + "@h.example:0"), nullptr);
  EXPECT_TRUE(logged("[proxy_parser] VLESS: invalid port surface")) << all_lines();
  EXPECT_STREQ(proxy_parser_last_error(), "VLESS: parse failed");
  EXPECT_EQ(proxy_parse_url("trojan://pw@h.example:0"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Trojan: invalid port surface");
  EXPECT_TRUE(logged("Section Sec: Trojan: invalid port surface"));
  proxy_parser_set_context(nullptr);
  for (const char *bad : {":65536", ":443,8443", ":99999999999"}) {
    EXPECT_EQ(proxy_parse_url("vless://" + kUuid + "@h.example" + bad), nullptr) << bad;
    EXPECT_EQ(proxy_parse_url(std::string("trojan://pw@h.example") + bad), nullptr) << bad;
  }
}

TEST_F(VlessTrojan, QueryValues) {
  struct {
    const char *query;
    const char *field;
    const char *value;
  } cases[] = {
      {"security=TLS", "security", "tls"},
      {"security=false", "security", "none"},
      {"type=mkcp", "transport", "kcp"},
      {"type=splithttp", "transport", "xhttp"},
      {"peer=p.example", "sni", "p.example"},
      {"sni=s.example&peer=p.example", "sni", "s.example"},
  };
  for (const auto &c : cases) {
    ProxyConfigPtr r = proxy_parse_url("vless://" + kUuid + "@h.example:443?" + c.query);
    ASSERT_NE(r, nullptr) << c.query << ": " << proxy_parser_last_error();
    std::string got = std::string(c.field) == "security" ? r->security.value
                      : std::string(c.field) == "transport" ? r->transport.value
                                                            : r->sni;
    EXPECT_EQ(got, c.value) << c.query;
  }
  for (const char *q : {"allowInsecure=1", "insecure=yes", "skip-cert-verify=true", "allow_insecure=on"}) {
    ProxyConfigPtr r = proxy_parse_url("vless://" + kUuid + "@h.example:443?" + q);
    ASSERT_NE(r, nullptr) << q;
    EXPECT_TRUE(r->insecure) << q;
  }
  EXPECT_EQ(proxy_parse_url("vless://" + kUuid + "@h.example:443?insecure=2"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "invalid boolean value for query parameter 'insecure'");
}

TEST_F(VlessTrojan, InsecureIsKeptAndSaidOnceWithoutCredentials) {
  log_capture_clear();
  ProxyConfigPtr r = proxy_parse_url("trojan://s3cr3t@h.example:443?allowInsecure=1#n");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->insecure);
  int warns = 0;
  for (const std::string &l : captured()) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    if (l.find("TLS certificate verification is disabled") != std::string::npos) ++warns;
  }
  EXPECT_EQ(warns, 1) << all_lines();
  EXPECT_TRUE(logged("trojan: TLS certificate verification is disabled by the link for 'n' (h.example:443)"));
  EXPECT_STREQ(proxy_parser_last_error(), "proxy parse failed");  // success leaves no error
}

TEST_F(VlessTrojan, UnusableValuesAreKeptWithState3) {
  ProxyConfigPtr r = proxy_parse_url("vless://" + kUuid +
                                     "@h.example:443?security=xtls&flow=bogus&packetEncoding=udp&type=xhttp&mode=fast");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->security.state, proxy_field_state::invalid);
  EXPECT_EQ(r->extra->flow.state, proxy_field_state::invalid);
  EXPECT_EQ(r->extra->packet_encoding.state, proxy_field_state::invalid);
  EXPECT_EQ(r->xhttp->mode.value, "fast");
  EXPECT_EQ(r->xhttp->mode.state, proxy_field_state::invalid);
  ProxyConfigPtr t = proxy_parse_url("trojan://pw@h.example:443?flow=xtls-rprx-vision&security=reality");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->extra->flow.value.empty());  // Trojan reads no flow
  EXPECT_EQ(t->security.state, proxy_field_state::set);
}

TEST_F(VlessTrojan, Refusals) {
  struct {
    std::string link;
    const char *error;
  } cases[] = {
      {"vless://@h.example:443", "VLESS: failed to parse URL fields"},
      {"vless://%ZZ@h.example:443", "VLESS: failed to parse URL fields"},
      {"vless://" + kUuid + "@h.example:443?type=ws&maxEarlyData=abc",
       "invalid integer value for query parameter 'maxEarlyData'"},
      {"trojan://@h.example:443", "Trojan: failed to parse URL fields"},
      {"trojan://pw@h.example:443?sni=a%20b", "Trojan: invalid sni 'a b' for h.example:443 - rejecting"},
      {"vless://" + kUuid + "@h.example:443?type=grpc&serviceName=a%20b",
       "VLESS: gRPC serviceName contains invalid space/control characters, rejecting h.example:443"},
      {"vless://" + kUuid + "@exa%20mple.com:443",
       "Proxy: invalid decoded host 'exa mple.com' for exa%20mple.com:443 - rejecting"},
      {"trojan://pw@h.example:443?a=%00", "Trojan: invalid URL syntax"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(proxy_parse_url(c.link), nullptr) << c.link;
    if (std::string(c.error) == "Trojan: invalid URL syntax") {
      EXPECT_STREQ(proxy_parser_last_error(), "Trojan: parse failed") << c.link;
      EXPECT_TRUE(logged(c.error)) << c.link;
    } else {
      EXPECT_STREQ(proxy_parser_last_error(), c.error) << c.link;
    }
  }
}

TEST_F(VlessTrojan, DirectEntryIgnoresOtherPrefixes) {
  EXPECT_EQ(proxy_parse_vless_url("trojan://pw@h:1"), nullptr);
  EXPECT_EQ(proxy_parse_trojan_url("vless://u@h:1"), nullptr);
}

}  // namespace
