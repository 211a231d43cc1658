// ss:// (SIP002 and legacy) and hysteria:// links.
#include "proxy/link_parser.h"
#include "proxy/link_shadowsocks_hysteria.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

using proxy_test::b64;
using proxy_test::LogCapture;

namespace {

class Shadowsocks : public LogCapture {};

TEST_F(Shadowsocks, Sip002PlainAndBase64GiveTheSameRecord) {
  // A raw "@" in the password: the host follows the last "@".
  for (const std::string &userinfo : {std::string("aes-256-gcm:p%40ss"), std::string("aes-256-gcm:p@ss"),
                                      b64("aes-256-gcm:p@ss", true, false), b64("aes-256-gcm:p@ss")}) {
    ProxyConfigPtr r = proxy_parse_url("ss://" + userinfo + "@h.example:8388/?plugin=v2ray-plugin%3Bmode%3Dws%3Btls#n");
    ASSERT_NE(r, nullptr) << userinfo << ": " << proxy_parser_last_error();
    EXPECT_EQ(r->cipher.value, "aes-256-gcm");
    EXPECT_EQ(r->password, "p@ss");
    EXPECT_EQ(r->server, "h.example");
    EXPECT_EQ(r->port, 8388);
    EXPECT_EQ(r->protocol->ss_plugin, "v2ray-plugin");
    EXPECT_EQ(r->protocol->ss_plugin_opts, "mode=ws;tls");
    EXPECT_EQ(r->name, "n");
  }
  ProxyConfigPtr noport = proxy_parse_url("ss://" + b64("chacha20-poly1305:pw") + "@h.example");
  ASSERT_NE(noport, nullptr);
  EXPECT_EQ(noport->port, 8388);
  EXPECT_EQ(noport->cipher.value, "chacha20-ietf-poly1305");
  ProxyConfigPtr v6 = proxy_parse_url("ss://" + b64("plain:pw") + "@[2001:db8::1]:443");
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->server, "2001:db8::1");
  EXPECT_EQ(v6->cipher.value, "none");
}

TEST_F(Shadowsocks, LegacyBase64) {
  ProxyConfigPtr r = proxy_parse_url("ss://" + b64("aes-128-gcm:pa@ss@h.example:1234") + "#legacy");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->password, "pa@ss");
  EXPECT_EQ(r->server, "h.example");
  EXPECT_EQ(r->port, 1234);
  EXPECT_EQ(proxy_parse_url("ss://" + b64("aes-128-gcm:pw@h.example")), nullptr);  // no default port here
  EXPECT_STREQ(proxy_parser_last_error(), "Failed to parse Shadowsocks URL: invalid port 0");
}

