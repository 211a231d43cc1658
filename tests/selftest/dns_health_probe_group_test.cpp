// The dns_health_probe group runs clean on the product's own code, and the
// cases it cannot drive here are shown as skipped, never as passed.
#include <gtest/gtest.h>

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
  EXPECT_EQ(run.count("[SKIP] Bootstrap-only success cannot confirm dns-main"), 1);
  EXPECT_EQ(run.count("[OK] Bootstrap-only success"), 0);
}

}  // namespace
