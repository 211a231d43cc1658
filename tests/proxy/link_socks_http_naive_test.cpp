// socks*://, http(s):// and naive+*:// links.
#include "proxy/link_parser.h"

#include "proxy_test_util.h"

#include <gtest/gtest.h>

using proxy_test::LogCapture;

namespace {

class SocksHttpNaive : public LogCapture {};

TEST_F(SocksHttpNaive, SocksTypesAndDefaults) {
  struct {
    const char *prefix;
    proxy_type_t type;
  } cases[] = {{"socks://", PROXY_TYPE_SOCKS}, {"socks5://", PROXY_TYPE_SOCKS5}, {"socks4a://", PROXY_TYPE_SOCKS4A},
               {"socks4://", PROXY_TYPE_SOCKS4}};
  for (const auto &c : cases) {
    ProxyConfigPtr r = proxy_parse_url(std::string(c.prefix) + "user:p%3Ass@h.example#n");
    ASSERT_NE(r, nullptr) << c.prefix;
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->port, 1080);
    EXPECT_EQ(r->username, "user");
    EXPECT_EQ(r->password, "p:ss");
  }
}

TEST_F(SocksHttpNaive, HttpSubscriptionGuard) {
  for (const char *ok : {"http://h.example:8080", "http://h.example:8080/", "http://h.example:8080/#name",
                         "https://u:p@h.example"}) {
    ProxyConfigPtr r = proxy_parse_url(ok);
    ASSERT_NE(r, nullptr) << ok << ": " << proxy_parser_last_error();
  }
  ProxyConfigPtr s = proxy_parse_url("https://h.example");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->port, 443);
  EXPECT_EQ(s->type, PROXY_TYPE_HTTPS);
  EXPECT_EQ(proxy_parse_url("http://h.example:8080/sub"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(),
               "URL has a non-trivial path - looks like a subscription, not an HTTP proxy");
  EXPECT_EQ(proxy_parse_url("http://h.example:8080?token"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(),
               "URL has a query string before path - looks like a subscription, not an HTTP proxy");
  ProxyConfigPtr q = proxy_parse_url("http://h.example:3128/?uuid=alice&password=p%20w");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->username, "alice");
  EXPECT_EQ(q->password, "p w");
}

TEST_F(SocksHttpNaive, Naive) {
  ProxyConfigPtr q = proxy_parse_url("naive+quic://u:p@h.example");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->type, PROXY_TYPE_NAIVE);
  EXPECT_EQ(q->protocol->naive_scheme, "quic");
  EXPECT_EQ(q->port, 443);
  ProxyConfigPtr h = proxy_parse_url("naive+http://h.example");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->port, 80);
  ProxyConfigPtr u = proxy_parse_url("naive+https://onlyuser@h.example:8443");
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(logged("h.example:8443: naive: username without password"));
  EXPECT_EQ(proxy_parse_url("naive+socks://h.example"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "naive: unsupported scheme 'socks' (allowed: http|https|quic)");
  EXPECT_EQ(proxy_parse_url("naive+abcdefghi://h.example"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "naive: invalid scheme length 9");
  EXPECT_EQ(proxy_parse_url("naive+https:h.example"), nullptr);
  EXPECT_STREQ(proxy_parser_last_error(), "naive: URL missing '://'");
}

TEST_F(SocksHttpNaive, HostsWithBlanksAreRefused) {
  for (const char *link : {"socks5://exa mple.com:1080", "socks5://exa%20mple.com:1080", "http://exa%20mple.com:80",
                           "naive+https://exa%20mple.com", "socks5://%ZZ@h.example:1080"}) {
    EXPECT_EQ(proxy_parse_url(link), nullptr) << link;
  }
}

}  // namespace
