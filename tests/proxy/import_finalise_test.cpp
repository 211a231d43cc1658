// Importer finalisation: canonical transports, cleared leftovers, ws early
// data from the path, security and flow per protocol, realm and packet
// encoding checks.
#include "proxy/import_finalise.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

using proxy_test::LogCapture;

namespace {

class ImportFinalise : public LogCapture {
 protected:
  static ProxyConfigPtr rec(proxy_type_t type, const char *transport) {
    ProxyConfigPtr r = proxy_config_new();
    r->type = type;
    r->server = "h.example";
    r->port = 443;
    r->transport.value = transport;
    return r;
  }
};

TEST_F(ImportFinalise, TransportNames) {
  struct {
    const char *in, *out;
    proxy_field_state state;
  } cases[] = {{"splithttp", "xhttp", proxy_field_state::set},
               {"MKCP", "kcp", proxy_field_state::set},
               {"quic", "quic", proxy_field_state::set},
               {"weird", "weird", proxy_field_state::invalid}};
  for (const auto &c : cases) {
    ProxyConfigPtr r = rec(PROXY_TYPE_VLESS, c.in);
    r->grpc->service_name.value = "keep-when-unknown";
    ASSERT_TRUE(proxy_config_finalize_import(r.get())) << c.in;
    EXPECT_EQ(r->transport.value, c.out);
    EXPECT_EQ(r->transport.state, c.state);
    if (c.state == proxy_field_state::invalid) {
      EXPECT_EQ(r->grpc->service_name.value, "keep-when-unknown");
    }
  }
}

TEST_F(ImportFinalise, LeftoversOfOtherTransportsAreCleared) {
  ProxyConfigPtr r = rec(PROXY_TYPE_VLESS, "ws");
  r->grpc->service_name.value = "svc";
  r->kcp->seed.value = "seed";
  r->kcp->mtu.value = 1350;
  r->extra->finalmask.value = R"({"udp":[]})";
  r->xhttp->extra.value = "{}";
  ASSERT_TRUE(proxy_config_finalize_import(r.get()));
  EXPECT_TRUE(r->grpc->service_name.value.empty());
  EXPECT_TRUE(r->kcp->seed.value.empty());
  EXPECT_EQ(r->kcp->mtu.value, 0);
  EXPECT_TRUE(r->extra->finalmask.value.empty());
  EXPECT_TRUE(r->xhttp->extra.value.empty());
  ProxyConfigPtr h = rec(PROXY_TYPE_HYSTERIA2, "");
  h->extra->finalmask.value = R"({"udp":[]})";
  ASSERT_TRUE(proxy_config_finalize_import(h.get()));
  EXPECT_EQ(h->extra->finalmask.state, proxy_field_state::set);
}

TEST_F(ImportFinalise, WsEarlyDataInPath) {
  struct {
    const char *path;
    const char *out_path;
    int ed;
    const char *header;
  } cases[] = {{"/ws?ed=2048", "/ws", 2048, "Sec-WebSocket-Protocol"}, {"?ed=2048", "/", 2048, "Sec-WebSocket-Protocol"},
               {"/ws?ed=0", "/ws", 0, ""}, {"/ws?ed=", "/ws", 0, ""}, {"/ws?ed=abc", "/ws?ed=abc", 0, ""}};
  for (const auto &c : cases) {
    ProxyConfigPtr r = rec(PROXY_TYPE_VLESS, "ws");
    r->ws->path.value = c.path;
    r->ws->host.value = "'cdn.example',;";
    ASSERT_TRUE(proxy_config_finalize_import(r.get())) << c.path;
    EXPECT_EQ(r->ws->path.value, c.out_path) << c.path;
    EXPECT_EQ(r->ws->max_early_data.value, c.ed) << c.path;
    EXPECT_EQ(r->ws->early_data_header.value, c.header) << c.path;
    EXPECT_EQ(r->ws->host.value, "cdn.example");
    EXPECT_EQ(r->ws->host.state, proxy_field_state::set);
  }
  ProxyConfigPtr blank = rec(PROXY_TYPE_VLESS, "ws");
  blank->ws->path.value = "/a b";
  EXPECT_FALSE(proxy_config_finalize_import(blank.get()));
  ProxyConfigPtr grpc = rec(PROXY_TYPE_VLESS, "grpc");
  grpc->grpc->service_name.value = "a b";
  EXPECT_FALSE(proxy_config_finalize_import(grpc.get()));
}

TEST_F(ImportFinalise, SecurityAndFlow) {
  ProxyConfigPtr v = rec(PROXY_TYPE_VLESS, "tcp");
  v->security.value = "FALSE";
  v->extra->flow.value = "XTLS-RPRX-VISION";
  ASSERT_TRUE(proxy_config_finalize_import(v.get()));
  EXPECT_EQ(v->security.value, "none");
  EXPECT_EQ(v->security.state, proxy_field_state::set);
  EXPECT_EQ(v->extra->flow.value, "xtls-rprx-vision");
  EXPECT_EQ(v->extra->flow.state, proxy_field_state::set);
  ProxyConfigPtr t = rec(PROXY_TYPE_TROJAN, "tcp");
  t->security.value = "xtls";
  ASSERT_TRUE(proxy_config_finalize_import(t.get()));
  EXPECT_EQ(t->security.state, proxy_field_state::invalid);
  ProxyConfigPtr h = rec(PROXY_TYPE_HYSTERIA2, "");
  h->security.value = "TLS";
  ASSERT_TRUE(proxy_config_finalize_import(h.get()));
  EXPECT_EQ(h->security.value, "tls");
  EXPECT_EQ(h->security.state, proxy_field_state::set);
  ProxyConfigPtr m = rec(PROXY_TYPE_VMESS, "tcp");
  m->extra->flow.value = "xtls-rprx-vision";
  ASSERT_TRUE(proxy_config_finalize_import(m.get()));
  EXPECT_EQ(m->extra->flow.state, proxy_field_state::invalid);
}

TEST_F(ImportFinalise, RealmAndPacketEncoding) {
  ProxyConfigPtr h = rec(PROXY_TYPE_HYSTERIA2, "");
  h->protocol->realm_server_url = "https://r.example:443";
  h->protocol->realm_id = "rid";
  EXPECT_FALSE(proxy_config_finalize_import(h.get()));
  EXPECT_TRUE(logged("Hysteria2 imported realm config missing required stun_servers"));
  h->protocol->realm_stun_servers = "a:1,b c:2";
  EXPECT_FALSE(proxy_config_finalize_import(h.get()));
  h->protocol->realm_stun_servers = "a:1";
  h->protocol->realm_id.clear();
  EXPECT_FALSE(proxy_config_finalize_import(h.get()));
  h->protocol->realm_id = "rid";
  EXPECT_TRUE(proxy_config_finalize_import(h.get()));

  ProxyConfigPtr p = rec(PROXY_TYPE_VLESS, "tcp");
  p->extra->packet_encoding.value = "XUDP";
  ASSERT_TRUE(proxy_config_finalize_import(p.get()));
  EXPECT_EQ(p->extra->packet_encoding.value, "xudp");
  EXPECT_EQ(p->extra->packet_encoding.state, proxy_field_state::set);
  ProxyConfigPtr u = rec(PROXY_TYPE_VLESS, "tcp");
  u->extra->packet_encoding.value = "udp";
  ASSERT_TRUE(proxy_config_finalize_import(u.get()));
  EXPECT_EQ(u->extra->packet_encoding.state, proxy_field_state::invalid);
  EXPECT_TRUE(logged("vless: invalid packetEncoding 'udp' for h.example:443 - keeping invalid state"));
  ProxyConfigPtr s = rec(PROXY_TYPE_VLESS, "tcp");
  s->server = " h.example";
  EXPECT_FALSE(proxy_config_finalize_import(s.get()));
}

TEST_F(ImportFinalise, HttpHeadersAndKcp) {
  ProxyConfigPtr r = rec(PROXY_TYPE_VLESS, "http");
  r->http->method.value = " get ";
  r->http->headers.value = R"({ "a" : "1" })";
  ASSERT_TRUE(proxy_config_finalize_import(r.get()));
  EXPECT_EQ(r->http->method.value, "GET");
  EXPECT_EQ(r->http->headers.value, R"({"a":"1"})");
  EXPECT_EQ(r->http->headers.state, proxy_field_state::set);
  ProxyConfigPtr bad = rec(PROXY_TYPE_VMESS, "httpupgrade");
  bad->httpupgrade->headers.value = "not json";
  ASSERT_TRUE(proxy_config_finalize_import(bad.get()));
  EXPECT_EQ(bad->httpupgrade->headers.state, proxy_field_state::invalid);
  EXPECT_TRUE(logged("vmess: invalid HTTPUpgrade transport headers JSON for h.example:443 - preserving raw invalid value"));
  ProxyConfigPtr k = rec(PROXY_TYPE_VLESS, "kcp");
  k->kcp->seed.value = "se ed";
  k->kcp->header.value = "UTP";
  ASSERT_TRUE(proxy_config_finalize_import(k.get()));
  EXPECT_TRUE(k->kcp->seed.value.empty());
  EXPECT_FALSE(logged("se ed")) << "a seed is never logged";
  EXPECT_EQ(k->kcp->header.value, "utp");
  EXPECT_EQ(k->kcp->header.state, proxy_field_state::set);
}

}  // namespace
