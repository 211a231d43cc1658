// Endpoint inventory and the endpoint sets: entries merged by canonical
// text, the exclusion list, the sets the generator fills, and refreshes of
// the live sets in the test's own network namespace.
#include "config/apply_build.h"
#include "firewall/endpoint_inventory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <sstream>

#include "core/environment.h"
#include "cpu_cost.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_setup.h"
#include "log_capture.h"
#include "platform/work_count.h"
#include "proxy/proxy_config.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

// The batch lines that add elements to one set.
std::vector<std::string> element_lines(const std::string &text, const std::string &set) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("add element inet kestrelix " + set + " {", 0) == 0) out.push_back(line);
  return out;
}

TEST(endpoint_inventory, ExclusionListMatching) {
  struct row {
    const char *list, *candidate;
    bool match;
  } rows[] = {
      {nullptr, "a.example", false},
      {"", "a.example", false},
      {"b.example, a.example", "a.example", true},
      {"A.EXAMPLE.", "a.example", true},
      {"a.example:8443", "a.example", true},
      {"[2001:db8::1]:443", "2001:db8::1", true},
      {"[2001:db8::1]x", "2001:db8::1", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"example", "a.example", false},
  };
  for (const auto &r : rows) EXPECT_EQ(csv_list_contains(r.list, r.candidate), r.match) << (r.list ? r.list : "(none)") << " " << r.candidate;
}

// A resolver answer gives the entry its first address of each family;
// later ones of a family never replace it.
TEST(endpoint_inventory, PicksTheFirstAddressOfEachFamily) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::10", &v6.sin6_addr);
  sockaddr_in first{}, second{};
  first.sin_family = second.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.10", &first.sin_addr);
  inet_pton(AF_INET, "192.0.2.20", &second.sin_addr);
  addrinfo nodes[3]{};
  nodes[0].ai_family = AF_INET6;
  nodes[0].ai_addr = reinterpret_cast<sockaddr *>(&v6);
  nodes[1].ai_family = AF_INET;
  nodes[1].ai_addr = reinterpret_cast<sockaddr *>(&first);
  nodes[2].ai_family = AF_INET;
  nodes[2].ai_addr = reinterpret_cast<sockaddr *>(&second);
  nodes[0].ai_next = &nodes[1];
  nodes[1].ai_next = &nodes[2];
  endpoint_inventory_entry e;
  ASSERT_EQ(endpoint_inventory_pick_addresses(&nodes[0], &e), 0);
  EXPECT_TRUE(e.resolved);
  EXPECT_EQ(e.ipv4, "192.0.2.10");
  EXPECT_EQ(e.ipv6, "2001:db8::10");

  endpoint_inventory_entry untouched;
  EXPECT_EQ(endpoint_inventory_pick_addresses(nullptr, &untouched), -1);
  EXPECT_EQ(endpoint_inventory_resolve_host(nullptr, &untouched), -1);
  EXPECT_EQ(endpoint_inventory_resolve_host("", &untouched), -1);
  EXPECT_EQ(endpoint_inventory_resolve_host("localhost", nullptr), -1);
  EXPECT_FALSE(untouched.resolved);
  endpoint_inventory_entry literal;
  ASSERT_EQ(endpoint_inventory_resolve_host("198.51.100.7", &literal), 0);
  EXPECT_EQ(literal.ipv4, "198.51.100.7");
  EXPECT_FALSE(literal.has_ipv6);
}

