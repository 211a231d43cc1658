// The proxy record: names, the state setter, clone, state accessors before
// and after finalisation, derived views and the shared numeric checks.
#include "proxy/proxy_config.h"

#include "core/json_helpers.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyConfig, TypeNames) {
  EXPECT_STREQ(proxy_type_name(0), "unknown");
  EXPECT_STREQ(proxy_type_name(19), "unknown");
  EXPECT_STREQ(proxy_type_name(7), "shadowsocks");
  EXPECT_STREQ(proxy_type_name(1), "socks");
  EXPECT_STREQ(proxy_type_name(18), "sudoku");
}

TEST(ProxyConfig, SetFieldStates) {
  proxy_field<std::string> field{"old", proxy_field_state::set};
  proxy_config_set_field(field, std::string_view(""), false);
  EXPECT_TRUE(field.value.empty());
  EXPECT_EQ(field.state, proxy_field_state::empty);
  proxy_config_set_field(field, "TLS", true);
  EXPECT_EQ(field.value, "tls");
  EXPECT_EQ(field.state, proxy_field_state::set);
  proxy_config_set_field(field, static_cast<const char *>(nullptr), false);
  EXPECT_TRUE(field.value.empty());
  EXPECT_EQ(field.state, proxy_field_state::absent);
}

TEST(ProxyConfig, CloneIsDeepAndIndependent) {
  ProxyConfigPtr a = proxy_config_new();
  a->type = PROXY_TYPE_VLESS;
  a->name = "n";
  a->server = "s";
  a->uuid = "u";
  a->ws->headers.value = "{}";
  a->protocol->sudoku_multiplex = "off";
  a->security.state = proxy_field_state::invalid;
  a->states_final = true;
  ProxyConfigPtr b = proxy_config_clone(a.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "n");
  EXPECT_EQ(b->protocol->sudoku_multiplex, "off");
  EXPECT_EQ(b->security.state, proxy_field_state::invalid);
  EXPECT_TRUE(b->states_final);
  EXPECT_NE(b->name.data(), a->name.data());
  a.reset();
  EXPECT_EQ(b->server, "s");
  EXPECT_EQ(proxy_config_clone(nullptr), nullptr);
  proxy_config_release(&b);
  EXPECT_EQ(b, nullptr);
}

TEST(ProxyConfig, AccessorsDeriveUntilFinal) {
  ProxyConfig r;
  r.security.value = "tls";
  EXPECT_EQ(proxy_config_security_state(&r), proxy_field_state::set);
  r.security.state = proxy_field_state::invalid;
  EXPECT_EQ(proxy_config_security_state(&r), proxy_field_state::set);
  r.states_final = true;
  EXPECT_EQ(proxy_config_security_state(&r), proxy_field_state::invalid);
  EXPECT_EQ(proxy_config_security_state(nullptr), proxy_field_state::absent);

  ProxyConfig u;
  u.hysteria->up_mbps.state = proxy_field_state::invalid;
  EXPECT_EQ(proxy_config_up_mbps_state(&u), proxy_field_state::invalid);  // a stored state wins even before finalisation
  u.hysteria->up_mbps.state = proxy_field_state::absent;
  u.hysteria->up_mbps.value = 10;
  EXPECT_EQ(proxy_config_up_mbps_state(&u), proxy_field_state::set);
  u.utls_enabled = true;
  EXPECT_EQ(proxy_config_utls_state(&u), proxy_toggle::on);
  u.tls->ech_query_server_name = "q";
  EXPECT_EQ(proxy_config_ech_state(&u), proxy_toggle::on);
}

TEST(ProxyConfig, GrpcExtendedState) {
  ProxyConfig r;
  EXPECT_EQ(proxy_config_grpc_extended_state(&r), proxy_field_state::absent);
  r.grpc->authority.value = "a";
  EXPECT_EQ(proxy_config_grpc_extended_state(&r), proxy_field_state::empty);
  ProxyConfig p;
  p.grpc->permit_without_stream.value = true;
  EXPECT_EQ(proxy_config_grpc_extended_state(&p), proxy_field_state::empty);
  p.grpc->mode.state = proxy_field_state::invalid;
  EXPECT_EQ(proxy_config_grpc_extended_state(&p), proxy_field_state::invalid);
  p.states_final = true;
  p.grpc->extended_state = proxy_field_state::empty;
  EXPECT_EQ(proxy_config_grpc_extended_state(&p), proxy_field_state::empty);
}

