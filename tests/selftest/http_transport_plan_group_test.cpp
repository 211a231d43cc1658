// The http_transport_plan group runs clean on the product's own code and
// leaves the process transport state as it found it.
#include <gtest/gtest.h>

#include "apply/bootstrap_runtime.h"
#include "core/daemon_state.h"
#include "core/http_transport_state.h"
#include "http_test_env.h"
#include "selftest/policy_row_cases.h"
#include "selftest/selftest_groups.h"
#include "selftest_capture.h"

namespace {

TEST(HttpTransportPlanGroup, PassesAndRestoresProcessState) {
  http_transport_set_state_detail(HTTP_TRANSPORT_BOOTSTRAP_PRIMARY, "socks5://127.0.0.2:19999");
  direct_internet_set_state(DIRECT_INTERNET_REACHABLE);
  daemon_mode.store(0);
  const captured_group run = run_captured(selftests_http_transport_plan);
  std::string failed;
  for (const auto &f : run.failures()) failed += f + "\n";
  EXPECT_EQ(run.result, 0) << failed << run.output;
  EXPECT_EQ(run.count("[OK] "), 23) << run.output;
  EXPECT_EQ(run.count("[OK] Retained whitelist bootstrap refresh follows the lifecycle transport"), 1) << run.output;
  EXPECT_EQ(run.count("[OK] Startup readiness keeps unavailable HTTP transport non-fatal while preserving DNS gates"), 1)
      << run.output;
  EXPECT_EQ(run.skips(), std::vector<std::string>{}) << run.output;
  EXPECT_EQ(http_transport_get_state(), HTTP_TRANSPORT_BOOTSTRAP_PRIMARY);
  EXPECT_EQ(http_transport_get_detail(), "socks5://127.0.0.2:19999");
  EXPECT_EQ(direct_internet_get_state(), DIRECT_INTERNET_REACHABLE);
  EXPECT_EQ(daemon_mode.load(), 0);
}

// A planted fault: both service API bases set to one host, so a request can
// no longer choose its base; only the URL selection case may fail.
TEST(HttpTransportPlanGroup, SeesAPlantedSingleApiBase) {
  ASSERT_TRUE(http_test::isolate());
  ASSERT_TRUE(http_test::write_settings(
      {{"api_base", "https://api.example.com"}, {"api_fallback_base", "https://api.example.com"}}));
  const captured_group run = run_captured(selftests_http_transport_plan);
  EXPECT_EQ(run.result, 1) << run.output;
  ASSERT_EQ(run.count("[FAIL] "), 1) << run.output;
  EXPECT_EQ(run.count("[FAIL] Corvantis URL selection is explicit and request-local"), 1) << run.output;
}

// A planted fault: this process already holds a bootstrap runtime, which
// the retained-refresh case must not replace; it fails, alone.
TEST(HttpTransportPlanGroup, LeavesARuntimeOfTheProcessAlone) {
  ASSERT_TRUE(http_test::isolate());
  bootstrap_runtime held;
  held.active = true;
  held.mode = BOOTSTRAP_MODE_VIA_SECTION;
  held.source = held.section = "held";
  bootstrap_runtime_set_active(held);
  const captured_group run = run_captured(selftests_http_transport_plan);
  const std::optional<bootstrap_runtime> after = bootstrap_runtime_current();
  bootstrap_runtime_set_active(bootstrap_runtime{});
  EXPECT_EQ(run.result, 1) << run.output;
  ASSERT_EQ(run.failures().size(), 1u) << run.output;
  EXPECT_EQ(run.failures()[0], "[FAIL] Retained whitelist bootstrap refresh follows the lifecycle transport\n"
                               "  a bootstrap runtime is already active in this process");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->section, "held");
}

// A planted fault: a row expecting a start-up without any HTTP transport to
// be deferred; the case fails and names both verdicts.
TEST(HttpTransportPlanGroup, StartupVerdictCaseSeesAWrongRow) {
  const captured_group run = run_captured([] {
    selftest_cases cases;
    std::vector<startup_verdict_row> rows = selftest_startup_verdict_rows();
    rows.push_back({{.dns_effective = true}, startup_verdict::defer_dns_chain});
    selftest_startup_verdict_case(cases, rows);
    return cases.failures();
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.output,
            "[FAIL] Startup readiness keeps unavailable HTTP transport non-fatal while preserving DNS gates\n"
            "  row 5: verdict ready_without_transport, expected defer_dns_chain\n");
}

}  // namespace
