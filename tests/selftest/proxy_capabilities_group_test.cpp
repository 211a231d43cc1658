// The aggregate proxy group: its own cases on the shared bridge port pool and
// the probe caches, and the total it prints over its member groups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/engine_test_util.h"
#include "selftest/selftest_groups.h"
#include "selftest/xray_bridge_port_pool_cases.h"
#include "selftest_capture.h"

namespace {

class ProxyCapabilities : public engine_test::EngineEnv {};

TEST_F(ProxyCapabilities, BridgePortPoolCasesPass) {
  const captured_group run = run_captured([] { return selftests_xray_bridge_port_pool(); });
  for (const std::string &failure : run.failures()) ADD_FAILURE() << failure;
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.count("[OK] bootstrap and section Xray bridges share one port pool and lifecycle traversal"), 1)
      << run.output;
  EXPECT_EQ(run.count("[OK] embedded bootstrap Xray section is accounted exactly once"), 1) << run.output;
}

// The group's own lines pass, and its total (which counts every failure of
// the member groups too) becomes a result of 0 or 1.
TEST_F(ProxyCapabilities, OwnCasesPassAndTheTotalBecomesZeroOrOne) {
  const captured_group run = run_captured([] { return selftests_proxy_capabilities(); });
  EXPECT_EQ(run.count("[OK] proxy runtime support cache"), 1) << run.output;
  EXPECT_EQ(run.count("[OK] xray runtime version cache"), 1) << run.output;
  const std::string prefix = "proxy_capabilities_total: ";
  const size_t at = run.output.rfind(prefix);
  ASSERT_NE(at, std::string::npos) << run.output;
  const int total = std::atoi(run.output.c_str() + at + prefix.size());
  EXPECT_EQ(run.output.substr(at), prefix + std::to_string(total) + " failure(s)\n");
  EXPECT_GE(total, static_cast<int>(run.failures().size()));
  EXPECT_EQ(run.result, total == 0 ? 0 : 1);
}

}  // namespace
