// Transport query fields of VLESS, Trojan and VMess links, per transport.
#include "proxy/link_parser.h"
#include "proxy/link_transport.h"
#include "proxy/xhttp_extra.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

using proxy_test::LogCapture;

namespace {

const std::string kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

class Transport : public LogCapture {
 protected:
  static ProxyConfigPtr vless(const std::string &query) {
    return proxy_parse_url("vless://" + kUuid + "@h.example:443?" + query);
  }
};

TEST_F(Transport, WsAndTcp) {
  ProxyConfigPtr r = vless("type=ws&path=%2Fws&host=cdn&ed=2048&heartbeat_period=30&acceptProxyProtocol=true");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->ws->path.value, "/ws");
  EXPECT_EQ(r->ws->host.value, "cdn");
  EXPECT_EQ(r->ws->max_early_data.state, proxy_field_state::absent);  // "ed" is not read
  EXPECT_EQ(r->ws->heartbeat_period.value, 30);
  EXPECT_TRUE(r->ws->accept_proxy_protocol.value);
  ProxyConfigPtr e = vless("type=ws&maxEarlyData=2048&earlyDataHeaderName=Sec-WebSocket-Protocol");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ws->max_early_data.value, 2048);
  EXPECT_EQ(e->ws->max_early_data.state, proxy_field_state::set);
  EXPECT_EQ(e->ws->early_data_header.value, "Sec-WebSocket-Protocol");
  EXPECT_EQ(vless("type=ws&maxEarlyData=abc"), nullptr);
  EXPECT_TRUE(vless("type=tcp&tfo=1")->tcp_fast_open);
  EXPECT_FALSE(vless("type=ws&tfo=1")->tcp_fast_open);
  EXPECT_TRUE(vless("tcp-fast-open=true")->tcp_fast_open);
  EXPECT_EQ(vless("type=raw&tfo=maybe"), nullptr);
}

TEST_F(Transport, Grpc) {
  struct {
    const char *query;
    const char *mode;
    int mode_state;
    int extended;
  } cases[] = {{"serviceName=svc&multiMode=true", "multi", 2, 1},
               {"serviceName=svc&multiMode=maybe", "", 3, 3},
               {"serviceName=svc&mode=gun&multiMode=true", "gun", 2, 1},
               {"serviceName=svc", "", 0, 0},
               {"serviceName=svc&multiMode=", "", 1, 1}};
  for (const auto &c : cases) {
    ProxyConfigPtr r = vless(std::string("type=grpc&") + c.query);
    ASSERT_NE(r, nullptr) << c.query;
    EXPECT_EQ(r->grpc->mode.value, c.mode) << c.query;
    EXPECT_EQ(proxy_field_state_code(r->grpc->mode.state), c.mode_state) << c.query;
    EXPECT_EQ(proxy_field_state_code(r->grpc->extended_state), c.extended) << c.query;
  }
  ProxyConfigPtr p = vless("type=grpc&permit_without_stream=");
  EXPECT_EQ(p->grpc->permit_without_stream.state, proxy_field_state::absent);
  p = vless("type=grpc&permit_without_stream=yes&ping_timeout=15&idle_timeout=60&authority=a.example");
  EXPECT_TRUE(p->grpc->permit_without_stream.value);
  EXPECT_EQ(p->grpc->permit_without_stream.state, proxy_field_state::set);
  EXPECT_EQ(p->grpc->health_check_timeout.value, "15");
  EXPECT_EQ(p->grpc->idle_timeout.value, "60");
  EXPECT_EQ(p->grpc->authority.value, "a.example");
  EXPECT_EQ(vless("type=grpc&permit_without_stream=x")->grpc->extended_state, proxy_field_state::invalid);
}

TEST_F(Transport, HttpFamily) {
  EXPECT_EQ(vless("type=http&method=get")->http->method.value, "GET");
  ProxyConfigPtr m = proxy_parse_url("vmess://" + kUuid + "@h.example:443?type=http&method=get");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->http->method.value, "get");
  ProxyConfigPtr h = vless("type=http&headers=%7B%22a%22%3A%221%22%7D&path=%2Fp&host=a.example,b.example");
  EXPECT_EQ(h->http->headers.value, R"({"a":"1"})");
  EXPECT_EQ(h->http->headers.state, proxy_field_state::set);
  EXPECT_EQ(h->http->host.value, "a.example,b.example");
  ProxyConfigPtr bad = vless("type=http&headers=abc");
  EXPECT_EQ(bad->http->headers.value, "abc");
  EXPECT_EQ(bad->http->headers.state, proxy_field_state::invalid);
  ProxyConfigPtr u = vless("type=httpupgrade&headers=&path=%2Fu");
  EXPECT_EQ(u->httpupgrade->headers.state, proxy_field_state::empty);
  EXPECT_EQ(u->httpupgrade->path.value, "/u");
  ProxyConfigPtr two = vless("type=h2&path=%2Fh&host=x.example");
  EXPECT_EQ(two->h2->path.value, "/h");
  EXPECT_EQ(two->h2->host.value, "x.example");
}

