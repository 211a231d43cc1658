// Record validation: host and SNI acceptance, VMess ciphers, fingerprints,
// REALITY keys, VLESS encryption, obfs and ECH values.
#include "proxy/proxy_finalise.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

using proxy_test::b64;
using proxy_test::captured;
using proxy_test::LogCapture;

namespace {

class Finalise : public LogCapture {
 protected:
  static ProxyConfigPtr base(proxy_type_t type) {
    ProxyConfigPtr r = proxy_config_new();
    r->type = type;
    r->server = "h.example";
    r->port = 443;
    return r;
  }
};

TEST_F(Finalise, HostSniAndPortDecideAcceptance) {
  ProxyConfigPtr ok = base(PROXY_TYPE_TROJAN);
  EXPECT_NE(proxy_config_validate_and_finalize(ok.get()), nullptr);
  EXPECT_TRUE(ok->states_final);
  ProxyConfigPtr blank = base(PROXY_TYPE_TROJAN);
  blank->sni = "a b";
  EXPECT_EQ(proxy_config_finalize_or_free(std::move(blank)), nullptr);
  for (const char *server : {" h.example", "h.example\t", "", "h;x"}) {
    ProxyConfigPtr r = base(PROXY_TYPE_VLESS);
    r->server = server;
    EXPECT_EQ(proxy_config_validate_and_finalize(r.get()), nullptr) << server;
  }
  ProxyConfigPtr port = base(PROXY_TYPE_SOCKS5);
  port->port = 70000;
  EXPECT_EQ(proxy_config_validate_and_finalize(port.get()), nullptr);
}

TEST_F(Finalise, VmessCipher) {
  ProxyConfigPtr r = base(PROXY_TYPE_VMESS);
  r->cipher.value = "NULL";
  ASSERT_NE(proxy_config_validate_and_finalize(r.get()), nullptr);
  EXPECT_EQ(r->cipher.value, "none");
  EXPECT_EQ(r->cipher.state, proxy_field_state::set);
  ProxyConfigPtr bad = base(PROXY_TYPE_VMESS);
  bad->cipher.value = "aes-256-gcm";
  ASSERT_NE(proxy_config_validate_and_finalize(bad.get()), nullptr);
  EXPECT_EQ(bad->cipher.value, "aes-256-gcm");
  EXPECT_EQ(bad->cipher.state, proxy_field_state::invalid);
  EXPECT_TRUE(logged("vmess: invalid vmess cipher/security 'aes-256-gcm', preserving invalid state"));
}

TEST_F(Finalise, Fingerprints) {
  struct {
    const char *in;
    const char *out;
    int state;
  } cases[] = {{"Chrome", "chrome", 2}, {"HelloChrome_Auto", "HelloChrome_Auto", 2}, {"netscape", "netscape", 3},
               {"Hello", "hello", 3}, {"'firefox';", "firefox", 2}};
  for (const auto &c : cases) {
    ProxyConfigPtr r = base(PROXY_TYPE_VLESS);
    r->tls->fingerprint.value = c.in;
    ASSERT_NE(proxy_config_validate_and_finalize(r.get()), nullptr);
    EXPECT_EQ(r->tls->fingerprint.value, c.out) << c.in;
    EXPECT_EQ(proxy_field_state_code(r->tls->fingerprint.state), c.state) << c.in;
  }
}

TEST_F(Finalise, RealityKeysAreNeverLogged) {
  const std::string key31 = b64(std::string(31, 'k'), true, false);
  struct {
    std::string pbk, sid;
    int pbk_state, sid_state;
  } cases[] = {{b64(std::string(32, 'k'), true, false), "0123456789abcdef", 2, 2},
               {key31, "ab", 3, 2},
               {b64(std::string(32, 'k')), "0123456789abcdef0", 2, 3},
               {b64(std::string(32, 'k')), "abc", 2, 3},
               {b64(std::string(32, 'k')), "zz", 2, 3}};
  for (const auto &c : cases) {
    log_capture_clear();
    ProxyConfigPtr r = base(PROXY_TYPE_VLESS);
    r->security.value = "reality";
    r->reality->public_key.value = c.pbk;
    r->reality->short_id.value = c.sid;
    ASSERT_NE(proxy_config_validate_and_finalize(r.get()), nullptr);
    EXPECT_EQ(proxy_field_state_code(r->reality->public_key.state), c.pbk_state) << c.pbk;
    EXPECT_EQ(proxy_field_state_code(r->reality->short_id.state), c.sid_state) << c.sid;
    for (const std::string &l : captured()) {
      EXPECT_EQ(l.find(c.pbk), std::string::npos) << l;
      EXPECT_EQ(l.find("'" + c.sid + "'"), std::string::npos) << l;
    }
  }
  ProxyConfigPtr nokey = base(PROXY_TYPE_VLESS);
  nokey->security.value = "reality";
  ASSERT_NE(proxy_config_validate_and_finalize(nokey.get()), nullptr);
  EXPECT_TRUE(logged("preserving incomplete reality state without valid pbk"));
}

TEST_F(Finalise, VlessEncryption) {
  const std::string key = b64(std::string(32, 'k'), true, false);
  struct {
    std::string value;
    int state;
  } cases[] = {
      {"none", 2},
      {"mlkem768x25519plus.native.0rtt." + key, 2},
      {"mlkem768x25519plus.xorpub.1rtt.100-35-35." + key, 2},
      {"mlkem768x25519plus.native.0rtt", 3},
      {"mlkem768x25519plus.native.0rtt." + key + ".100-35-35", 3},
      {"mlkem768x25519plus.native.0rtt.99-35-35." + key, 3},
      {"mlkem768x25519plus.random.0rtt.100-35-32000.0-0-65535.0-0-33554." + key, 3},
      {"mlkem768x25519plus.random.0rtt.100-35-32000.0-0-65535.0-0-33553." + key, 2},
      {"aes.native.0rtt." + key, 3},
  };
  for (const auto &c : cases) {
    log_capture_clear();
    ProxyConfigPtr r = base(PROXY_TYPE_VLESS);
    r->extra->vless_encryption.value = c.value;
    ASSERT_NE(proxy_config_validate_and_finalize(r.get()), nullptr);
    EXPECT_EQ(proxy_field_state_code(r->extra->vless_encryption.state), c.state) << c.value;
    for (const std::string &l : captured()) EXPECT_EQ(l.find(key), std::string::npos) << l;
  }
}

TEST_F(Finalise, Obfs) {
  ProxyConfigPtr r = base(PROXY_TYPE_HYSTERIA2);
  r->hysteria->obfs.value = " Salamander ";
  ASSERT_TRUE(proxy_check_obfs(r.get(), "Hysteria2", true));
  EXPECT_EQ(r->hysteria->obfs.value, "salamander");
  EXPECT_EQ(r->hysteria->obfs.state, proxy_field_state::set);
  r->hysteria->obfs.value = "xor";
  ASSERT_TRUE(proxy_check_obfs(r.get(), "Hysteria2", true));
  EXPECT_EQ(r->hysteria->obfs.state, proxy_field_state::invalid);
  EXPECT_TRUE(logged("Hysteria2: h.example:443 invalid obfs 'xor', preserving invalid state"));
  ProxyConfigPtr p = base(PROXY_TYPE_HYSTERIA2);
  p->hysteria->obfs_password.value = "pw";
  ASSERT_TRUE(proxy_check_obfs(p.get(), "Hysteria2", true));
  EXPECT_TRUE(logged("Hysteria2: h.example:443 obfs-password preserved without active obfs surface"));
}

TEST_F(Finalise, Ech) {
  const std::string body = b64(std::string(40, 'e'));
  EXPECT_TRUE(ech_config_to_pem(body).has_value());
  std::string pem = "-----BEGIN ECH CONFIGS-----\n" + body + "\n-----END ECH CONFIGS-----\n";
  ASSERT_TRUE(ech_config_to_pem(pem).has_value());
  EXPECT_EQ(*ech_config_to_pem(pem), "-----BEGIN ECH CONFIGS-----\n" + body + "\n-----END ECH CONFIGS-----");
  EXPECT_FALSE(ech_config_to_pem(pem + "trailing").has_value());
  EXPECT_FALSE(ech_config_to_pem("-----BEGIN ECH CONFIGS-----\n" + body).has_value());
  std::string long_body = b64(std::string(100, 'x'));
  std::string wrapped = *ech_config_to_pem(long_body);
  EXPECT_NE(wrapped.find(long_body.substr(0, 64) + "\n"), std::string::npos);

  ProxyConfigPtr r = base(PROXY_TYPE_VLESS);
  r->tls->ech_config = b64(std::string(40, 'e'), true, false);
  ASSERT_NE(proxy_config_validate_and_finalize(r.get()), nullptr);
  EXPECT_EQ(r->tls->ech_state, proxy_toggle::on);
  ProxyConfigPtr bad = base(PROXY_TYPE_VLESS);
  bad->tls->ech_config = pem + "x";
  ASSERT_NE(proxy_config_validate_and_finalize(bad.get()), nullptr);
  EXPECT_EQ(bad->tls->ech_state, proxy_toggle::invalid);

  EXPECT_TRUE(ech_value_is_query_server("https://dns.example/dns-query"));
  EXPECT_TRUE(ech_value_is_query_server("cloudflare-ech.com+https://dns.example/dns-query"));
  EXPECT_FALSE(ech_value_is_query_server("a b+https://dns.example/"));
  EXPECT_FALSE(ech_value_is_query_server("https://"));
  EXPECT_FALSE(ech_value_normalize("https://").has_value());
  EXPECT_EQ(ech_value_normalize(body), body);
  ProxyConfigPtr x = base(PROXY_TYPE_VLESS);
  x->tls->ech_config = "https://dns.example/dns-query";
  x->tls->ech_query_server_name = "ech.example";
  EXPECT_EQ(ech_source_for_xray(x.get()), "ech.example+https://dns.example/dns-query");
  x->tls->ech_config = "other.example+https://dns.example/dns-query";
  EXPECT_FALSE(ech_source_for_xray(x.get()).has_value());
}

TEST_F(Finalise, RecheckStates) {
  ProxyConfigPtr r = base(PROXY_TYPE_HYSTERIA2);
  proxy_config_set_field(r->security, "reality", false);
  proxy_config_recheck_states(r.get());
  EXPECT_EQ(r->security.state, proxy_field_state::invalid);
  ProxyConfigPtr v = base(PROXY_TYPE_VMESS);
  proxy_config_set_field(v->extra->flow, "xtls-rprx-vision", false);
  proxy_config_set_field(v->extra->packet_encoding, "udp", false);
  EXPECT_EQ(proxy_config_recheck_states(v.get()), proxy_field_state::invalid);
  EXPECT_EQ(v->extra->flow.state, proxy_field_state::invalid);
  ProxyConfigPtr s = base(PROXY_TYPE_SOCKS);
  s->security.value = "weird";
  proxy_config_recheck_states(s.get());
  EXPECT_EQ(s->security.state, proxy_field_state::absent);  // types outside VLESS..AnyTLS are left alone
}

}  // namespace
