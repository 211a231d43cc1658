// The list download policy summaries read from the settings.
#include "apply/lists_download_summary.h"

#include <gtest/gtest.h>

#include "http_test_env.h"

namespace {

TEST(ListsDownloadSummary, RouteAndFailureMode) {
  ASSERT_TRUE(http_test::isolate());
  struct {
    std::map<std::string, std::string> settings;
    const char *route;
    const char *failure;
  } cases[] = {
      {{}, "direct", "failure_mode=continue"},
      {{{"download_lists_via_proxy", "1"}}, "via section (auto)", "failure_mode=continue"},
      {{{"download_lists_via_proxy", "1"}, {"download_lists_via_proxy_section", "s1"}, {"lists_failure_mode", "teardown"}},
       "via section s1", "failure_mode=teardown"},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(http_test::write_settings(c.settings));
    EXPECT_EQ(lists_download_route_summary(), c.route);
    EXPECT_EQ(lists_failure_mode_summary(), c.failure);
  }
}

}  // namespace