TEST_F(Transport, Xhttp) {
  struct {
    const char *query;
    const char *mode;
    int state;
  } modes[] = {{"mode=Stream_One", "stream-one", 2}, {"mode=fast", "fast", 3}, {"mode=", "", 1}, {"", "", 0}};
  for (const auto &c : modes) {
    ProxyConfigPtr r = vless(std::string("type=xhttp&") + c.query);
    ASSERT_NE(r, nullptr) << c.query;
    EXPECT_EQ(r->xhttp->mode.value, c.mode) << c.query;
    EXPECT_EQ(proxy_field_state_code(r->xhttp->mode.state), c.state) << c.query;
  }
  ProxyConfigPtr loose = vless("type=xhttp&xPaddingBytes=100-1000&noGRPCHeader=true&foo=1&path=%2Fx");
  ASSERT_NE(loose, nullptr);
  EXPECT_EQ(loose->xhttp->extra.value, R"({"xPaddingBytes":"100-1000","noGRPCHeader":true})");
  EXPECT_EQ(loose->xhttp->extra.state, proxy_field_state::set);
  ProxyConfigPtr ex = vless("type=xhttp&extra=%7B%22xmux%22%3A%7B%22maxConcurrency%22%3A%2216-32%22%7D%7D");
  EXPECT_EQ(ex->xhttp->extra.state, proxy_field_state::set);
  std::string b64 = proxy_test::b64(R"({"xPaddingBytes":"100-1000"})");
  ProxyConfigPtr wrapped = vless("type=xhttp&extra=" + b64);
  EXPECT_EQ(wrapped->xhttp->extra.value, R"({"xPaddingBytes":"100-1000"})");
  EXPECT_EQ(wrapped->xhttp->extra.state, proxy_field_state::set);
  ProxyConfigPtr invalid = vless("type=xhttp&extra=%7B%22headers%22%3A%7B%22Host%22%3A%22x%22%7D%7D");
  EXPECT_EQ(invalid->xhttp->extra.state, proxy_field_state::invalid);
  EXPECT_EQ(vless("type=xhttp&type=packet-up")->xhttp->mode.state, proxy_field_state::absent);  // VLESS reads no mode from "type"
}

TEST_F(Transport, Kcp) {
  ProxyConfigPtr r = vless("type=kcp&headerType=WECHAT-VIDEO&mtu=1350&congestion=1&seed=s1&tti=x&readBufferSize=2");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->kcp->header.value, "wechat-video");
  EXPECT_EQ(r->kcp->header.state, proxy_field_state::set);
  EXPECT_EQ(r->kcp->mtu.value, 1350);
  EXPECT_EQ(r->kcp->mtu.state, proxy_field_state::set);
  EXPECT_TRUE(r->kcp->congestion.value);
  EXPECT_EQ(r->kcp->congestion.state, proxy_field_state::set);
  EXPECT_EQ(r->kcp->tti.state, proxy_field_state::invalid);
  EXPECT_EQ(r->kcp->seed.value, "s1");
  EXPECT_EQ(r->kcp->read_buffer_size.value, 2);
  EXPECT_EQ(vless("type=kcp&headerType=foo")->kcp->header.state, proxy_field_state::invalid);
  EXPECT_EQ(vless("type=kcp&seed=a%01b")->kcp->seed.state, proxy_field_state::absent);
  ProxyConfigPtr fm = vless("type=kcp&fm=%7B%22tcp%22%3A%5B%5D%7D");
  EXPECT_EQ(fm->extra->finalmask.state, proxy_field_state::set);
  EXPECT_EQ(vless("type=kcp&fm=x")->extra->finalmask.state, proxy_field_state::invalid);
}

TEST(TransportSetters, Words) {
  ProxyConfig r;
  r.type = PROXY_TYPE_TROJAN;
  proxy_set_security(&r, std::string_view(" FALSE "));
  EXPECT_EQ(r.security.value, "none");
  r.type = PROXY_TYPE_HYSTERIA2;
  proxy_set_security(&r, std::string_view("false"));
  EXPECT_EQ(r.security.value, "false");
  proxy_set_transport(&r, std::string_view(" SplitHTTP "));
  EXPECT_EQ(r.transport.value, "xhttp");
  EXPECT_TRUE(proxy_type_word_is_http_transport(" H2 "));
  EXPECT_FALSE(proxy_type_word_is_http_transport("ws"));
  EXPECT_TRUE(xhttp_extra_key_allowed("server_max_header_bytes"));
  EXPECT_FALSE(xhttp_extra_key_allowed("mode"));
  proxy_field<bool> flag{true, proxy_field_state::absent};
  proxy_bool_state(&flag, std::string_view("maybe"), 2);
  EXPECT_EQ(flag.state, proxy_field_state::invalid);
  EXPECT_FALSE(flag.value);
}

}  // namespace
