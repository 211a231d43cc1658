// The section_status group passes against the status document, prints no
// line for a passing URLTest names case, and leaves the document empty.
#include <gtest/gtest.h>

#include <string>

#include "config/status_cache.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

TEST(SectionStatusGroup, PassesAndPrintsOnlyTheSettingsCase) {
  const captured_group run = run_captured(selftests_section_status);
  std::string failed;
  for (const std::string &line : run.failures()) failed += line + "\n";
  EXPECT_EQ(run.result, 0) << failed << run.output;
  EXPECT_EQ(run.output,
            "[OK] Section status publishes applied diagnostic settings\nsection_status: 0 failure(s)\n");
  json_object *doc = status_cache_document();
  EXPECT_TRUE(doc == nullptr || json_object_object_length(doc) == 0);
}

}  // namespace
