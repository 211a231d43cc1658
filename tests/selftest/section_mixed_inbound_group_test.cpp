// The section_mixed_inbound group passes against the real section builder.
#include <gtest/gtest.h>

#include <string>

#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

TEST(SectionMixedInboundGroup, EveryListenerCasePasses) {
  const captured_group run = run_captured(selftests_section_mixed_inbound);
  std::string failed;
  for (const std::string &line : run.failures()) failed += line + "\n";
  EXPECT_EQ(run.result, 0) << failed << run.output;
  EXPECT_EQ(run.count("[OK] "), 5);
  EXPECT_EQ(run.count("section_mixed_inbound: 0 failure(s)"), 1);
}

}  // namespace
