// The state checks that refuse a proxy before any outbound is built.
#include "proxy/proxy_predicates.h"
#include "proxy/link_parser.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

namespace {


struct Found {
  bool hit = false;
  uint32_t reason = 0;
  const char *rule = nullptr;
};

Found core(const ProxyConfig &p) {
  Found f;
  f.hit = proxy_check_core_states(&p, &f.reason, &f.rule);
  return f;
}

TEST(ProxyPredicates, CoreStates) {
  ProxyConfig vless;
  vless.states_final = true;  // the stored states count
  vless.type = PROXY_TYPE_VLESS;
  vless.extra->flow.value = "xtls-rprx-vision";
  vless.extra->flow.state = proxy_field_state::set;
  EXPECT_FALSE(core(vless).hit);
  ProxyConfig trojan = vless;
  trojan.type = PROXY_TYPE_TROJAN;
  Found f = core(trojan);
  EXPECT_TRUE(f.hit);
  EXPECT_EQ(f.reason, 3u);
  EXPECT_STREQ(f.rule, "flow_requires_vless");
  ProxyConfig bad = trojan;
  bad.transport.value = "ws";
  bad.transport.state = proxy_field_state::invalid;
  f = core(bad);  // the transport state is looked at first
  EXPECT_EQ(f.reason, 4u);
  EXPECT_STREQ(f.rule, "invalid_transport_state");
  EXPECT_FALSE(proxy_check_core_states(nullptr, &f.reason, &f.rule));
}

TEST(ProxyPredicates, EmptyLegacyKcpMask) {
  const struct {
    const char *mask;
    bool empty;
  } cases[] = {
      {R"({"udp":[{"type":"mkcp-legacy"}]})", true},
      {R"({"udp":[{"type":"mkcp-legacy","settings":{"header":"","value":""}}]})", true},
      {R"({"udp":[{"type":"mkcp-legacy","settings":{"header":"wechat-video"}}]})", false},
      {R"({"udp":[{"type":"mkcp-legacy"},{"type":"mkcp-legacy"}]})", false},
      {R"({"udp":[{"type":"mkcp-original"}]})", false},
      {R"({"udp":[{"type":"mkcp-legacy"}],"tcp":[]})", false},
      {R"({"udp":[{"type":"mkcp-legacy","extra":1}]})", false},
      {"not json", false},
  };
  for (const auto &c : cases) {
    ProxyConfig p;
    p.states_final = true;
    p.type = PROXY_TYPE_VLESS;
    p.transport.value = "kcp";
    p.transport.state = proxy_field_state::set;
    p.extra->finalmask.value = c.mask;
    p.extra->finalmask.state = proxy_field_state::set;
    Found f = core(p);
    EXPECT_EQ(f.hit, c.empty) << c.mask;
    if (c.empty) {
      EXPECT_EQ(f.reason, 26u);
    }
    p.transport.value = "tcp";
    EXPECT_FALSE(core(p).hit) << "only a kcp transport counts: " << c.mask;
  }
}

TEST(ProxyPredicates, Hysteria2ObfsSurface) {
  ProxyConfig p;
  p.type = PROXY_TYPE_HYSTERIA2;
  uint32_t reason = 0;
  const char *rule = nullptr;
  EXPECT_FALSE(proxy_check_hy2_obfs_surface(&p, &reason, &rule));
  p.hysteria->obfs.value = "salamander";
  EXPECT_TRUE(proxy_check_hy2_obfs_surface(&p, &reason, &rule));
  EXPECT_STREQ(rule, "hy2_obfs_surface_invalid");
  p.hysteria->obfs_password.value = "pw";
  EXPECT_FALSE(proxy_check_hy2_obfs_surface(&p, &reason, &rule));
  p.hysteria->obfs_password.state = proxy_field_state::invalid;
  EXPECT_TRUE(proxy_check_hy2_obfs_surface(&p, &reason, &rule));
  p.type = PROXY_TYPE_VLESS;
  EXPECT_FALSE(proxy_check_hy2_obfs_surface(&p, &reason, &rule));
}

TEST(ProxyPredicates, RealityStates) {
  ProxyConfig p;
  p.states_final = true;
  p.type = PROXY_TYPE_VLESS;
  p.security.value = "reality";
  p.security.state = proxy_field_state::set;
  uint32_t reason = 0;
  const char *rule = nullptr;
  auto check = [&] { return proxy_check_reality_states(&p, &reason, &rule, "missing", "bad_key", "bad_sid"); };
  EXPECT_TRUE(check());
  EXPECT_STREQ(rule, "missing");
  p.reality->public_key.value = "k";
  p.reality->public_key.state = proxy_field_state::set;
  p.reality->short_id.value = "zz";
  p.reality->short_id.state = proxy_field_state::invalid;
  EXPECT_TRUE(check());
  EXPECT_STREQ(rule, "bad_sid");
  p.reality->public_key.state = proxy_field_state::invalid;
  EXPECT_TRUE(check());
  EXPECT_STREQ(rule, "bad_key");
  EXPECT_EQ(reason, 3u);
  p.security.value = "tls";
  EXPECT_FALSE(check());
}

TEST(ProxyPredicates, TlsViews) {
  ProxyConfig hy2;
  hy2.type = PROXY_TYPE_HYSTERIA2;
  EXPECT_TRUE(proxy_security_is_tls(&hy2));
  ProxyConfig tuic;
  tuic.type = PROXY_TYPE_TUIC;
  EXPECT_FALSE(proxy_security_is_tls(&tuic));
  EXPECT_TRUE(proxy_tls_like(&tuic));
  ProxyConfig plain;
  plain.type = PROXY_TYPE_VLESS;
  EXPECT_FALSE(proxy_tls_or_reality(&plain));
  EXPECT_FALSE(proxy_transport_is(&plain, ""));
}

}  // namespace
