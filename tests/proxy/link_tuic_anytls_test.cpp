// tuic:// and anytls:// links read from the raw link text.
#include "proxy/link_parser.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

using proxy_test::captured;
using proxy_test::LogCapture;

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

class TuicAnytls : public LogCapture {};

TEST_F(TuicAnytls, TuicExample) {
  ProxyConfigPtr r =
      proxy_parse_url("tuic://" + kUuid + ":pw@h.example:443?congestion_control=BBR&udp_relay_mode=quic&alpn=h3#t");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->type, PROXY_TYPE_TUIC);
  EXPECT_EQ(r->uuid, kUuid);
  EXPECT_EQ(r->password, "pw");
  EXPECT_EQ(r->protocol->tuic_congestion_control, "bbr");
  EXPECT_EQ(r->protocol->tuic_udp_relay_mode, "quic");
  EXPECT_EQ(r->tls->alpn, "h3");
  EXPECT_EQ(r->sni, "h.example");
  EXPECT_TRUE(logged("Parsed TUIC: host=h.example port=443 cc=bbr udp=quic"));
  for (const std::string &l : captured()) EXPECT_EQ(l.find(kUuid.substr(0, 8)), std::string::npos) << l;
  EXPECT_TRUE(logged("Sanitized raw congestion_control for 't' (h.example:443): 'BBR' -> 'bbr'"));
}

TEST_F(TuicAnytls, TuicVariants) {
  ProxyConfigPtr noport = proxy_parse_url("tuic://" + kUuid + ":pw@h.example?sni=s.example&pbk=x&sid=ab");
  ASSERT_NE(noport, nullptr);
  EXPECT_EQ(noport->port, 443);
  EXPECT_EQ(noport->sni, "s.example");
  EXPECT_TRUE(noport->reality->public_key.value.empty());
  for (const char *q : {"allow_insecure=1", "insecure=true", "insecure=TRUE"}) {
    ProxyConfigPtr r = proxy_parse_url("tuic://" + kUuid + ":pw@h.example:443?" + q);
    ASSERT_NE(r, nullptr) << q;
    EXPECT_TRUE(r->insecure) << q;
  }
  EXPECT_EQ(proxy_parse_url("tuic://" + kUuid + ":pw@h.example:443?disable_sni=yes"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(),
               "h.example:443: TUIC: invalid boolean query field 'disable_sni' value 'yes'");
  EXPECT_EQ(proxy_parse_url("tuic://" + kUuid + "@h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "h.example:443: TUIC: missing password, skipping");
  EXPECT_EQ(proxy_parse_url("tuic://" + kUuid + ":pw@h.example:70000"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "TUIC: invalid port 70000, skipping");
  EXPECT_EQ(proxy_parse_url("tuic://" + kUuid + ":pw@h.example:443?sni=a%22b"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "TUIC: invalid sni 'a\"b' for h.example:443 - rejecting");
}

TEST_F(TuicAnytls, AnytlsExample) {
  log_capture_clear();
  ProxyConfigPtr r = proxy_parse_url("anytls://secret@h.example");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->password, "secret");
  EXPECT_EQ(r->sni, "h.example");
  EXPECT_EQ(r->port, 443);
  EXPECT_TRUE(logged("h.example:443: AnyTLS: no sni, using host as fallback"));
  EXPECT_STREQ(proxy_parser_last_error(), "proxy parse failed");  // success leaves no error

  ProxyConfigPtr n = proxy_parse_url("anytls://secret@h.example:8443?security=none&pbk=k&sid=ab&fp=FireFox&sni=s.example");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->security.value, "none");
  EXPECT_STREQ(proxy_config_effective_security(n.get()), "tls");
  EXPECT_EQ(n->reality->public_key.value, "k");
  EXPECT_EQ(n->reality->public_key.state, proxy_field_state::invalid);  // not a 32-byte key
  EXPECT_EQ(n->reality->short_id.value, "ab");
  EXPECT_EQ(n->tls->fingerprint.value, "firefox");
  EXPECT_EQ(proxy_parse_url("anytls://h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "h.example:443: AnyTLS: missing password, skipping");
  ProxyConfigPtr a = proxy_parse_url("anytls://secret@h.example:443?allow_insecure=1");
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->insecure);  // only "insecure" is read
}

}  // namespace
