// The inline checks of `test all`, each run on its own so a failure names
// the check.
#include "selftest/inline_checks.h"

#include <gtest/gtest.h>

#include "selftest_capture.h"

namespace {

struct inline_check {
  const char *name;
  int (*run)();
};

constexpr inline_check kChecks[] = {
    {"component ownership through JSON", selftest_inline_component_ownership_json},
    {"endpoint address picking", selftest_inline_endpoint_address_pick},
    {"endpoint inventory", selftest_inline_endpoint_inventory},
    {"endpoint snapshot merge", selftest_inline_endpoint_snapshot_merge},
    {"GeoIP sets", selftest_inline_geoip_sets},
    {"DNS start-up probe transaction", selftest_inline_dns_startup_probe},
};

TEST(SelftestInlineChecks, EveryCheckPasses) {
  for (const inline_check &check : kChecks) {
    const captured_group run = run_captured(check.run);
    EXPECT_EQ(run.result, 0) << check.name << "\n" << run.output;
    EXPECT_TRUE(run.failures().empty()) << check.name;
  }
}

TEST(SelftestInlineChecks, OnlyTheOwnershipCheckPrints) {
  EXPECT_EQ(run_captured(selftest_inline_component_ownership_json).output,
            "[OK] OpenFlux ownership state survives JSON serialization\n");
  for (const inline_check &check : kChecks) {
    if (check.run == selftest_inline_component_ownership_json) continue;
    EXPECT_EQ(run_captured(check.run).output, "") << check.name;
  }
}

}  // namespace
