// What the diagnostics share: the configured and applied marks, the TPROXY
// port the running engine listens on, the FakeIP ranges and the DNS kinds.
#include "cli/diagnostics_common.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config_record.h"
#include "dns/dns_catalog_fixture.h"

namespace {

TEST(RuntimeMarks, ConfiguredMarkParsesStrictlyAndStatusGivesTheApplied) {
  struct row {
    const char *option;  // tproxy_mark, "" for none
    const char *globals;
    uint32_t configured, applied;
    bool applied_present;
  } rows[] = {
      {"0x20000", "", 0x20000, 0x20000, false},
      {"0", "", 0x10000, 0x10000, false},
      {"abc", "", 0x10000, 0x10000, false},
      {"4294967296", "", 0x10000, 0x10000, false},
      {"65536 ", "", 0x10000, 0x10000, false},
      {"", R"("applied_tproxy_mark":0)", 0x10000, 0x10000, false},
      {"", R"("applied_tproxy_mark":131072,"applied_desync_mark":"0x20000000")", 0x10000, 0x20000, true},
  };
  for (const row &r : rows) {
    dns_catalog_root tree;
    std::string engine = "config engine 'engine'\n";
    if (*r.option) engine += std::string("\toption tproxy_mark '") + r.option + "'\n";
    tree.write_package(engine);
    if (*r.globals) tree.write("tmp/kestrelix/status.json", std::string(R"({"_globals":{)") + r.globals + "}}");
    cli_runtime_marks m;
    cli_diagnostics_runtime_marks(&m);
    EXPECT_EQ(m.configured_tproxy_mark, r.configured) << r.option << r.globals;
    EXPECT_EQ(m.applied_tproxy_mark, r.applied) << r.option << r.globals;
    EXPECT_EQ(m.applied_tproxy_mark_present, r.applied_present) << r.option << r.globals;
    EXPECT_EQ(m.configured_desync_mark, "0x40000000");
  }
}

// The TPROXY port line checks the port the running engine was given.
TEST(TproxyPort, FollowsTheRunningEngine) {
  dns_catalog_root tree;
  EXPECT_EQ(cli_diagnostics_tproxy_port(), static_cast<int>(CONFIG_TPROXY_PORT));
  std::filesystem::create_directories(tree.path("tmp/kestrelix/sing-box.d"));
  tree.write("tmp/kestrelix/sing-box.d/20-inbounds.json",
             R"({"inbounds":[{"tag":"tproxy-in","type":"tproxy","listen":"127.0.0.1","listen_port":2200}]})");
  EXPECT_EQ(cli_diagnostics_tproxy_port(), 2200);
}

TEST(DiagnosticsHelpers, RangesAndKinds) {
  EXPECT_TRUE(cli_diagnostics_ipv6_in_fakeip_range("2001:2::1"));
  EXPECT_TRUE(cli_diagnostics_ipv6_in_fakeip_range("2001:2:0:ffff::1"));
  EXPECT_FALSE(cli_diagnostics_ipv6_in_fakeip_range("2001:2:1::1"));
  EXPECT_FALSE(cli_diagnostics_ipv6_in_fakeip_range("198.18.0.1"));
  // One range for every check: 198.18.0.0/15 is 198.18.x.x and 198.19.x.x.
  EXPECT_TRUE(cli_diagnostics_ipv4_in_fakeip_range("198.18.0.1"));
  EXPECT_TRUE(cli_diagnostics_ipv4_in_fakeip_range("198.19.255.254"));
  EXPECT_FALSE(cli_diagnostics_ipv4_in_fakeip_range("198.20.0.1"));
  EXPECT_FALSE(cli_diagnostics_ipv4_in_fakeip_range("198.18.0"));
  EXPECT_EQ(cli_diagnostics_dns_kind("https"), "doh");
  EXPECT_EQ(cli_diagnostics_dns_kind("dot"), "dot");
  EXPECT_EQ(cli_diagnostics_dns_kind(""), "");
  EXPECT_EQ(cli_diagnostics_dns_kind(nullptr), "");
}

TEST(DiagnosticsHelpers, EndpointHostsAreDistinctAndBounded) {
  cli_name_list list;
  dns_catalog_root tree;
  std::string network;
  for (int i = 0; i < 40; ++i)
    network += "config interface 'wg" + std::to_string(i) + "'\n\toption endpoint_host 'h" + std::to_string(i % 35) + "'\n";
  tree.write("etc/config/network", network);
  int visited = 0;
  for (int i = 0; i < 40; ++i, ++visited)
    if (cli_diagnostics_collect_endpoint_host(("wg" + std::to_string(i)).c_str(), &list) != 0) break;
  EXPECT_EQ(list.count, CLI_NAME_LIST_MAX);
  EXPECT_EQ(visited, CLI_NAME_LIST_MAX);
  cli_name_list twice;
  cli_diagnostics_collect_endpoint_host("wg1", &twice);
  cli_diagnostics_collect_endpoint_host("wg36", &twice);  // h1 again
  EXPECT_EQ(twice.count, 1);
}

}  // namespace
