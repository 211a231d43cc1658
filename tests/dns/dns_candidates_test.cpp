// DNS candidates with the shipped catalogs: built-in rows, normalisation and
// de-duplication, tags, catalog order, bootstrap expansion, the catalog
// candidates and the user lists with their refusals.
#include "dns/dns_candidates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dns/dns_catalog_fixture.h"

namespace {

// A caller-owned candidate array with its count.
struct list {
  std::vector<dns_candidate> items = std::vector<dns_candidate>(DNS_CANDIDATE_MAX);
  size_t count = 0;
  int add(uint32_t role, const char *type, const char *server, size_t capacity = DNS_CANDIDATE_MAX) {
    return dns_candidate_add(items.data(), &count, capacity, role, type, server);
  }
  const dns_candidate &operator[](size_t i) const { return items[i]; }
};

std::string listing(const list &l, size_t limit = SIZE_MAX) {
  std::string out;
  for (size_t i = 0; i < l.count && i < limit; ++i)
    out += std::string(out.empty() ? "" : " ") + l[i].type + ":" + l[i].server;
  return out;
}

list builtin(uint32_t role, const char *protocol) {
  list out;
  for (size_t i = 0; i < dns_builtin_server_count(protocol); ++i) out.add(role, protocol, dns_builtin_server_at(protocol, i));
  return out;
}

}  // namespace

TEST(DnsCandidates, ExamplesWithTheShippedCatalogs) {
  dns_catalog_root root;
  EXPECT_EQ(dns_builtin_server_count("udp"), 3u);
  EXPECT_EQ(dns_builtin_server_count("doq"), 1u);
  EXPECT_EQ(dns_builtin_server_count("smtp"), 0u);
  EXPECT_STREQ(dns_builtin_server_at("doq", 0), "dns.quad9.net");
  EXPECT_EQ(dns_builtin_server_at("h3", 3), nullptr);

  list doh = builtin(0, "doh");
  EXPECT_EQ(listing(doh), "doh:dns.google doh:cloudflare-dns.com doh:dns.quad9.net");
  EXPECT_EQ(doh[0].probe_port, 11000u);
  EXPECT_EQ(doh[2].probe_port, 11002u);

  // The plain list for tcp: the tcp row, then the udp row.
  list plain = builtin(0, "tcp");
  for (size_t i = 0; i < 3; ++i) plain.add(0, "udp", dns_builtin_server_at("udp", i));
  EXPECT_EQ(listing(plain), "tcp:8.8.8.8 tcp:1.1.1.1 tcp:9.9.9.9 udp:8.8.8.8 udp:1.1.1.1 udp:9.9.9.9");

  // Built-in bootstrap addresses expanded across protocols.
  list expanded;
  expanded.count = dns_recovery_bootstrap_candidates(expanded.items.data());
  ASSERT_GE(expanded.count, 8u);
  EXPECT_EQ(listing(expanded, 5), "udp:8.8.8.8 udp:1.1.1.1 udp:9.9.9.9 udp:77.88.8.8 tcp:8.8.8.8");
  EXPECT_EQ(expanded[0].probe_port, 11200u);

  list two, out;
  two.add(1, "udp", "1.1.1.1");
  two.add(1, "udp", "8.8.8.8");
  out.count = dns_candidates_expand_bootstrap("udp", two.items.data(), two.count, out.items.data(), 4);
  EXPECT_EQ(listing(out), "udp:1.1.1.1 udp:8.8.8.8 tcp:1.1.1.1 tcp:8.8.8.8");
  out.count = dns_candidates_expand_bootstrap("tcp", two.items.data(), two.count, out.items.data(), 4);
  EXPECT_EQ(listing(out), "tcp:1.1.1.1 tcp:8.8.8.8 udp:1.1.1.1 udp:8.8.8.8");

  // Catalog order: catalog entries by label (AdGuard, Google), then the rest.
  list user;
  for (const char *s : {"resolver.unknown.test", "dns.google", "dns.adguard-dns.com"}) user.add(0, "doh", s);
  list ordered;
  EXPECT_EQ(dns_candidates_order_by_catalog(user.items.data(), user.count, 0, "doh", ordered.items.data(),
                                            &ordered.count, 3),
            0u);
  EXPECT_EQ(listing(ordered), "doh:dns.adguard-dns.com doh:dns.google doh:resolver.unknown.test");
  list capped;
  EXPECT_EQ(dns_candidates_order_by_catalog(user.items.data(), user.count, 0, "doh", capped.items.data(),
                                            &capped.count, 2),
            1u);
  EXPECT_EQ(capped.count, 2u);

  // The same server written twice: one candidate, 1 both times; a catalog
  // spelling normalises to the catalog's value.
  list dup;
  EXPECT_EQ(dup.add(0, "doh", "dns.google", 4), 1);
  EXPECT_EQ(dup.add(0, "doh", "https://dns.google/dns-query", 4), 1);
  EXPECT_EQ(dup.add(0, "dot", "one.one.one.one", 4), 1);
  EXPECT_EQ(listing(dup), "doh:dns.google dot:cloudflare-dns.com");
  EXPECT_EQ(dup.add(0, "doh", "bad_host", 4), 0);
  EXPECT_EQ(dup.add(0, "doh", "bad host", 4), 0);

  list catalog;
  ASSERT_EQ(dns_catalog_candidates(0, catalog.items.data(), &catalog.count), 0);
  EXPECT_EQ(std::string(catalog[0].type), "doh");
  EXPECT_EQ(std::string(catalog[0].server), "dns.adguard-dns.com");
  ASSERT_EQ(dns_catalog_candidates(1, catalog.items.data(), &catalog.count), 0);
  ASSERT_GT(catalog.count, 0u);
  for (size_t i = 0; i < catalog.count; ++i) EXPECT_EQ(catalog[i].role, 1u);
}