TEST(endpoint_inventory, EntriesMergeByCanonicalText) {
  endpoint_inventory inv;
  ASSERT_EQ(endpoint_inventory_add(&inv, " VPN.Example ", "first", ENDPOINT_BYPASS), 0);
  ASSERT_EQ(endpoint_inventory_add(&inv, "vpn.example", "second", ENDPOINT_WG), 0);
  ASSERT_EQ(endpoint_inventory_add(&inv, "[2001:DB8:0::1]", nullptr, ENDPOINT_TT), 0);
  EXPECT_EQ(endpoint_inventory_add(&inv, "x.example", nullptr, 0), -1);
  ASSERT_EQ(inv.entries.size(), 2u);
  EXPECT_EQ(inv.sources, 3u);
  EXPECT_EQ(inv.entries[0].endpoint, "vpn.example");
  EXPECT_EQ(inv.entries[0].section, "first");
  EXPECT_EQ(inv.entries[0].categories, unsigned(ENDPOINT_BYPASS | ENDPOINT_WG));
  EXPECT_EQ(inv.entries[1].endpoint, "2001:db8::1");
  EXPECT_TRUE(inv.entries[1].resolved);

  // Thousands of proxies on a few servers, and thousands of servers: one
  // entry each, in the order first met, for a few slots looked at per
  // endpoint, where a search of the entries per endpoint takes n * n / 2;
  // and in about the time as many proxies on a few servers take.
  constexpr int kServers = 20000;
  auto server_of = [](int i, int servers) {
    return "10.0." + std::to_string(i % servers % 200) + "." + std::to_string(i % servers / 200);
  };
  auto add_all = [&](endpoint_inventory &inv, int servers) {
    for (int i = 0; i < kServers; ++i) {
      ASSERT_EQ(endpoint_inventory_add(&inv, server_of(i, servers).c_str(), "s", i < 100 ? ENDPOINT_WG : ENDPOINT_BYPASS),
                0);
      ASSERT_EQ(endpoint_inventory_add(&inv, "10.0.0.0", "s", ENDPOINT_TT), 0);
    }
  };
  endpoint_inventory many;
  const work_meter lookups(work_reader::text_lookup);
  add_all(many, kServers);
  EXPECT_LE(lookups.units(), 8u * 2 * kServers);
  auto inventory_of = [&](int servers) {
    return [&add_all, servers](cpu_clock &) {
      endpoint_inventory inv;
      add_all(inv, servers);
    };
  };
  EXPECT_LE(cpu_cost_ratio(inventory_of(kServers), inventory_of(4)), CPU_COST_RATIO_MAX);
  ASSERT_EQ(many.entries.size(), static_cast<size_t>(kServers));
  EXPECT_EQ(many.entries[0].categories, unsigned(ENDPOINT_WG | ENDPOINT_TT));
  EXPECT_EQ(many.entries[1].endpoint, "10.0.1.0");
  EXPECT_EQ(many.entries[19999].endpoint, "10.0.199.99");
  EXPECT_EQ(many.entries[19999].categories, unsigned(ENDPOINT_BYPASS));

  endpoint_snapshot pending, applied, merged;
  pending.wg = {"192.0.2.1"};
  pending.valid = pending.complete = true;
  applied.wg = {"192.0.2.1", "192.0.2.2"};
  applied.valid = true;
  ASSERT_EQ(endpoint_snapshot_merge(merged, pending, applied), 0);
  EXPECT_EQ(merged.wg, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_TRUE(merged.complete);
}

struct endpoint_fixture : ::testing::Test {
  ubus_test_tmpdir root;
  std::optional<env_fake_scope> env;
  config_record_ptr c{new config_record()};
  apply_build build;
  void SetUp() override {
    ASSERT_EQ(sh("mkdir -p '" + root.path + "/var/run' '" + root.path + "/tmp/kestrelix' '" + root.path + "/etc/config'"), 0);
    env.emplace(root.path);
    log_capture_start();
    config_nftables_reset_inventories();
    c->source_network_interfaces = arr(R"(["br-lan"])");
    c->configured_excluded_ips = arr("[]");
    c->configured_excluded_domains = arr("[]");
    c->global_exclude_mode = std::string("route");
    c->exclude_nft_endpoint = std::string("198.51.100.99");
    section_record_ptr s(new section_record());
    s->uci_name = "main";
    s->server = std::string("192.0.2.10");
    s->desync_bypass = false;
    ProxyConfigPtr naive(new ProxyConfig());
    naive->type = PROXY_TYPE_NAIVE;
    naive->server = "LocalHost";
    s->tt.tt_addresses = arr(R"(["[2001:db8::5]:443", "198.51.100.99:443", "bad:entry:x"])");
    c->sections.push_back(std::move(s));
    build = apply_build(*c);
    build.global.ipv6_effective = true;
    build.sections[0].failover_proxy_records.push_back(std::move(naive));
  }
  void TearDown() override {
    endpoint_inventory_install_bootstrap_section(nullptr);
    log_capture_stop();
    config_nftables_reset_inventories();
  }
};

TEST_F(endpoint_fixture, GeneratorFillsTheSetsAndRefreshesRetainOrShrink) {
  std::string text;
  ASSERT_EQ(config_nftables_render_batch(c.get(), build, text), 0);
  // One statement per set, each address once.
  for (auto [set, want] : {std::pair{"kx_unmarked_proxy_endpoints4", "192.0.2.10"}, std::pair{"kx_naive_endpoints4", "127.0.0.1"},
                           std::pair{"kx_tt_endpoints6", "2001:db8::5"}}) {
    std::vector<std::string> got = element_lines(text, set);
    ASSERT_EQ(got.size(), 1u) << set;
    EXPECT_NE(got[0].find(want), std::string::npos) << got[0];
  }
  EXPECT_EQ(text.find("198.51.100.99"), std::string::npos);  // excluded by the engine option
  EXPECT_TRUE(logged("Section main: invalid TrustTunnel endpoint: bad:entry:x"));

  ASSERT_TRUE(net_test::enter_private_netns());
  nft_batch_ptr b = nft_batch_begin();
  nft_batch_add(b.get(), "%s", text.c_str());
  ASSERT_EQ(nft_batch_apply(std::move(b)), 0);
  ASSERT_EQ(endpoint_snapshot_copy(endpoint_snapshot_applied(), endpoint_snapshot_pending()), 0);

  // A new server: a refresh only keeps the old one beside it, the final
  // refresh shrinks the set to the new configuration.
  endpoint_snapshot &pending = endpoint_snapshot_pending();
  pending.unmarked_proxy = {"192.0.2.11"};
  ASSERT_EQ(config_nftables_refresh_endpoint_sets(true), 0);
  std::string set = sh_out("nft list set inet kestrelix kx_unmarked_proxy_endpoints4");
  EXPECT_NE(set.find("192.0.2.10"), std::string::npos);
  EXPECT_NE(set.find("192.0.2.11"), std::string::npos);
  ASSERT_EQ(config_nftables_refresh_endpoint_sets(false), 0);
  set = sh_out("nft list set inet kestrelix kx_unmarked_proxy_endpoints4");
  EXPECT_EQ(set.find("192.0.2.10"), std::string::npos);
  EXPECT_NE(set.find("192.0.2.11"), std::string::npos);

  // A missing set fails the refresh before any set is touched.
  ASSERT_EQ(sh("nft delete set inet kestrelix kx_naive_endpoints6"), 0);
  pending.unmarked_proxy = {"192.0.2.12"};
  EXPECT_EQ(config_nftables_refresh_endpoint_sets(false), -1);
  EXPECT_TRUE(logged("Runtime endpoint set is missing: kx_naive_endpoints6"));
  EXPECT_NE(sh_out("nft list set inet kestrelix kx_unmarked_proxy_endpoints4").find("192.0.2.11"), std::string::npos);
}

// The bootstrap runtime's section: its servers join only the sets its own
// options call for (unmarked with desync bypass off), never the engine's
// bypass, the TrustTunnel or the NaiveProxy sets.
TEST_F(endpoint_fixture, BootstrapSectionJoinsOnlyTheSetsItsOptionsCallFor) {
  auto boot = std::make_shared<standalone_section>();
  boot->section.reset(new section_record());
  boot->section->uci_name = "boot";
  boot->section->server = std::string("192.0.2.77");
  boot->section->desync_bypass = false;
  ProxyConfigPtr naive(new ProxyConfig());
  naive->type = PROXY_TYPE_NAIVE;
  naive->server = "192.0.2.78";
  boot->build.failover_proxy_records.push_back(std::move(naive));
  boot->section->tt.tt_addresses = arr(R"(["192.0.2.79:443"])");
  endpoint_inventory_install_bootstrap_section([&]() -> std::shared_ptr<const standalone_section> { return boot; });
  std::string text;
  ASSERT_EQ(config_nftables_render_batch(c.get(), build, text), 0);
  std::vector<std::string> unmarked = element_lines(text, "kx_unmarked_proxy_endpoints4");
  ASSERT_EQ(unmarked.size(), 1u);
  EXPECT_NE(unmarked[0].find(" 192.0.2.77,"), std::string::npos) << unmarked[0];
  EXPECT_NE(unmarked[0].find(" 192.0.2.78 }"), std::string::npos) << unmarked[0];
  EXPECT_EQ(text.find("kx_naive_endpoints4 { 192.0.2.78 }"), std::string::npos);
  EXPECT_EQ(text.find("192.0.2.79"), std::string::npos);
  for (const auto &e : build.endpoint_inventory->entries)
    if (e.endpoint == "192.0.2.77") {
      EXPECT_EQ(e.categories, static_cast<unsigned>(ENDPOINT_UNMARKED_PROXY));
    }

  // With the desync bypass on, nothing of it needs a set.
  boot->section->desync_bypass = true;
  build.endpoint_inventory.reset();
  endpoint_snapshot_discard_pending();
  ASSERT_EQ(config_nftables_render_batch(c.get(), build, text), 0);
  EXPECT_EQ(text.find("192.0.2.77"), std::string::npos);
  EXPECT_EQ(text.find("192.0.2.78"), std::string::npos);
}

}  // namespace
