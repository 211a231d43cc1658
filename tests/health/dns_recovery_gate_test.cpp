// The recovery gate in a network of its own (loopback only, so the direct
// probe's public targets are unreachable): only a configured health target
// that accepts a connection shows connectivity; otherwise a bootstrap or
// dns-main recovery waits, and a dnsmasq one never does.
#include "health/dns_recovery_gate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "dns/dns_catalog_fixture.h"
#include "http_test_env.h"
#include "platform/unique_fd.h"
#include "tests/health/namespace_listener.h"

namespace {

TEST(DnsRecoveryGate, OnlyShownConnectivityLetsARecoveryGoAhead) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network namespace";
  dns_catalog_root root;
  root.write_package("config settings 'settings'\n\toption health_ping_ip '127.0.0.1'\n");
  health_install_bootstrap_proxy(nullptr);

  // A dnsmasq recovery needs no outside world.
  EXPECT_EQ(health_dns_recovery_should_defer(4, "DNS startup recovery"), 0);
  EXPECT_FALSE(logged("deferred"));

  // Nothing answers anywhere: every probe ran and found nothing.
  EXPECT_EQ(health_dns_recovery_should_defer(2, "Post-cutover DNS recovery"), 1);
  EXPECT_TRUE(logged("Post-cutover DNS recovery deferred: direct control, bootstrap, and health target TCP "
                     "connectivity is unavailable; keeping the current DNS state"));

  // The health target accepts: connectivity is shown.
  unique_fd target = listen_on("127.0.0.1", 443);
  ASSERT_TRUE(target);
  EXPECT_EQ(health_dns_recovery_should_defer(1, "DNS startup recovery"), 0);

  // Without a target nothing could be shown either way.
  root.write_package("config settings 'settings'\n\toption health_ping_ip ' '\n");
  EXPECT_EQ(health_dns_recovery_should_defer(2, "DNS startup recovery"), 1);
  EXPECT_TRUE(logged("connectivity is not verifiable"));
}

}  // namespace