TEST(DnsCandidates, Tags) {
  dns_catalog_root root;
  char a[sizeof(dns_candidate::tag)], b[sizeof(dns_candidate::tag)];
  ASSERT_EQ(dns_candidate_main_tag("doh", "dns.google", a), 1);
  ASSERT_EQ(dns_candidate_main_tag("dot", "dns.google", b), 1);
  EXPECT_STRNE(a, b);
  EXPECT_NE(std::string(a).find("dns-google"), std::string::npos) << a;
  ASSERT_EQ(dns_candidate_main_tag("h3", "dns.google", a), 1);
  EXPECT_EQ(std::string(a).rfind("dns-recovery-main-h3-", 0), 0u) << a;
  // Two spellings of one catalog server share their tags.
  ASSERT_EQ(dns_candidate_main_tag("doh", "https://dns.google/dns-query", b), 1);
  ASSERT_EQ(dns_candidate_main_tag("doh", "dns.google", a), 1);
  EXPECT_STREQ(a, b);

  ASSERT_EQ(dns_candidate_bootstrap_tag("udp", "1.1.1.1:5353", a), 1);
  ASSERT_EQ(dns_candidate_bootstrap_tag("tcp", "1.1.1.1:5353", b), 1);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(std::string(a).rfind("dns-recovery-bootstrap-1-1-1-1-", 0), 0u) << a;
  EXPECT_EQ(std::string(b).rfind("dns-recovery-bootstrap-1-1-1-1-", 0), 0u) << b;
  ASSERT_EQ(dns_candidate_bootstrap_tag("h3", "1.1.1.1", a), 1);
  ASSERT_EQ(dns_candidate_bootstrap_tag("udp", "1.1.1.1", b), 1);
  EXPECT_STRNE(a, b);
}

TEST(DnsCandidates, UserListsSkipRefusedEntriesAndKeepCatalogOrder) {
  dns_catalog_root root;
  root.write_package(
      "config settings 'settings'\n"
      "\toption dns_recovery_main_candidates_enabled '1'\n"
      "\tlist dns_recovery_main_dot_servers 'dns.google'\n"
      "\tlist dns_recovery_main_doh_servers 'z.example.test'\n"
      "\tlist dns_recovery_main_doh_servers 'bad_entry'\n"
      "\tlist dns_recovery_main_doh_servers 'https://dns.quad9.net/dns-query'\n"
      "\tlist dns_recovery_main_doh_servers 'dns.quad9.net'\n"
      "\tlist dns_recovery_main_doh_servers 'a.example.test'\n");
  EXPECT_TRUE(dns_candidate_source_enabled(DNS_SOURCE_MAIN_RECOVERY));
  EXPECT_FALSE(dns_candidate_source_enabled(DNS_SOURCE_RUNTIME_FALLBACK));
  list out;
  out.count = dns_candidates_read_source(DNS_SOURCE_MAIN_RECOVERY, "dot", out.items.data(), 160);
  ASSERT_EQ(out.count, 4u);
  EXPECT_EQ(listing(out), "dot:dns.google doh:dns.quad9.net doh:a.example.test doh:z.example.test");
  EXPECT_EQ(logged_count("[dns_candidates] Ignoring invalid DNS Recovery candidate doh/bad_entry"), 1);
}
