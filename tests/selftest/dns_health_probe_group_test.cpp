// The dns_health_probe group runs clean on the product's own code, and the
// cases it cannot drive here are shown as skipped, never as passed.
#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/file_utils.h"
#include "http_test_env.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

TEST(DnsHealthProbeGroup, Passes) {
  const captured_group run = run_captured(selftests_dns_health_probe);
  std::string failed;
  for (const auto &f : run.failures()) failed += f + "\n";
  EXPECT_EQ(run.result, 0) << failed << run.output;
  EXPECT_EQ(run.count("dns_health_probe: 0 failure(s)"), 1);
  EXPECT_EQ(run.count("[OK] DNS runtime hash covers candidate topology settings"), 1);
  EXPECT_EQ(run.count("[OK] Bootstrap-only success"), 0);
  EXPECT_EQ(run.count("[OK] config_invalid consumes only the tentative DNS verification marker"), 1) << run.output;
  for (const char *dispatch : {"Confirmed dns-main failure dispatches main recovery once",
                               "Confirmed bootstrap failure dispatches bootstrap recovery once",
                               "Confirmed dnsmasq failure dispatches dnsmasq recovery once",
                               "Outbound-only DNS failure dispatches no DNS recovery",
                               "Interrupted DNS probe cannot dispatch recovery"})
    EXPECT_EQ(run.count(std::string("[OK] ") + dispatch), 1) << dispatch << "\n" << run.output;
  EXPECT_EQ(run.count("[OK] dns-main recovery phase transitions preserve runtime before cutover"), 1) << run.output;
  // Every skip is named: a new one fails here.
  const std::vector<std::string> skips = {
      "DNS health recovery preserves dependent failed levels",
      "Bootstrap-only success cannot confirm dns-main",
      "Successful dns-main remains valid when only dnsmasq fails",
      "Failed dns-main cannot finalize recovery",
      "Active-runtime DNS retry uses the common five-minute interval and respects runtime gates",
      "Deferred DNS retry prioritizes bootstrap before dns-main",
      "Persisted DNS retry resumes slowly without delaying startup recovery",
      "Startup retry queues config reload without auto-install",
      "DNS startup probe covers marker-free cold start without leaking into suppressed paths",
      "DNS recovery timer stays dormant without markers and retries only while busy",
      "Deferred DNS verification keeps an event-driven backoff",
      "Disabled temporary DNS override forces a UCI-backed reload",
      "dns-main background retry requires marker, exhausted state and matching UCI",
      "Bootstrap DNS retry requires matching persisted settings",
      "dns-main retry preserves unreadable state but discards stale state",
  };
  EXPECT_EQ(run.skips(), skips) << run.output;
}

// A planted fault: no scratch runtime state can be made (the environment's
// /tmp is a file), so the cases that keep their markers there fail instead
// of touching the router's own document.
TEST(DnsHealthProbeGroup, RefusesToRunOnTheRoutersRuntimeState) {
  const std::string root = http_test::temp_dir();
  ASSERT_EQ(file_write_atomic((root + "/tmp").c_str(), std::string_view("not a folder"), 0644), 0);
  env_fake_scope fake(root);
  const captured_group run = run_captured(selftests_dns_health_probe);
  EXPECT_EQ(run.result, 1) << run.output;
  EXPECT_EQ(run.count("[FAIL] config_invalid consumes only the tentative DNS verification marker"), 1) << run.output;
  EXPECT_EQ(run.count("[FAIL] Confirmed dns-main failure dispatches main recovery once"), 1) << run.output;
}

}  // namespace
