// The diagnostics' DNS queries: the transport the probe pool asks for, the
// process-wide time-out, and answers that do not count.
#include "cli/diagnostics.h"

#include <gtest/gtest.h>

#include "cli/dns_query_timeout.h"
#include "core/environment.h"
#include "core/uci_access.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_probe_pool.h"
#include "http_test_env.h"

namespace {

TEST(CliDiagnostics, QueryCallbackAsksOverTheGivenTransport) {
  http_test::peer udp = http_test::peer::start({"dnsx", "--transport", "udp", "--map", "probe-a.test=192.0.2.1"});
  http_test::peer tcp = http_test::peer::start({"dnsx", "--transport", "tcp", "--map", "probe-a.test=192.0.2.2"});
  http_test::peer failing =
      http_test::peer::start({"dnsx", "--transport", "tcp", "--fail", "servfail", "--map", "probe-a.test=192.0.2.3"});
  ASSERT_TRUE(udp.ok() && tcp.ok() && failing.ok());
  struct row {
    const char *transport;
    int port;
    const char *name;
    int result;
    const char *answer;
  } rows[] = {
      {"udp", udp.port(), "probe-a.test", 0, "192.0.2.1"},
      {"tcp", tcp.port(), "probe-a.test", 0, "192.0.2.2"},
      {"tcp", failing.port(), "probe-a.test", -1, ""},
      {"tcp", tcp.port(), "unknown.test", -1, ""},  // NXDOMAIN
      {"udp", udp.port(), "bad..name", -1, ""},
  };
  for (const row &r : rows) {
    dns_listener_query target{"127.0.0.1", r.transport, r.port};
    char out[64] = "stale";
    EXPECT_EQ(cli_diagnostics_dns_query_cb(r.name, 1, out, sizeof out, &target), r.result) << r.transport << r.name;
    EXPECT_STREQ(out, r.answer) << r.transport << r.name;
  }
  char out[64];
  EXPECT_EQ(cli_diagnostics_dns_query_cb("probe-a.test", 1, out, sizeof out, nullptr), -1);
}

TEST(CliDiagnostics, SilentServerCostsTheConfiguredTimeout) {
  dns_catalog_root tree;
  tree.write_package("config settings 'settings'\n\toption dns_query_timeout '1'\n");
  dns_query_timeout_load();
  EXPECT_EQ(dns_query_timeout_ms(), 1000);
  http_test::peer silent =
      http_test::peer::start({"dnsx", "--transport", "tcp", "--fail", "silent", "--map", "probe-a.test=192.0.2.1"});
  ASSERT_TRUE(silent.ok());
  char out[64];
  const int64_t start = env_monotonic_ms();
  EXPECT_EQ(cli_diagnostics_dns_query_tcp("probe-a.test", "127.0.0.1", silent.port(), 1, out, sizeof out), -1);
  EXPECT_LT(env_monotonic_ms() - start, 10000);  // bounded by the time-out, with room for a busy machine
  tree.write_package("config settings 'settings'\n\toption dns_query_timeout '99'\n");
  dns_query_timeout_load();
  EXPECT_EQ(dns_query_timeout_ms(), 2000);
}

}  // namespace
