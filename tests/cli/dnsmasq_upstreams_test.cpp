// dnsmasq's upstreams as the diagnostics classify them: the engine's
// listener with or without its port, dns-failsafe-proxy winning over it,
// domain-specific servers left out.
#include "cli/dnsmasq_upstreams.h"

#include <gtest/gtest.h>

#include <string>

#include "dns/dns_catalog_fixture.h"

namespace {

std::string dhcp_with(std::initializer_list<const char *> servers) {
  std::string text = "config dnsmasq\n\toption port '53'\n";
  for (const char *s : servers) text += std::string("\tlist server '") + s + "'\n";
  return text;
}

TEST(DnsmasqUpstreams, ClassifiesTheForwardTarget) {
  struct row {
    std::initializer_list<const char *> servers;
    const char *expected_address;
    int expected_port;
    int state;
    const char *matched;
    int count;
  } rows[] = {
      {{"127.0.0.42#53"}, "", 0, DNSMASQ_REDIRECT_SINGBOX, "127.0.0.42#53", 1},
      {{"127.0.0.42"}, "", 0, DNSMASQ_REDIRECT_SINGBOX, "127.0.0.42", 1},
      {{"127.0.0.42#5353"}, "", 0, DNSMASQ_REDIRECT_OTHER, "", 1},
      {{"/lan/192.168.1.1", "8.8.8.8"}, "", 0, DNSMASQ_REDIRECT_OTHER, "", 1},
      // The failsafe proxy wins, whatever the order.
      {{"127.0.0.42", "127.0.0.1#5053"}, "127.0.0.1", 5053, DNSMASQ_REDIRECT_EXPECTED, "127.0.0.1#5053", 2},
      {{"127.0.0.1#5053", "127.0.0.42"}, "127.0.0.1", 5053, DNSMASQ_REDIRECT_EXPECTED, "127.0.0.1#5053", 2},
      {{}, "", 0, DNSMASQ_REDIRECT_NONE, "", 0},
  };
  for (const row &r : rows) {
    dns_catalog_root tree;
    tree.write("etc/config/dhcp", dhcp_with(r.servers));
    dnsmasq_upstream_check c;
    cli_diagnostics_dnsmasq_upstreams(&c, r.expected_address, r.expected_port);
    const std::string label = dhcp_with(r.servers);
    EXPECT_TRUE(c.list_read || r.count == 0) << label;
    EXPECT_EQ(c.redirect_state, r.state) << label;
    EXPECT_EQ(c.matched_upstream, r.matched) << label;
    EXPECT_EQ(c.upstream_count, r.count) << label;
  }
}

TEST(DnsmasqUpstreams, ServerEntryMatch) {
  EXPECT_TRUE(cli_diagnostics_dnsmasq_server_matches(" 127.0.0.1#5053 ", "127.0.0.1", 5053));
  EXPECT_FALSE(cli_diagnostics_dnsmasq_server_matches("127.0.0.1#", "127.0.0.1", 53));
  EXPECT_FALSE(cli_diagnostics_dnsmasq_server_matches("127.0.0.1#53x", "127.0.0.1", 53));
  EXPECT_FALSE(cli_diagnostics_dnsmasq_server_matches("127.0.0.1", "127.0.0.1", 5053));
  EXPECT_FALSE(cli_diagnostics_dnsmasq_server_matches("127.0.0.1", "", 53));
}

}  // namespace
