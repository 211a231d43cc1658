// The case tally every self-test group prints through.
#include "selftest/case_report.h"

#include <gtest/gtest.h>

#include "selftest_capture.h"

namespace {

TEST(SelftestCases, PrintsOneLinePerCaseAndCountsOnlyFailures) {
  const captured_group run = run_captured([] {
    selftest_cases cases;
    cases.check(true, "first %s", "case");
    cases.check(false, "second case");
    cases.detail("seen=%d", 3);
    cases.skip("third case");
    cases.fail("set-up step");
    return cases.summary("demo") * 100 + cases.failures();
  });
  EXPECT_EQ(run.output,
            "[OK] first case\n[FAIL] second case\n  seen=3\n[SKIP] third case\n[FAIL] set-up step\n"
            "demo: 2 failure(s)\n");
  EXPECT_EQ(run.result, 102);
  ASSERT_EQ(run.failures().size(), 2u);
  EXPECT_EQ(run.failures()[0], "[FAIL] second case\n  seen=3");
}

TEST(SelftestCases, AllPassedSummaryIsZero) {
  const captured_group run = run_captured([] {
    selftest_cases cases;
    cases.check(true, "only");
    return cases.summary("demo");
  });
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.count("demo: 0 failure(s)"), 1);
}

TEST(SelftestCases, ExpectPrintsOnlyFailures) {
  const captured_group run = run_captured([] {
    selftest_cases cases;
    cases.expect(true, "quiet");
    cases.expect(false, "loud %d", 2);
    return cases.summary("demo");
  });
  EXPECT_EQ(run.output, "[FAIL] loud 2\ndemo: 1 failure(s)\n");
  EXPECT_EQ(run.result, 1);
}

TEST(SelftestCases, SilentChecksCountWithoutALine) {
  const captured_group run = run_captured([] {
    selftest_cases cases;
    cases.tally(true);
    cases.tally(false);
    return cases.summary("demo");
  });
  EXPECT_EQ(run.output, "demo: 1 failure(s)\n");
  EXPECT_EQ(run.result, 1);
}

}  // namespace
