// vmess:// links: the JSON shape (Base64, plain, URL-safe, unpadded) and the
// URL shape, per-transport JSON settings, and the fall-back between shapes.
#include "proxy/link_parser.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

#include <functional>

using proxy_test::b64;
using proxy_test::captured;
using proxy_test::LogCapture;

namespace {

const std::string kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

class Vmess : public LogCapture {
 protected:
  static ProxyConfigPtr json(const std::string &body) { return proxy_parse_url("vmess://" + b64(body)); }
  static std::string base(const std::string &extra) {
    return R"({"v":"2","ps":"n","add":"h.example","port":"443","id":")" + kId + R"(","aid":"0")" + extra + "}";
  }
};

TEST_F(Vmess, ClassicBase64WsTls) {
  std::string body = base(R"(,"net":"ws","path":"/p","host":"c.example","tls":"tls","scy":"auto")");
  for (const std::string &link : {"vmess://" + b64(body), "vmess://" + body, "vmess://" + b64(body, true, false),
                                   "vmess://" + b64(body).insert(10, "\n ").append("\n")}) {
    ProxyConfigPtr r = proxy_parse_url(link);
    ASSERT_NE(r, nullptr) << link << ": " << proxy_parser_last_error();
    EXPECT_EQ(r->name, "n");
    EXPECT_EQ(r->server, "h.example");
    EXPECT_EQ(r->port, 443);
    EXPECT_EQ(r->uuid, kId);
    EXPECT_EQ(r->transport.value, "ws");
    EXPECT_EQ(r->ws->path.value, "/p");
    EXPECT_EQ(r->ws->host.value, "c.example");
    EXPECT_EQ(r->security.value, "tls");
    EXPECT_EQ(r->sni, "h.example");
    EXPECT_EQ(r->cipher.value, "auto");
    EXPECT_EQ(r->cipher.state, proxy_field_state::set);
  }
}

TEST_F(Vmess, JsonVariants) {
  struct {
    std::string extra;
    std::function<void(const ProxyConfig &)> check;
  } cases[] = {
      {R"(,"tls":true)", [](const ProxyConfig &r) { EXPECT_EQ(r.security.value, "tls"); }},
      {R"(,"tls":false)", [](const ProxyConfig &r) { EXPECT_EQ(r.security.value, "none"); }},
      {R"(,"security":"aes-128-gcm")",
       [](const ProxyConfig &r) {
         EXPECT_EQ(r.cipher.value, "aes-128-gcm");
         EXPECT_EQ(r.security.state, proxy_field_state::absent);
       }},
      {R"(,"security":"TLS")", [](const ProxyConfig &r) { EXPECT_EQ(r.cipher.value, "tls"); }},
      {R"(,"net":"tcp","type":"http")", [](const ProxyConfig &r) { EXPECT_EQ(r.transport.value, "http"); }},
      {R"(,"net":"tcp","type":"none")", [](const ProxyConfig &r) { EXPECT_EQ(r.transport.value, "tcp"); }},
      {R"(,"net":"grpc","path":"svc")", [](const ProxyConfig &r) { EXPECT_EQ(r.grpc->service_name.value, "svc"); }},
      {R"(,"net":"grpc","multiMode":true)", [](const ProxyConfig &r) { EXPECT_EQ(r.grpc->mode.value, "multi"); }},
      {R"(,"net":"kcp","type":"wechat-video","path":"seedval")",
       [](const ProxyConfig &r) {
         EXPECT_EQ(r.kcp->header.value, "wechat-video");
         EXPECT_EQ(r.kcp->seed.value, "seedval");
       }},
      {R"(,"net":"ws","headers":{"Host":"c.example"})",
       [](const ProxyConfig &r) {
         EXPECT_EQ(r.ws->host.value, "c.example");
         EXPECT_EQ(r.ws->headers.value, R"({"Host":"c.example"})");
       }},
      {R"(,"xudp":true)", [](const ProxyConfig &r) { EXPECT_EQ(r.extra->packet_encoding.value, "xudp"); }},
      {R"(,"xudp":true,"packet_encoding":"packetaddr")",
       [](const ProxyConfig &r) { EXPECT_EQ(r.extra->packet_encoding.value, "packetaddr"); }},
      {R"(,"alpn":["h2","http/1.1"])", [](const ProxyConfig &r) { EXPECT_EQ(r.tls->alpn, "h2,http/1.1"); }},
      {R"(,"net":"http","host":["a.example","b.example"],"method":"get")",
       [](const ProxyConfig &r) {
         EXPECT_EQ(r.http->host.value, "a.example,b.example");
         EXPECT_EQ(r.http->method.value, "get");  // VMess keeps the method as given
       }},
      {R"(,"net":"xhttp","mode":"Packet_Up","xPaddingBytes":"100-1000")",
       [](const ProxyConfig &r) {
         EXPECT_EQ(r.xhttp->mode.value, "packet-up");
         EXPECT_EQ(r.xhttp->extra.value, R"({"xPaddingBytes":"100-1000"})");
         EXPECT_EQ(r.xhttp->extra.state, proxy_field_state::set);
       }},
      {R"(,"net":"xhttp","type":"stream-one")", [](const ProxyConfig &r) { EXPECT_EQ(r.xhttp->mode.value, "stream-one"); }},
      {R"(,"port":443)", [](const ProxyConfig &r) { EXPECT_EQ(r.port, 443); }},
      {R"(,"scy":"NULL")",
       [](const ProxyConfig &r) {
         EXPECT_EQ(r.cipher.value, "none");
         EXPECT_EQ(r.cipher.state, proxy_field_state::set);
       }},
      {R"(,"scy":"aes-256-gcm")", [](const ProxyConfig &r) { EXPECT_EQ(r.cipher.state, proxy_field_state::invalid); }},
  };
  for (const auto &c : cases) {
    ProxyConfigPtr r = json(base(c.extra));
    ASSERT_NE(r, nullptr) << c.extra << ": " << proxy_parser_last_error();
    c.check(*r);
  }
}

TEST_F(Vmess, JsonShapeFailuresFallToUrlShape) {
  for (const std::string &extra : {std::string(R"(,"port":"44x")"), std::string(R"(,"net":"ws","headers":5)"),
                                   std::string(R"(,"port":70000)"), std::string(R"(,"port":0)")}) {
    std::string body = R"({"add":"h.example","id":")" + kId + "\"" + extra + "}";
    EXPECT_EQ(json(body), nullptr) << extra;
    std::string err = proxy_parser_last_error();
    EXPECT_TRUE(err == "VMess: failed to parse URL or typed JSON surface" ||
                err == "VMess: failed to parse ws transport JSON surface")
        << err;
  }
  EXPECT_EQ(json(R"({"add":"h.example","id":")" + kId + R"(","port":443,"net":"ws","headers":5})"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "VMess: failed to parse ws transport JSON surface");
}

TEST_F(Vmess, UrlShape) {
  ProxyConfigPtr r =
      proxy_parse_url("vmess://" + kId + "@h.example:443?net=ws&path=%2Fp&encryption=auto&aid=0&security=tls#n");
  ASSERT_NE(r, nullptr) << proxy_parser_last_error();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->cipher.value, "auto");
  EXPECT_EQ(r->alter_id, 0);
  EXPECT_EQ(r->transport.value, "ws");
  EXPECT_EQ(r->ws->path.value, "/p");
  EXPECT_EQ(r->security.value, "tls");

  ProxyConfigPtr x = proxy_parse_url("vmess://" + kId + "@h.example:443?net=xhttp&type=packet-up");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->xhttp->mode.value, "packet-up");
  ProxyConfigPtr h = proxy_parse_url("vmess://" + kId + "@h.example:443?type=http&method=get");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->transport.value, "http");
  EXPECT_EQ(h->http->method.value, "get");

  EXPECT_EQ(proxy_parse_url("vmess://" + kId + "@h.example:443?aid=x"), nullptr);
  EXPECT_EQ(proxy_parse_url("vmess://@h.example:443"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "VMess: failed to parse URL or typed JSON surface");
}

TEST_F(Vmess, HostileBodies) {
  for (const std::string &body : {std::string("{"), std::string("{}"), std::string(R"({"add":1})"),
                                   std::string(R"([1,2])"), std::string("=AAA"), b64(std::string("\0{}", 3)),
                                   std::string(100, '{'), b64(std::string(5000, '['))}) {
    EXPECT_EQ(proxy_parse_url("vmess://" + body), nullptr);
  }
}

}  // namespace
