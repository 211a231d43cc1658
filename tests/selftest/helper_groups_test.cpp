// The helper groups run clean on the product's own code.
#include <gtest/gtest.h>

#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &line : lines) out += line + "\n";
  return out;
}

TEST(HelperGroups, CoreHelpersPass) {
  const captured_group run = run_captured(selftests_core_helpers);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  // A clean run prints only its summary line.
  EXPECT_EQ(run.output, "core_helpers: 0 failure(s)\n");
}

TEST(HelperGroups, JsonHelpersPass) {
  const captured_group run = run_captured(selftests_json_helpers);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.output, "json_helpers: 0 failure(s)\n");
}

TEST(HelperGroups, ListHelpersPass) {
  const captured_group run = run_captured(selftests_list_helpers);
  EXPECT_EQ(run.result, 0) << joined(run.failures()) << run.output;
  EXPECT_EQ(run.count("[OK] parental-control list degradation preserves block-all and local targets"), 1);
  EXPECT_EQ(run.count("list_helpers: 0 failure(s)"), 1);
}

}  // namespace
