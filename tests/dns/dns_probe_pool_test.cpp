// The probe pool: all test hosts at once, the first answered host in list
// order wins (not the fastest), and listener probes through the installed
// query.
#include "dns/dns_probe_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/worker_thread.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_client.h"
#include "http_test_env.h"

namespace {

struct counters {
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  bool answer = true;
};

int scripted(const char *host, int, char *out, size_t size, void *user) {
  auto *c = static_cast<counters *>(user);
  c->runs++;
  int now = ++c->running;
  if (now > 1) c->overlap++;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  --c->running;
  if (!c->answer || strcmp(host, "www.google.com") == 0) return -1;
  snprintf(out, size, "%s", strcmp(host, "www.cloudflare.com") == 0 ? "203.0.113.1" : "203.0.113.2");
  return 0;
}

TEST(DnsProbePool, FirstAnsweredHostInListOrderWins) {
  std::vector<std::string> hosts;
  ASSERT_EQ(dns_probe_host_list_parse(nullptr, hosts, nullptr), 3u);
  counters c;
  char answer[64], host[128];
  ASSERT_EQ(dns_probe_pool_run(hosts, scripted, &c, answer, sizeof answer, host, sizeof host), 0);
  EXPECT_EQ(c.runs.load(), 3);
  EXPECT_GE(c.overlap.load(), 1);
  EXPECT_STREQ(answer, "203.0.113.1");
  EXPECT_STREQ(host, "www.cloudflare.com");

  // A host whose thread the system refuses is asked on the calling thread.
  counters refused;
  worker_thread_fail_next_create_for_tests(EAGAIN);
  ASSERT_EQ(dns_probe_pool_run(hosts, scripted, &refused, answer, sizeof answer, host, sizeof host), 0);
  EXPECT_EQ(refused.runs.load(), 3);
  EXPECT_STREQ(answer, "203.0.113.1");

  counters none;
  none.answer = false;
  EXPECT_EQ(dns_probe_pool_run(hosts, scripted, &none, answer, sizeof answer, host, sizeof host), -1);
  EXPECT_EQ(none.runs.load(), 3);
  EXPECT_STREQ(answer, "");
  EXPECT_STREQ(host, "");
  EXPECT_EQ(dns_probe_pool_run({}, scripted, &c, answer, sizeof answer, nullptr, 0), -1);
}

int udp_query(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  EXPECT_STREQ(target->transport, "udp");
  return dns_udp_query(host, target->server, target->port, qtype, out, size, 2000);
}

TEST(DnsProbePool, ListenerProbeUsesTheInstalledQuery) {
  dns_catalog_root root;
  root.write_package("config settings 'settings'\n\toption health_dns_test_host 'gone.test probe-a.test'\n");
  http_test::peer responder =
      http_test::peer::start({"dnsx", "--transport", "udp", "--map", "probe-a.test=192.0.2.9"});
  ASSERT_TRUE(responder.ok());
  char answer[64], host[128];
  dns_probe_set_query_hook(nullptr);
  EXPECT_EQ(dns_probe_via_listener("127.0.0.1", responder.port(), answer, sizeof answer, host, sizeof host), -1);
  dns_probe_set_query_hook(udp_query);
  ASSERT_EQ(dns_probe_via_listener("127.0.0.1", responder.port(), answer, sizeof answer, host, sizeof host), 0);
  EXPECT_STREQ(answer, "192.0.2.9");
  EXPECT_STREQ(host, "probe-a.test");
  EXPECT_EQ(responder.count("name", "gone.test"), 1);
  dns_probe_set_query_hook(nullptr);
}

}  // namespace
