// The canonical proxy and the proxy fact set built from parsed links.
#include "proxy/canonical_proxy.h"
#include "proxy/link_parser.h"
#include "proxy/proxy_facts.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

bool fact_bool(const ProxyFactSet &s, const char *name) {
  const proxy_fact_row *row = proxy_fact_lookup_name(name);
  EXPECT_NE(row, nullptr) << name;
  const ProxyFactEntry &e = s.entries[row->id];
  EXPECT_TRUE(e.present) << name;
  return e.bool_value != 0;
}

const char *fact_text(const ProxyFactSet &s, const char *name) {
  const proxy_fact_row *row = proxy_fact_lookup_name(name);
  EXPECT_NE(row, nullptr) << name;
  const ProxyFactEntry &e = s.entries[row->id];
  return e.present ? e.string_value : nullptr;
}

TEST(ProxyFacts, Catalogue) {
  EXPECT_EQ(proxy_fact_catalog[0].id, 0u);
  EXPECT_STREQ(proxy_fact_catalog[164].name, "route.transport_semantics_locked");
  EXPECT_EQ(proxy_fact_catalog[152].scope, PROXY_FACT_SCOPE_RUNTIME);
  EXPECT_EQ(proxy_fact_catalog[159].scope, PROXY_FACT_SCOPE_ROUTE);
  EXPECT_EQ(proxy_fact_catalog[161].value_type, PROXY_FACT_STRING);
  int strings = 0;
  for (size_t i = 0; i < PROXY_FACT_COUNT; ++i) {
    EXPECT_EQ(proxy_fact_catalog[i].id, i);
    if (proxy_fact_catalog[i].value_type == PROXY_FACT_STRING) ++strings;
  }
  EXPECT_EQ(strings, 11);
  EXPECT_EQ(proxy_fact_lookup(165), nullptr);
  EXPECT_STREQ(proxy_fact_lookup(144)->name, "proxy.xhttp.mode");
}

TEST(ProxyFacts, CanonicalKinds) {
  ProxyConfigPtr s5 = proxy_config_new();
  s5->type = PROXY_TYPE_SOCKS5;
  CanonicalProxyPtr c = proxy_canonical_wrap(std::move(s5));
  EXPECT_EQ(c->kind, PROXY_KIND_SOCKS);
  ProxyFactSet set;
  ASSERT_TRUE(proxy_fact_set_build(c.get(), &set));
  EXPECT_STREQ(fact_text(set, "proxy.protocol"), "socks");
  ProxyConfig naive;
  naive.type = PROXY_TYPE_NAIVE;
  CanonicalProxyPtr n = proxy_canonical_from_copy(&naive);
  EXPECT_EQ(n->kind, PROXY_KIND_UNKNOWN);
  ASSERT_TRUE(proxy_fact_set_build(n.get(), &set));
  EXPECT_STREQ(fact_text(set, "proxy.protocol"), "unknown");
  EXPECT_EQ(proxy_canonical_parse_link("ss://YWVzLTEyOC1nY206cHc@h.example:443"), nullptr);
  EXPECT_EQ(proxy_canonical_parse_link("naive+https://h.example"), nullptr);
  EXPECT_NE(proxy_canonical_parse_link("hy2://pw@h.example:443"), nullptr);
  EXPECT_NE(proxy_canonical_parse_link("hysteria2+realm+http://t@h.example/rid"), nullptr);
  EXPECT_EQ(proxy_fact_set_build(nullptr, &set), 0);
}

TEST(ProxyFacts, FromLinks) {
  CanonicalProxyPtr v = proxy_canonical_parse_link(
      "vless://" + kUuid + "@h.example:443?security=tls&type=ws&path=%2Fp&host=c.example&fp=chrome&allowInsecure=1");
  ASSERT_NE(v, nullptr);
  ProxyFactSet s;
  ASSERT_TRUE(proxy_fact_set_build(v.get(), &s));
  EXPECT_STREQ(fact_text(s, "proxy.protocol"), "vless");
  EXPECT_STREQ(fact_text(s, "proxy.transport"), "ws");
  EXPECT_STREQ(fact_text(s, "proxy.security"), "tls");
  EXPECT_EQ(fact_text(s, "proxy.flow"), nullptr);
  EXPECT_TRUE(fact_bool(s, "proxy.ws.has_path"));
  EXPECT_TRUE(fact_bool(s, "proxy.ws.has_host"));
  EXPECT_FALSE(fact_bool(s, "proxy.ws.has_headers"));
  EXPECT_TRUE(fact_bool(s, "proxy.tls.has_fingerprint"));
  EXPECT_TRUE(fact_bool(s, "proxy.tls.insecure"));
  EXPECT_FALSE(fact_bool(s, "proxy.xhttp.has_path"));  // booleans are present even when false
  EXPECT_EQ(fact_text(s, "proxy.xhttp.mode"), nullptr);
  for (uint32_t id = 152; id < PROXY_FACT_COUNT; ++id) EXPECT_FALSE(s.entries[id].present) << id;

  ProxyConfig pins;
  pins.type = PROXY_TYPE_TROJAN;
  pins.tls->cert_public_key_sha256.value = "a";
  pins.tls->cert_pin_sha256.value = "b";
  CanonicalProxyPtr p = proxy_canonical_from_copy(&pins);
  ASSERT_TRUE(proxy_fact_set_build(p.get(), &s));
  EXPECT_STREQ(fact_text(s, "proxy.tls.cert_pin_kind"), "mixed");
  EXPECT_STREQ(fact_text(s, "proxy.security"), "tls");
}

