#include "dns/dnsmasq_servers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dnsmasq_router.h"

namespace {

using namespace dnsmasq_router;

class DnsmasqServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter()) GTEST_SKIP() << "needs root in the router sandbox";
  }
};

TEST_F(DnsmasqServers, SplitAndSetKeepDomainScopedEntriesFirstAndLoseNothing) {
  std::string dhcp = "\nconfig dnsmasq\n\tlist server '1.1.1.1'\n\tlist server '/lan.test/192.168.1.1'\n"
                     "\tlist server ' \t9.9.9.9'\n";
  // Far more than any fixed buffer would hold.
  for (int i = 0; i < 300; ++i) dhcp += "\tlist server '/d" + std::to_string(i) + ".example.test/10.0.0.1'\n";
  ASSERT_TRUE(write_package("dhcp", dhcp));
  const dns_server_split split = dns_dnsmasq_split_servers();
  EXPECT_EQ(dns_join_lines(split.global), "1.1.1.1\n9.9.9.9");
  EXPECT_EQ(split.scoped.size(), 301u);
  EXPECT_EQ(dns_dnsmasq_points_to_runtime(), 0);

  ASSERT_EQ(dns_dnsmasq_set_global_servers("127.0.0.42"), 0);
  const dns_server_split after = dns_dnsmasq_split_servers();
  EXPECT_EQ(after.scoped, split.scoped);
  EXPECT_EQ(dns_join_lines(after.global), "127.0.0.42");
  EXPECT_EQ(dns_dnsmasq_points_to_runtime(), 1);
  ASSERT_EQ(dns_dnsmasq_set_global_servers("127.0.0.42\n8.8.8.8"), 0);
  EXPECT_EQ(dns_dnsmasq_points_to_runtime(), 0);

  // The list stays where the owner had it among the section's options.
  ASSERT_TRUE(write_package("dhcp", "\nconfig dnsmasq\n\tlist server '1.1.1.1'\n\toption port '53'\n"));
  ASSERT_EQ(dns_dnsmasq_set_global_servers("127.0.0.42"), 0);
  ASSERT_EQ(kx_uci_commit("dhcp"), 0);
  EXPECT_EQ(uci_export("dhcp"), "package dhcp\n\nconfig dnsmasq\n\tlist server '127.0.0.42'\n\toption port '53'\n\n");

  ASSERT_TRUE(write_package("dhcp", "\nconfig dnsmasq\n\toption cachesize '5'\n"));
  EXPECT_TRUE(dns_dnsmasq_split_servers().global.empty());
}

// The owner's order comes back from the recorded places of the global
// servers, also when domain-scoped entries were added or removed meanwhile.
TEST(DnsServerList, GlobalServersGoBackToTheirRecordedPlaces) {
  using list = std::vector<std::string>;
  struct row {
    const char *name;
    list scoped, globals;
    std::vector<size_t> scoped_before;
    list expected;
  };
  const row rows[] = {
      {"no record: domain-scoped first", {"/a/1.1.1.1", "/b/1.1.1.1"}, {"9.9.9.9"}, {}, {"/a/1.1.1.1", "/b/1.1.1.1", "9.9.9.9"}},
      {"global first", {"/corp.example/127.0.0.78"}, {"127.0.0.77"}, {0}, {"127.0.0.77", "/corp.example/127.0.0.78"}},
      {"interleaved", {"/a/1.1.1.1", "/b/1.1.1.1"}, {"9.9.9.9", "8.8.8.8", "1.1.1.1"}, {0, 1, 2},
       {"9.9.9.9", "/a/1.1.1.1", "8.8.8.8", "/b/1.1.1.1", "1.1.1.1"}},
      {"a domain-scoped entry removed meanwhile", {"/a/1.1.1.1"}, {"9.9.9.9", "8.8.8.8"}, {0, 2},
       {"9.9.9.9", "/a/1.1.1.1", "8.8.8.8"}},
      {"a record that does not fit the servers", {"/a/1.1.1.1"}, {"9.9.9.9", "8.8.8.8"}, {0}, {"/a/1.1.1.1", "9.9.9.9", "8.8.8.8"}},
      {"no global servers", {"/a/1.1.1.1"}, {}, {}, {"/a/1.1.1.1"}},
      {"nothing", {}, {}, {}, {}},
  };
  for (const row &r : rows) EXPECT_EQ(dns_server_list_interleave(r.scoped, r.globals, r.scoped_before), r.expected) << r.name;
}

TEST(DnsServerEntry, WhatARestoreAccepts) {
  struct row {
    const char *entry;
    int valid;
  };
  const row rows[] = {
      {"1.1.1.1", 1},         {"127.0.0.77#5353", 1},    {"2001:db8::53", 1},        {"fe80::1%lo", 1},
      {"127.0.0.77@lo", 1},   {"1.1.1.1@192.0.2.1#53", 1}, {"[2001:db8::1]", 0},     {"dns.example", 0},
      {"1.1.1.1#0", 0},       {"1.1.1.1#65536", 0},      {"1.1.1.1@", 0},            {"/lan/1.1.1.1", 0},
      {"1.1.1.1;reboot", 0},  {"", 0},
  };
  for (const row &r : rows) EXPECT_EQ(dns_server_entry_is_valid(r.entry), r.valid) << r.entry;
}

TEST(DnsServerEntry, RuntimeListenerForms) {
  EXPECT_EQ(dns_is_runtime_listener("127.0.0.42", nullptr), 1);
  EXPECT_EQ(dns_is_runtime_listener("127.0.0.42", ""), 1);
  EXPECT_EQ(dns_is_runtime_listener("127.0.0.42", "53"), 1);
  EXPECT_EQ(dns_is_runtime_listener("127.0.0.42", "5353"), 0);
  EXPECT_EQ(dns_is_runtime_listener("127.0.0.43", "53"), 0);
  std::string text = "127.0.0.42#53";
  EXPECT_EQ(dns_replace_runtime_server(text), 1);
  EXPECT_EQ(text, "77.88.8.8");
  text = "127.0.0.42\n1.1.1.1";
  EXPECT_EQ(dns_replace_runtime_server(text), 0);
}

}  // namespace