TEST_F(Shadowsocks, Surfaces) {
  const std::string base = "ss://" + b64("aes-128-gcm:pw") + "@h.example:443?";
  ASSERT_NE(proxy_parse_url(base + "type=tcp&headerType=none"), nullptr);
  struct {
    const char *query;
    const char *surface;
  } refused[] = {{"type=ws", "type"}, {"security=tls", "security"}, {"security=none", "security"},
                 {"sni=a.example", "sni"}, {"alpn=h2", "alpn"}, {"fp=chrome", "fp"}, {"ech=AAAA", "ech"},
                 {"headerType=http", "headerType"}, {"type=", "type"}};
  for (const auto &c : refused) {
    EXPECT_EQ(proxy_parse_url(base + c.query), nullptr) << c.query;
    std::string expect = std::string("h.example:443: SS: unsupported ") + c.surface +
                         " surface is outside supported Shadowsocks URL contract, skipping";
    EXPECT_EQ(proxy_parser_last_error(), expect) << c.query;
  }
  EXPECT_EQ(proxy_parse_url(base + "sni=a%20b"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Shadowsocks: invalid sni 'a b' for h.example:443 - rejecting");
}

TEST_F(Shadowsocks, MethodsAndKeys) {
  const std::string key16 = b64(std::string(16, 'k'));
  const std::string key32 = b64(std::string(32, 'k'));
  ASSERT_NE(proxy_parse_url("ss://" + b64("2022-blake3-aes-128-gcm:" + key16) + "@h.example:443"), nullptr);
  ASSERT_NE(proxy_parse_url("ss://" + b64("2022-blake3-aes-128-gcm:" + key16 + ":" + key16) + "@h.example:443"),
            nullptr);
  EXPECT_EQ(proxy_parse_url("ss://" + b64("2022-blake3-aes-128-gcm:" + key32) + "@h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(),
               "h.example:443: SS: invalid 2022 password/key format for method 2022-blake3-aes-128-gcm (method "
               "2022-blake3-aes-128-gcm requires 16-byte key segment(s), segment #1 decoded to 32 byte(s)), skipping");
  EXPECT_EQ(proxy_parse_url("ss://" + b64("2022-blake3-aes-256-gcm:::") + "@h.example:443"), nullptr);
  EXPECT_NE(std::string(proxy_parser_last_error()).find("got no segments"), std::string::npos);
  EXPECT_EQ(proxy_parse_url("ss://AES-128-GCM:pw@h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Failed to parse Shadowsocks URL: unsupported method 'AES-128-GCM'");
  EXPECT_EQ(proxy_parse_url("ss://aes_128_gcm:pw@h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "Failed to parse Shadowsocks URL: invalid method characters");
  EXPECT_EQ(proxy_parse_url("ss://aes-128-gcm:pw%ZZ@h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "SS: invalid percent-encoding in userinfo surface");
  for (const char *host : {"exa mple.com", "exa%20mple.com"})
    EXPECT_EQ(proxy_parse_url(std::string("ss://aes-128-gcm:pw@") + host + ":443"), nullptr) << host;
  EXPECT_EQ(ss_cipher_normalize("plain"), "none");
  EXPECT_TRUE(ss_cipher_is_supported("xchacha20-poly1305"));
  EXPECT_FALSE(ss_cipher_is_supported(""));
}

TEST_F(Shadowsocks, Hysteria) {
  ProxyConfigPtr r = proxy_parse_url("hysteria://h.example:443?peer=p.example&sni=s.example&auth=a&upmbps=100&up=5"
                                     "&downmbps=200&obfs=xplus&obfsParam=op&alpn=h3#n");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->sni, "p.example");
  EXPECT_EQ(r->password, "a");
  EXPECT_EQ(r->hysteria->up_mbps.value, 100);
  EXPECT_EQ(r->hysteria->down_mbps.value, 200);
  EXPECT_EQ(r->hysteria->obfs.value, "xplus");
  EXPECT_EQ(r->hysteria->obfs_password.value, "op");
  ProxyConfigPtr f = proxy_parse_url("hysteria://u%3Ai@h.example:443?up=1&down=1");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->password, "u:i");
  EXPECT_EQ(f->sni, "h.example");
  EXPECT_TRUE(logged("h.example:443: Hysteria: no peer/sni, using host as fallback"));
  struct {
    const char *link;
    const char *error;
  } bad[] = {
      {"hysteria://h.example:443?upmbps=0&down=1", "h.example:443: Hysteria: missing required up/upmbps, skipping"},
      {"hysteria://h.example:443?up=10mbps&down=1", "h.example:443: Hysteria: invalid up/upmbps value, skipping"},
      {"hysteria://h.example:443?up=1", "h.example:443: Hysteria: missing required down/downmbps, skipping"},
      {"hysteria://h.example:0?up=1&down=1", "Hysteria: invalid port 0, skipping"},
      {"hysteria://%ZZ@h.example:443?up=1&down=1", "Hysteria: invalid percent-encoding in auth surface"},
  };
  for (const auto &c : bad) {
    EXPECT_EQ(proxy_parse_url(c.link), nullptr) << c.link;
    EXPECT_STREQ(proxy_parser_last_error(), c.error) << c.link;
  }
}

}  // namespace