TEST(ProxyFacts, XhttpExtraAndDownload) {
  ProxyConfig r;
  r.type = PROXY_TYPE_VLESS;
  r.transport.value = "xhttp";
  r.xhttp->extra.value = R"({"xPaddingBytes":"100-1000","xmux":{"maxConcurrency":"16-32"},"headers":null,
    "download":{"xhttpSettings":{"path":"/d","mode":"stream-up","xmux":5},"network":"xhttp","address":"d.example"}})";
  r.xhttp->extra.state = proxy_field_state::set;
  CanonicalProxyPtr c = proxy_canonical_from_copy(&r);
  ProxyFactSet s;
  ASSERT_TRUE(proxy_fact_set_build(c.get(), &s));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.has_extra"));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.has_padding"));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.has_padding_bytes"));
  EXPECT_FALSE(fact_bool(s, "proxy.xhttp.has_headers"));  // null counts as missing
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.has_xmux"));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.has_xmux_max_concurrency"));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.has_download"));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.download.is_wrapper"));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.download.has_address"));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.download.has_path"));
  EXPECT_FALSE(fact_bool(s, "proxy.xhttp.download.has_xmux"));  // not an object
  EXPECT_STREQ(fact_text(s, "proxy.xhttp.mode"), "auto");
  EXPECT_STREQ(fact_text(s, "proxy.xhttp.download.mode"), "stream-up");

  // A download block without xhttp_settings serves as the settings itself.
  r.xhttp->extra.value = R"({"download":{"path":"/d","xPaddingBytes":"1-2"}})";
  r.xhttp->mode.value = "packet-up";
  r.xhttp->mode.state = proxy_field_state::set;
  c = proxy_canonical_from_copy(&r);
  ASSERT_TRUE(proxy_fact_set_build(c.get(), &s));
  EXPECT_FALSE(fact_bool(s, "proxy.xhttp.download.is_wrapper"));
  EXPECT_TRUE(fact_bool(s, "proxy.xhttp.download.has_padding_bytes"));
  EXPECT_STREQ(fact_text(s, "proxy.xhttp.download.mode"), "packet-up");

  // A mode dropped to state 1 is absent when the extra's mode is auto or missing.
  r.xhttp->mode.value.clear();
  r.xhttp->mode.state = proxy_field_state::empty;
  r.states_final = true;
  c = proxy_canonical_from_copy(&r);
  ASSERT_TRUE(proxy_fact_set_build(c.get(), &s));
  EXPECT_EQ(fact_text(s, "proxy.xhttp.mode"), nullptr);

  // The same extra on a ws proxy leaves every xhttp fact false.
  r.transport.value = "ws";
  c = proxy_canonical_from_copy(&r);
  ASSERT_TRUE(proxy_fact_set_build(c.get(), &s));
  EXPECT_FALSE(fact_bool(s, "proxy.xhttp.has_download"));
  EXPECT_FALSE(fact_bool(s, "proxy.xhttp.download.has_padding_bytes"));
}

// Facts are a pure function of the record: a record and its clone, or a
// link parsed twice, give the same set.
TEST(ProxyFacts, RoundTripsThroughCloneAndReparse) {
  const char *links[] = {
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example:443?security=reality&pbk="
      "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=ab&type=grpc&serviceName=s&authority=a&spx=%2F",
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example:443?type=xhttp&mode=packet-up&xPaddingBytes=1-2",
      "vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example:443?type=kcp&mtu=1350&congestion=0&seed=x",
      "trojan://pw@h.example:443?type=httpupgrade&headers=%7B%22a%22%3A%221%22%7D",
      "hy2://pw@h.example:443?obfs=salamander&obfs-password=x&fm=%7B%22udp%22%3A%5B%5D%7D",
      "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@h.example:443",
      "hysteria2+realm://t@h.example/rid",
  };
  for (const char *link : links) {
    CanonicalProxyPtr a = proxy_canonical_parse_link(link);
    ASSERT_NE(a, nullptr) << link << ": " << proxy_parser_last_error();
    CanonicalProxyPtr b = proxy_canonical_from_copy(a->config.get());
    CanonicalProxyPtr c = proxy_canonical_parse_link(link);
    ProxyFactSet sa, sb, sc;
    ASSERT_TRUE(proxy_fact_set_build(a.get(), &sa));
    ASSERT_TRUE(proxy_fact_set_build(b.get(), &sb));
    ASSERT_TRUE(proxy_fact_set_build(c.get(), &sc));
    for (uint32_t id = 0; id < PROXY_FACT_COUNT; ++id) {
      for (const ProxyFactSet *other : {&sb, &sc}) {
        const ProxyFactEntry &x = sa.entries[id], &y = other->entries[id];
        EXPECT_EQ(x.present, y.present) << link << " " << proxy_fact_catalog[id].name;
        EXPECT_EQ(x.bool_value, y.bool_value) << link << " " << proxy_fact_catalog[id].name;
        EXPECT_STREQ(x.string_value, y.string_value) << link << " " << proxy_fact_catalog[id].name;
      }
      if (id <= PROXY_FACT_PROXY_LAST && proxy_fact_catalog[id].value_type == PROXY_FACT_BOOL) {
        EXPECT_TRUE(sa.entries[id].present) << proxy_fact_catalog[id].name;
      }
    }
  }
}

}  // namespace
