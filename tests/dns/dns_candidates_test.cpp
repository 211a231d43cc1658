// DNS candidates with the shipped catalogs: built-in rows, normalisation and
// de-duplication, tags, catalog order, bootstrap expansion, the catalog
// candidates and the user lists with their refusals.
#include "dns/dns_candidates.h"

#include <gtest/gtest.h>

#include <string>

#include "dns/dns_catalog_fixture.h"

namespace {

std::string listing(const std::vector<dns_candidate> &list) {
  std::string out;
  for (const dns_candidate &c : list) out += std::string(out.empty() ? "" : " ") + c.type + ":" + c.server;
  return out;
}

std::vector<dns_candidate> builtin(uint32_t role, const char *protocol) {
  std::vector<dns_candidate> out;
  for (size_t i = 0; i < dns_builtin_server_count(protocol); ++i)
    dns_candidate_add(out, DNS_CANDIDATE_ARRAY_MAX, role, protocol, dns_builtin_server_at(protocol, i));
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

  std::vector<dns_candidate> doh = builtin(0, "doh");
  EXPECT_EQ(listing(doh), "doh:dns.google doh:cloudflare-dns.com doh:dns.quad9.net");
  EXPECT_EQ(doh[0].probe_port, 11000u);
  EXPECT_EQ(doh[2].probe_port, 11002u);

  // The plain list for tcp: the tcp row, then the udp row.
  std::vector<dns_candidate> plain = builtin(0, "tcp");
  for (size_t i = 0; i < 3; ++i) dns_candidate_add(plain, DNS_CANDIDATE_ARRAY_MAX, 0, "udp", dns_builtin_server_at("udp", i));
  EXPECT_EQ(listing(plain), "tcp:8.8.8.8 tcp:1.1.1.1 tcp:9.9.9.9 udp:8.8.8.8 udp:1.1.1.1 udp:9.9.9.9");

  // Built-in bootstrap addresses expanded across protocols.
  std::vector<dns_candidate> addresses = builtin(1, "udp"), expanded;
  dns_candidate_add(addresses, DNS_CANDIDATE_ARRAY_MAX, 1, "udp", "77.88.8.8");
  ASSERT_GE(dns_candidates_expand_bootstrap("udp", addresses, expanded, 80), 8u);
  EXPECT_EQ(listing({expanded.begin(), expanded.begin() + 5}),
            "udp:8.8.8.8 udp:1.1.1.1 udp:9.9.9.9 udp:77.88.8.8 tcp:8.8.8.8");
  EXPECT_EQ(expanded[0].probe_port, 11200u);

  std::vector<dns_candidate> two, out;
  dns_candidate_add(two, 4, 1, "udp", "1.1.1.1");
  dns_candidate_add(two, 4, 1, "udp", "8.8.8.8");
  dns_candidates_expand_bootstrap("udp", two, out, 4);
  EXPECT_EQ(listing(out), "udp:1.1.1.1 udp:8.8.8.8 tcp:1.1.1.1 tcp:8.8.8.8");
  dns_candidates_expand_bootstrap("tcp", two, out, 4);
  EXPECT_EQ(listing(out), "tcp:1.1.1.1 tcp:8.8.8.8 udp:1.1.1.1 udp:8.8.8.8");

  // Catalog order: catalog entries by label (AdGuard, Google), then the rest.
  std::vector<dns_candidate> user;
  for (const char *s : {"resolver.unknown.test", "dns.google", "dns.adguard-dns.com"})
    dns_candidate_add(user, 40, 0, "doh", s);
  std::vector<dns_candidate> ordered;
  EXPECT_EQ(dns_candidates_order_by_catalog(user, 0, "doh", ordered, 3), 0u);
  EXPECT_EQ(listing(ordered), "doh:dns.adguard-dns.com doh:dns.google doh:resolver.unknown.test");
  ordered.clear();
  EXPECT_EQ(dns_candidates_order_by_catalog(user, 0, "doh", ordered, 2), 1u);
  EXPECT_EQ(ordered.size(), 2u);

  // The same server written twice: one candidate, 1 both times; a catalog
  // spelling normalises to the catalog's value.
  std::vector<dns_candidate> dup;
  EXPECT_EQ(dns_candidate_add(dup, 4, 0, "doh", "dns.google"), 1);
  EXPECT_EQ(dns_candidate_add(dup, 4, 0, "doh", "https://dns.google/dns-query"), 1);
  EXPECT_EQ(dns_candidate_add(dup, 4, 0, "dot", "one.one.one.one"), 1);
  EXPECT_EQ(listing(dup), "doh:dns.google dot:cloudflare-dns.com");
  EXPECT_EQ(dns_candidate_add(dup, 4, 0, "doh", "bad_host"), 0);
  EXPECT_EQ(dns_candidate_add(dup, 4, 0, "doh", "bad host"), 0);

  std::vector<dns_candidate> catalog;
  ASSERT_EQ(dns_catalog_candidates(0, catalog), 0);
  EXPECT_EQ(std::string(catalog[0].type), "doh");
  EXPECT_EQ(std::string(catalog[0].server), "dns.adguard-dns.com");
  ASSERT_EQ(dns_catalog_candidates(1, catalog), 0);
  for (const dns_candidate &c : catalog) EXPECT_EQ(c.role, 1u);
}

TEST(DnsCandidates, Tags) {
  dns_catalog_root root;
  char a[DNS_CANDIDATE_TAG_SIZE], b[DNS_CANDIDATE_TAG_SIZE];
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
  std::vector<dns_candidate> out;
  ASSERT_EQ(dns_candidates_read_source(DNS_SOURCE_MAIN_RECOVERY, "dot", out, 160), 4u);
  EXPECT_EQ(listing(out), "dot:dns.google doh:dns.quad9.net doh:a.example.test doh:z.example.test");
  EXPECT_EQ(logged_count("[dns_candidates] Ignoring invalid DNS Recovery candidate doh/bad_entry"), 1);
}
