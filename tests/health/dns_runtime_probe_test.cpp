// The DNS runtime probe: the two attempts with the wait between them, the
// direct confirmation of failed upstreams, the classifier, and the
// production operations against a real responder on the engine's health
// listener address.
#include "health/dns_runtime_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/daemon_state.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_client.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_runtime_record.h"
#include "health/dns_probe_ops.h"
#include "http_test_env.h"

namespace {

// Scripted operations: per level, the answers of attempt 1 and 2, and the
// confirmation's answer.
struct script {
  std::map<int, std::vector<int>> answers;
  std::map<int, int> confirm;
  int wait_result = 1;
  std::vector<std::string> calls;
  std::string hosts;
};

script *of(void *user) { return static_cast<script *>(user); }

int probe(int level, const char *hosts, char *detail, size_t size, void *user) {
  script *s = of(user);
  s->hosts = hosts;
  s->calls.push_back("probe " + std::to_string(level));
  std::vector<int> &a = s->answers[level];
  int rc = a.empty() ? 0 : a.front();
  if (!a.empty()) a.erase(a.begin());
  if (rc) snprintf(detail, size, "a.test -> 192.0.2.%d", level);
  return rc;
}

int confirm(int level, const char *, char *detail, size_t size, void *user) {
  of(user)->calls.push_back("confirm " + std::to_string(level));
  snprintf(detail, size, "b.test -> 198.51.100.%d", level);
  return of(user)->confirm.count(level) ? of(user)->confirm[level] : -1;
}

int wait(int seconds, void *user) {
  of(user)->calls.push_back("wait " + std::to_string(seconds));
  return of(user)->wait_result;
}

TEST(DnsRuntimeProbe, AttemptsRetryAndConfirmation) {
  dns_catalog_root root;
  root.write_package("config settings 'settings'\n\toption health_dns_test_host 'a.test b.test'\n");
  struct row {
    const char *name;
    int levels;
    std::map<int, std::vector<int>> answers;
    std::map<int, int> confirm;
    int wait_result;
    int result;
    dns_runtime_probe_result expect;
    std::vector<std::string> calls;
    int classified;
  } rows[] = {
      {"nothing asked", 0, {}, {}, 1, 1, {0, 0, 0, 0, 0, false}, {}, 0},
      {"all answer", 7, {{1, {1}}, {2, {1}}, {4, {1}}}, {}, 1, 1, {7, 0, 0, 0, 1, false},
       {"probe 1", "probe 2", "probe 4"}, 0},
      {"dnsmasq fails twice, nothing to confirm", 4, {{4, {0, 0}}}, {}, 1, 0, {4, 4, 4, 0, 2, false},
       {"probe 4", "wait 10", "probe 4"}, 4},
      {"bootstrap recovers on the retry", 3, {{1, {0, 1}}, {2, {1}}}, {}, 1, 1, {3, 1, 0, 0, 2, false},
       {"probe 1", "probe 2", "wait 10", "probe 1"}, 0},
      {"bootstrap upstream works directly", 3, {{1, {0, 0}}, {2, {1}}}, {{1, 1}}, 1, 0, {3, 1, 1, 1, 2, false},
       {"probe 1", "probe 2", "wait 10", "probe 1", "confirm 1"}, 3},
      {"dns-main unconfirmed outranks a confirmed bootstrap", 3, {{1, {0, 0}}, {2, {0, 0}}}, {{1, 1}, {2, 0}}, 1, 0,
       {3, 3, 3, 1, 2, false}, {"probe 1", "probe 2", "wait 10", "probe 1", "probe 2", "confirm 1", "confirm 2"}, 2},
      {"shutdown during the wait", 6, {{2, {0}}, {4, {0}}}, {}, 0, -1, {6, 6, 6, 0, 1, true},
       {"probe 2", "probe 4", "wait 10"}, 2},
  };
  for (const row &r : rows) {
    script s;
    s.answers = r.answers;
    s.confirm = r.confirm;
    s.wait_result = r.wait_result;
    dns_runtime_probe_result result;
    EXPECT_EQ(health_dns_runtime_probe_run(r.levels, &result, probe, confirm, wait, &s), r.result) << r.name;
    EXPECT_EQ(result.levels, r.expect.levels) << r.name;
    EXPECT_EQ(result.failed_first, r.expect.failed_first) << r.name;
    EXPECT_EQ(result.failed_final, r.expect.failed_final) << r.name;
    EXPECT_EQ(result.direct_ok, r.expect.direct_ok) << r.name;
    EXPECT_EQ(result.attempts, r.expect.attempts) << r.name;
    EXPECT_EQ(result.interrupted, r.expect.interrupted) << r.name;
    EXPECT_EQ(s.calls, r.calls) << r.name;
    EXPECT_EQ(health_dns_probe_classify(&result).level, r.classified) << r.name;
    if (!s.calls.empty()) {
      EXPECT_EQ(s.hosts, "a.test b.test") << r.name;
    }
  }
  EXPECT_TRUE(logged("DNS runtime probe attempt 2: bootstrap recovered (a.test -> 192.0.2.1)"));
  EXPECT_TRUE(logged("DNS direct confirmation: bootstrap upstream works (b.test -> 198.51.100.1); DNS recovery suppressed"));
  EXPECT_TRUE(logged("DNS direct confirmation: dns-main upstream also failed"));
  EXPECT_TRUE(logged("DNS runtime probe interrupted during retry wait"));

  // Without the mandatory operations every level fails unasked.
  dns_runtime_probe_result result;
  EXPECT_EQ(health_dns_runtime_probe_run(5, &result, nullptr, nullptr, wait, nullptr), 0);
  EXPECT_EQ(result.failed_final, 5);
  EXPECT_EQ(result.attempts, 0);
}

TEST(DnsRuntimeProbe, ClassifierAndDescription) {
  struct row {
    int failed, direct, level, word;
  } rows[] = {
      {0, 0, 0, 0}, {1, 0, 1, 1}, {5, 0, 1, 5}, {2, 0, 2, 2}, {3, 1, 2, 3},
      {1, 1, 3, 0}, {7, 3, 3, 4}, {4, 0, 4, 4}, {6, 2, 3, 4},
  };
  for (const row &r : rows) {
    dns_runtime_probe_result result;
    result.failed_final = r.failed;
    result.direct_ok = r.direct;
    dns_probe_classification c = health_dns_probe_classify(&result);
    EXPECT_EQ(c.level, r.level) << r.failed << "/" << r.direct;
    EXPECT_EQ(c.failed, r.word) << r.failed << "/" << r.direct;
  }
  EXPECT_EQ(health_dns_probe_classify(nullptr).level, 0);

  char out[64] = "x";
  EXPECT_EQ(health_dns_probe_describe(0, "", "192.0.2.1", out, sizeof out), 1);
  EXPECT_STREQ(out, "host pool -> 192.0.2.1");
  EXPECT_EQ(health_dns_probe_describe(-1, "a.test", "192.0.2.1", out, sizeof out), 0);
  EXPECT_EQ(health_dns_probe_describe(0, "a.test", "", out, sizeof out), 0);
  EXPECT_EQ(health_dns_probe_describe(0, "a.test", "192.0.2.1", nullptr, 0), 1);
  EXPECT_STREQ(health_dns_probe_level_name(3), "unknown");
}

TEST(DnsRuntimeProbe, WaitStopsAtShutdown) {
  env_fake_scope instant("", env_time::instant_sleep);
  EXPECT_EQ(health_dns_probe_wait(10, nullptr), 1);
  daemon_shutdown_requested.store(1);
  EXPECT_EQ(health_dns_probe_wait(10, nullptr), 0);
  daemon_shutdown_requested.store(0);
}

int udp_query(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  return dns_udp_query(host, target->server, target->port, qtype, out, size, 2000);
}

// The engine's dns-main health listener answers; its bootstrap listener
// does not exist. A plain main DNS needs no bootstrap at all.
TEST(DnsRuntimeProbe, ProductionOperationsAskTheHealthListeners) {
  if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network namespace";
  dns_catalog_root root;
  root.write_package("config settings 'settings'\n\toption health_dns_test_host 'probe-a.test probe-b.test'\n");
  http_test::peer main = http_test::peer::start(
      {"dnsx", "--transport", "udp", "--bind", "127.0.0.50", "--port", "53", "--map", "probe-b.test=192.0.2.7"});
  ASSERT_TRUE(main.ok());
  dns_probe_set_query_hook(udp_query);

  char detail[DNS_PROBE_DETAIL_SIZE];
  EXPECT_EQ(dns_health_probe_target_cb(DNS_PROBE_LEVEL_MAIN, "", detail, sizeof detail, nullptr), 1);
  EXPECT_STREQ(detail, "probe-b.test -> 192.0.2.7");
  // Without a confirmed runtime neither the bootstrap nor a detour is known.
  dns_recovery_cache_applied_runtime(nullptr);
  EXPECT_EQ(dns_health_probe_target_cb(DNS_PROBE_LEVEL_BOOTSTRAP, "", detail, sizeof detail, nullptr), 0);
  EXPECT_EQ(dns_health_probe_listener_cb(DNS_PROBE_LEVEL_MAIN, "", detail, sizeof detail, nullptr), -1);

  std::filesystem::create_directories(root.path("tmp/kestrelix/sing-box.d"));
  root.write("tmp/kestrelix/sing-box.d/10-dns.json",
             R"({"dns":{"servers":[{"tag":"dns-main","type":"udp","server":"127.0.0.9","detour":"vpn"}]}})");
  ASSERT_EQ(dns_recovery_record_applied_runtime(), 1);
  EXPECT_EQ(dns_health_probe_target_cb(DNS_PROBE_LEVEL_BOOTSTRAP, "", detail, sizeof detail, nullptr), 1);
  EXPECT_STREQ(detail, "not-required");
  // dns-main has a detour, so its direct listener is asked (and is silent).
  EXPECT_EQ(dns_health_probe_listener_cb(DNS_PROBE_LEVEL_MAIN, "", detail, sizeof detail, nullptr), 0);
  EXPECT_EQ(dns_health_probe_listener_cb(DNS_PROBE_LEVEL_BOOTSTRAP, "", detail, sizeof detail, nullptr), -1);

  dns_runtime_probe_result result;
  EXPECT_EQ(health_dns_runtime_probe(DNS_PROBE_LEVEL_MAIN | DNS_PROBE_LEVEL_BOOTSTRAP, &result), 1);
  EXPECT_EQ(result.failed_first, 0);
  EXPECT_GE(main.count("name", "probe-a.test"), 1);
  dns_recovery_forget_applied_runtime();
  dns_probe_set_query_hook(nullptr);
}

}  // namespace
