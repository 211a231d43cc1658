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
    r->transport = transport;
    return r;
  }
};

TEST_F(ImportFinalise, TransportNames) {
  struct {
    const char *in, *out;
    int state;
  } cases[] = {{"splithttp", "xhttp", 2}, {"MKCP", "kcp", 2}, {"quic", "quic", 2}, {"weird", "weird", 3}};
  for (const auto &c : cases) {
    ProxyConfigPtr r = rec(PROXY_TYPE_VLESS, c.in);
    r->grpc->service_name = "keep-when-unknown";
    ASSERT_TRUE(proxy_config_finalize_import(r.get())) << c.in;
    EXPECT_EQ(r->transport, c.out);
    EXPECT_EQ(r->transport_state, c.state);
    if (c.state == 3) {
      EXPECT_EQ(r->grpc->service_name, "keep-when-unknown");
    }
  }
}

TEST_F(ImportFinalise, LeftoversOfOtherTransportsAreCleared) {
  ProxyConfigPtr r = rec(PROXY_TYPE_VLESS, "ws");
  r->grpc->service_name = "svc";
  r->kcp->seed = "seed";
  r->kcp->mtu = 1350;
  r->extra->finalmask = R"({"udp":[]})";
  r->xhttp->extra = "{}";
  ASSERT_TRUE(proxy_config_finalize_import(r.get()));
  EXPECT_TRUE(r->grpc->service_name.empty());
  EXPECT_TRUE(r->kcp->seed.empty());
  EXPECT_EQ(r->kcp->mtu, 0);
  EXPECT_TRUE(r->extra->finalmask.empty());
  EXPECT_TRUE(r->xhttp->extra.empty());
  ProxyConfigPtr h = rec(PROXY_TYPE_HYSTERIA2, "");
  h->extra->finalmask = R"({"udp":[]})";
  ASSERT_TRUE(proxy_config_finalize_import(h.get()));
  EXPECT_EQ(h->extra->finalmask_state, 2);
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
    r->ws->path = c.path;
    r->ws->host = "'cdn.example',;";
    ASSERT_TRUE(proxy_config_finalize_import(r.get())) << c.path;
    EXPECT_EQ(r->ws->path, c.out_path) << c.path;
    EXPECT_EQ(r->ws->max_early_data, c.ed) << c.path;
    EXPECT_EQ(r->ws->early_data_header, c.header) << c.path;
    EXPECT_EQ(r->ws->host, "cdn.example");
    EXPECT_EQ(r->ws->host_state, 2);
  }
  ProxyConfigPtr blank = rec(PROXY_TYPE_VLESS, "ws");
  blank->ws->path = "/a b";
  EXPECT_FALSE(proxy_config_finalize_import(blank.get()));
  ProxyConfigPtr grpc = rec(PROXY_TYPE_VLESS, "grpc");
  grpc->grpc->service_name = "a b";
  EXPECT_FALSE(proxy_config_finalize_import(grpc.get()));
}

TEST_F(ImportFinalise, SecurityAndFlow) {
  ProxyConfigPtr v = rec(PROXY_TYPE_VLESS, "tcp");
  v->security = "FALSE";
  v->extra->flow = "XTLS-RPRX-VISION";
  ASSERT_TRUE(proxy_config_finalize_import(v.get()));
  EXPECT_EQ(v->security, "none");
  EXPECT_EQ(v->security_state, 2);
  EXPECT_EQ(v->extra->flow, "xtls-rprx-vision");
  EXPECT_EQ(v->extra->flow_state, 2);
  ProxyConfigPtr t = rec(PROXY_TYPE_TROJAN, "tcp");
  t->security = "xtls";
  ASSERT_TRUE(proxy_config_finalize_import(t.get()));
  EXPECT_EQ(t->security_state, 3);
  ProxyConfigPtr h = rec(PROXY_TYPE_HYSTERIA2, "");
  h->security = "TLS";
  ASSERT_TRUE(proxy_config_finalize_import(h.get()));
  EXPECT_EQ(h->security, "tls");
  EXPECT_EQ(h->security_state, 2);
  ProxyConfigPtr m = rec(PROXY_TYPE_VMESS, "tcp");
  m->extra->flow = "xtls-rprx-vision";
  ASSERT_TRUE(proxy_config_finalize_import(m.get()));
  EXPECT_EQ(m->extra->flow_state, 3);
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
  p->extra->packet_encoding = "XUDP";
  ASSERT_TRUE(proxy_config_finalize_import(p.get()));
  EXPECT_EQ(p->extra->packet_encoding, "xudp");
  EXPECT_EQ(p->extra->packet_encoding_state, 2);
  ProxyConfigPtr u = rec(PROXY_TYPE_VLESS, "tcp");
  u->extra->packet_encoding = "udp";
  ASSERT_TRUE(proxy_config_finalize_import(u.get()));
  EXPECT_EQ(u->extra->packet_encoding_state, 3);
  EXPECT_TRUE(logged("vless: invalid packetEncoding 'udp' for h.example:443 - keeping invalid state"));
  ProxyConfigPtr s = rec(PROXY_TYPE_VLESS, "tcp");
  s->server = " h.example";
  EXPECT_FALSE(proxy_config_finalize_import(s.get()));
}

TEST_F(ImportFinalise, HttpHeadersAndKcp) {
  ProxyConfigPtr r = rec(PROXY_TYPE_VLESS, "http");
  r->http->method = " get ";
  r->http->headers = R"({ "a" : "1" })";
  ASSERT_TRUE(proxy_config_finalize_import(r.get()));
  EXPECT_EQ(r->http->method, "GET");
  EXPECT_EQ(r->http->headers, R"({"a":"1"})");
  EXPECT_EQ(r->http->headers_state, 2);
  ProxyConfigPtr bad = rec(PROXY_TYPE_VMESS, "httpupgrade");
  bad->httpupgrade->headers = "not json";
  ASSERT_TRUE(proxy_config_finalize_import(bad.get()));
  EXPECT_EQ(bad->httpupgrade->headers_state, 3);
  EXPECT_TRUE(logged("vmess: invalid HTTPUpgrade transport headers JSON for h.example:443 - preserving raw invalid value"));
  ProxyConfigPtr k = rec(PROXY_TYPE_VLESS, "kcp");
  k->kcp->seed = "se ed";
  k->kcp->header = "UTP";
  ASSERT_TRUE(proxy_config_finalize_import(k.get()));
  EXPECT_TRUE(k->kcp->seed.empty());
  EXPECT_FALSE(logged("se ed")) << "a seed is never logged";
  EXPECT_EQ(k->kcp->header, "utp");
  EXPECT_EQ(k->kcp->header_state, 2);
}

}  // namespace
