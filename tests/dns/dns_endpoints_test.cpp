// DNS server endpoints: the type rules of the server parser (catalog servers
// by their catalog endpoint), host-and-port splitting, and spec equality.
#include "dns/dns_endpoints.h"

#include <gtest/gtest.h>

#include "dns/dns_catalog_fixture.h"

TEST(DnsEndpoints, ServerTextsByType) {
  dns_catalog_root root;
  struct row {
    const char *type, *text;
    bool ok;
    const char *host;
    int port;
    const char *path;
  } rows[] = {
      {"doh", "https://resolver.test/custom", true, "resolver.test", 443, "/custom"},
      {"doh", "resolver.test", true, "resolver.test", 443, "/dns-query"},
      {"doh", "resolver.test:8443", true, "resolver.test", 8443, "/dns-query"},
      {"h3", "https://dns.google", true, "dns.google", 443, "/dns-query"},  // the catalog endpoint
      {"dot", "tls://resolver.test/ignored", true, "resolver.test", 853, ""},
      {"dot", "one.one.one.one", true, "cloudflare-dns.com", 853, ""},  // a catalog alias
      {"doq", "quic://dns.nextdns.io/abc123", true, "abc123.dns.nextdns.io", 853, ""},
      {"udp", "1.1.1.1:5353", true, "1.1.1.1", 5353, ""},
      {"udp", "2001:db8::1", true, "2001:db8::1", 53, ""},
      {"tcp", "[2001:db8::1]:5353", true, "2001:db8::1", 5353, ""},
      {"udp", "", false, "", 53, ""},
      {"smtp", "1.1.1.1", false, "", 53, ""},
      {nullptr, "1.1.1.1", false, "", 53, ""},
  };
  for (const row &r : rows) {
    char host[DNS_ENDPOINT_HOST_SIZE], path[DNS_ENDPOINT_PATH_SIZE];
    int port = 0;
    EXPECT_EQ(dns_server_parse_endpoint(r.type, r.text, host, &port, path, 0), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_STREQ(host, r.host) << r.text;
    EXPECT_EQ(port, r.port) << r.text;
    EXPECT_STREQ(path, r.path) << r.text;
  }
  EXPECT_TRUE(dns_specs_equal("doh", "https://resolver.test/dns-query", "resolver.test:443"));
  EXPECT_FALSE(dns_specs_equal("dot", "resolver.test", "resolver.test:8853"));
}

TEST(DnsEndpoints, SplitHostPort) {
  struct row {
    const char *text;
    const char *host;
    int port;
  } rows[] = {
      {"host.test:5353", "host.test", 5353}, {"host.test:0", "host.test", 53}, {"[::1]:54", "::1", 54},
      {"[::1]", "::1", 53},                  {"::1", "::1", 53},                {":53", ":53", 53},
      {"a/b:5", "a/b:5", 53},
  };
  for (const row &r : rows) {
    char host[DNS_ENDPOINT_HOST_SIZE] = "untouched";
    EXPECT_EQ(dns_split_host_port(r.text, host, 53), r.port) << r.text;
    EXPECT_STREQ(host, r.host) << r.text;
  }
  char host[DNS_ENDPOINT_HOST_SIZE] = "untouched";
  EXPECT_EQ(dns_split_host_port(nullptr, host, 7), 7);
  EXPECT_STREQ(host, "untouched");
}
