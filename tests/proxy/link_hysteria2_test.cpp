// Hysteria2 links: plain and realm forms, port hopping, bandwidth, obfs,
// FinalMask on the UDP surface, and the refusals.
#include "proxy/link_parser.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

using proxy_test::LogCapture;

namespace {

class Hysteria2 : public LogCapture {};

TEST_F(Hysteria2, PlainExample) {
  ProxyConfigPtr r = proxy_parse_url("hy2://p%40ss@h.example:443?sni=s.example&obfs=salamander&obfs-password=op#n");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->type, PROXY_TYPE_HYSTERIA2);
  EXPECT_EQ(r->password, "p@ss");
  EXPECT_EQ(r->sni, "s.example");
  EXPECT_EQ(r->hysteria->obfs.value, "salamander");
  EXPECT_EQ(r->hysteria->obfs.state, proxy_field_state::set);
  EXPECT_EQ(r->hysteria->obfs_password.value, "op");
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->port, 443);
  EXPECT_TRUE(r->states_final);
}

TEST_F(Hysteria2, PortsAndHopping) {
  struct {
    const char *hostport;
    int port;
    const char *hop;
  } ok[] = {{"h.example", 443, ""}, {"h.example:443,8443-8450", 443, "443,8443-8450"},
            {"h.example:8443-8450", 8443, "8443-8450"}, {"h.example:2053", 2053, ""},
            {"h.example:1-65535", 1, "1-65535"}, {"h.example:443,2053,8443-8443", 443, "443,2053,8443-8443"}};
  for (const auto &c : ok) {
    ProxyConfigPtr r = proxy_parse_url(std::string("hysteria2://pw@") + c.hostport);
    ASSERT_NE(r, nullptr) << c.hostport << ": " << proxy_parser_last_error();
    EXPECT_EQ(r->port, c.port) << c.hostport;
    EXPECT_EQ(r->hysteria->hop_ports, c.hop) << c.hostport;
  }
  // Every item of a hopping list is a port or an ascending range within 1..65535.
  for (const char *bad : {"h.example:x-1", "h.example:0", "h.example:70000-70001", "h.example:443,70000-80000",
                          "h.example:443,abc", "h.example:443,8443-70000", "h.example:443,0", "h.example:443,,8443",
                          "h.example:443,", "h.example:443,8450-8443", "h.example:443-"}) {
    EXPECT_EQ(proxy_parse_url(std::string("hysteria2://pw@") + bad), nullptr) << bad;
    EXPECT_STREQ(proxy_parser_last_error(), "Hysteria2: invalid port surface") << bad;
  }
  EXPECT_EQ(proxy_parse_url("hysteria2://pw@h.example:65536"), nullptr);
  EXPECT_TRUE(logged("Hysteria2: invalid URL syntax"));
}

TEST_F(Hysteria2, Realm) {
  ProxyConfigPtr r = proxy_parse_url("hysteria2+realm+http://tok@h.example/rid?auth=a");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->port, 80);
  EXPECT_EQ(r->protocol->realm_token, "tok");
  EXPECT_EQ(r->protocol->realm_id, "rid");
  EXPECT_EQ(r->password, "a");
  EXPECT_EQ(r->protocol->realm_server_url, "http://h.example:80");
  EXPECT_FALSE(r->protocol->realm_stun_servers.empty());  // the built-in list

  ProxyConfigPtr s = proxy_parse_url("hysteria2+realm://tok@h.example:8443/rid?stun=a.example:3478&stun=b.example:3479&lport=40000");
  ASSERT_NE(s, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(s->protocol->realm_stun_servers, "a.example:3478,b.example:3479");
  EXPECT_EQ(s->protocol->realm_server_url, "https://h.example:8443");
  EXPECT_EQ(s->protocol->realm_local_port.value, 40000);
  EXPECT_EQ(s->protocol->realm_local_port.state, proxy_field_state::set);

  ProxyConfigPtr v6 = proxy_parse_url("hysteria2+realm://tok@[2001:db8::1]:443/rid");
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->protocol->realm_server_url, "https://[2001:db8::1]:443");

  for (const char *bad : {"hysteria2+realm://tok@h.example:443", "hysteria2+realm://h.example:443/rid",
                          "hysteria2+realm://tok@h.example:443/rid?stun=a,b",
                          "hysteria2+realm://tok@h.example:443/rid?stun",
                          "hysteria2+realm://tok@h.example:443,444/rid"}) {
    EXPECT_EQ(proxy_parse_url(bad), nullptr) << bad;
  }
  EXPECT_EQ(proxy_parse_url("hysteria2+realm://tok@h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Hysteria2: parse failed");
}

TEST_F(Hysteria2, QueryFields) {
  ProxyConfigPtr r = proxy_parse_url(
      "hysteria2://pw@h.example:443?ni=s.example&up=100&down=abc&pinSHA256=AB:CD&fp=Chrome&alpn=h3&insecure=1");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->sni, "s.example");
  EXPECT_EQ(r->hysteria->up_mbps.value, 100);
  EXPECT_EQ(r->hysteria->up_mbps.state, proxy_field_state::set);
  EXPECT_EQ(r->hysteria->down_mbps.state, proxy_field_state::invalid);
  EXPECT_EQ(r->tls->cert_pin_sha256.value, "AB:CD");
  EXPECT_EQ(r->tls->fingerprint.value, "chrome");
  EXPECT_TRUE(r->insecure);
  ProxyConfigPtr p = proxy_parse_url("hysteria2://pw@h.example:443?peer=s.example&up=0&obfs=xor");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->sni.empty());  // "peer" is not read for Hysteria2
  EXPECT_EQ(p->hysteria->up_mbps.state, proxy_field_state::invalid);
  EXPECT_EQ(p->hysteria->obfs.state, proxy_field_state::invalid);
  EXPECT_TRUE(logged("Hysteria2: 'n' (h.example:443) invalid obfs") || logged("invalid obfs 'xor'"));
}

TEST_F(Hysteria2, FinalMaskOnTheUdpSurface) {
  const std::string salamander = "%7B%22udp%22%3A%5B%7B%22type%22%3A%22salamander%22%2C%22settings%22%3A%7B%22password%22%3A%22x%22%7D%7D%5D%7D";
  ProxyConfigPtr ok = proxy_parse_url("hy2://pw@h.example:443?fm=" + salamander);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->extra->finalmask.state, proxy_field_state::set);
  EXPECT_EQ(ok->extra->finalmask.value, R"({"udp":[{"type":"salamander","settings":{"password":"x"}}]})");
  ProxyConfigPtr tcp = proxy_parse_url("hy2://pw@h.example:443?fm=%7B%22tcp%22%3A%5B%5D%7D");
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->extra->finalmask.state, proxy_field_state::invalid);
  EXPECT_TRUE(logged("Hysteria2: unsupported Xray FinalMask JSON for h.example:443, preserving invalid state"));
  ProxyConfigPtr junk = proxy_parse_url("hy2://pw@h.example:443?fm=abc");
  ASSERT_NE(junk, nullptr);
  EXPECT_EQ(junk->extra->finalmask.state, proxy_field_state::invalid);
  ProxyConfigPtr empty = proxy_parse_url("hy2://pw@h.example:443?fm=");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->extra->finalmask.state, proxy_field_state::empty);
}

TEST_F(Hysteria2, RefusesMissingPassword) {
  EXPECT_EQ(proxy_parse_url("hysteria2://h.example:443"), nullptr);
  EXPECT_EQ(proxy_parse_url("hysteria2://@h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Hysteria2: parse failed");
}

}  // namespace