TEST(ProxyConfig, EffectiveSecurity) {
  struct {
    proxy_type_t type;
    const char *security;
    proxy_field_state state;
    bool final_;
    const char *expected;
  } cases[] = {
      {PROXY_TYPE_TROJAN, "", proxy_field_state::absent, false, "tls"},
      {PROXY_TYPE_TROJAN, "", proxy_field_state::empty, true, "none"},
      {PROXY_TYPE_TROJAN, "none", proxy_field_state::set, true, "none"},
      {PROXY_TYPE_ANYTLS, "none", proxy_field_state::set, true, "tls"},
      {PROXY_TYPE_HYSTERIA, "", proxy_field_state::absent, false, "tls"},
      {PROXY_TYPE_SUDOKU, "", proxy_field_state::absent, false, "none"},
      {PROXY_TYPE_HTTPS, "", proxy_field_state::absent, false, "tls"},
      {PROXY_TYPE_VLESS, "", proxy_field_state::absent, false, nullptr},
      {PROXY_TYPE_VLESS, "reality", proxy_field_state::set, true, "reality"},
  };
  for (const auto &c : cases) {
    ProxyConfig r;
    r.type = c.type;
    r.security.value = c.security;
    r.security.state = c.state;
    r.states_final = c.final_;
    const char *got = proxy_config_effective_security(&r);
    if (!c.expected)
      EXPECT_EQ(got, nullptr) << proxy_type_name(c.type);
    else
      EXPECT_STREQ(got, c.expected) << proxy_type_name(c.type) << " " << c.security;
  }
}

TEST(ProxyConfig, DerivedViews) {
  ProxyConfig r;
  r.extra->flow.value = "xtls-rprx-vision";
  EXPECT_STREQ(proxy_config_flow(&r), "xtls-rprx-vision");
  r.utls_enabled = true;
  EXPECT_TRUE(proxy_config_utls_enabled_without_fingerprint(&r));
  r.tls->fingerprint.value = "chrome";
  EXPECT_TRUE(proxy_config_has_fingerprint(&r));
  EXPECT_FALSE(proxy_config_utls_enabled_without_fingerprint(&r));
  r.kcp->mtu.state = proxy_field_state::invalid;
  EXPECT_FALSE(proxy_config_kcp_has_invalid_field(&r));  // derived before final
  r.states_final = true;
  EXPECT_TRUE(proxy_config_kcp_has_invalid_field(&r));
}

TEST(ProxyConfig, EffectivePort) {
  ProxyConfig r;
  r.type = PROXY_TYPE_MIERU;
  r.protocol->mieru_port_ranges = "2000-2010,3000-3000";
  EXPECT_EQ(proxy_config_effective_port(&r), 2000);
  r.protocol->mieru_port_ranges = "70000-70001";
  EXPECT_EQ(proxy_config_effective_port(&r), 0);
  r.port = 443;
  EXPECT_EQ(proxy_config_effective_port(&r), 443);
  ProxyConfig v;
  v.type = PROXY_TYPE_VLESS;
  EXPECT_FALSE(proxy_config_has_usable_port(&v));
  v.port = 65536;
  EXPECT_FALSE(proxy_config_has_usable_port(&v));
}

TEST(ProxyConfig, DecimalAndPorts) {
  int32_t v = 0;
  EXPECT_FALSE(proxy_parse_decimal("2147483648", false, &v));
  EXPECT_TRUE(proxy_parse_decimal("2147483647", false, &v));
  EXPECT_FALSE(proxy_parse_decimal("0", false, &v));
  EXPECT_TRUE(proxy_parse_decimal("0", true, &v));
  EXPECT_FALSE(proxy_parse_decimal("+5", true, &v));
  EXPECT_FALSE(proxy_parse_decimal(" 5", true, &v));
  EXPECT_FALSE(proxy_parse_decimal("", true, &v));
  EXPECT_TRUE(proxy_port_text_valid("65535"));
  EXPECT_FALSE(proxy_port_text_valid("65536"));

  json_ptr j = json_parse_strict("[3, 3.0, 3.5, \"7\", \"0\", 0, -1, 2147483648, true]");
  int32_t out = 0;
  bool pos[] = {true, true, false, true, false, false, false, false, false};
  bool nonneg[] = {true, true, false, true, true, true, false, false, false};
  for (size_t i = 0; i < 9; ++i) {
    json_object *e = json_object_array_get_idx(j.get(), i);
    EXPECT_EQ(proxy_json_positive_int(e, &out) != 0, pos[i]) << i;
    EXPECT_EQ(proxy_json_nonnegative_int(e, &out) != 0, nonneg[i]) << i;
  }
}

TEST(ProxyConfig, EndpointText) {
  struct {
    const char *text;
    int ok;
  } cases[] = {{"relay:3478", 1}, {"[2001:db8::1]:3478", 1}, {"2001:db8::1", 1}, {"host:0", 0}, {"host:", 0},
               {"a,b:1", 0},      {"[]:1", 0},              {"host", 1},        {"", 0},       {"h st", 0},
               {"[::1]", 0},      {"1:2:zz", 0},            {":1", 0}};
  for (const auto &c : cases) EXPECT_EQ(proxy_endpoint_text_valid(c.text), c.ok) << c.text;
  EXPECT_EQ(proxy_endpoint_text_valid(nullptr), 0);
}

}  // namespace
