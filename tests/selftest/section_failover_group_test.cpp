// The section_failover group passes against the real failover code with its
// recording Clash doubles, and takes milliseconds although the refresh it
// drives accounts for half a minute of waiting.
#include <gtest/gtest.h>

#include <string>

#include "tests/selftest/private_root.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"
#include "singbox_build.h"

namespace {

// The stand-in sing-box carries mieru and Sudoku only with their build tags;
// without them the mieru row is reported as skipped and the Sudoku section
// must be refused.
TEST(SectionFailoverGroup, EveryCasePasses) {
  const singbox_build engine("with_mieru,with_sudoku");
  ASSERT_TRUE(engine.ok());
  selftest_private_root root;
  ASSERT_TRUE(root.ok());
  const captured_group run = run_captured(selftests_section_failover);
  std::string failed;
  for (const std::string &line : run.failures()) failed += line + "\n";
  EXPECT_EQ(run.result, 0) << failed << run.output;
  EXPECT_EQ(run.count("section_failover: 0 failure(s)"), 1);
  EXPECT_EQ(run.skips(), std::vector<std::string>{}) << run.output;
  EXPECT_EQ(run.count("[OK] failover publishes the backup pool's subscription source names"), 1) << run.output;
}

TEST(SectionFailoverGroup, PassesWithAnUpstreamSingBox) {
  const singbox_build upstream;
  ASSERT_TRUE(upstream.ok());
  selftest_private_root root;
  ASSERT_TRUE(root.ok());
  const captured_group run = run_captured(selftests_section_failover);
  std::string failed;
  for (const std::string &line : run.failures()) failed += line + "\n";
  EXPECT_EQ(run.result, 0) << failed << run.output;
  EXPECT_EQ(run.skips(),
            std::vector<std::string>{"failover emits mieru main route (the installed sing-box has no mieru outbound)"})
      << run.output;
  EXPECT_EQ(run.count("[OK] failover rejects sudoku without runtime support"), 1) << run.output;
}

}  // namespace
