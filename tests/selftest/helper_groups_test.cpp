// The helper groups run clean on the product's own code.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "apply/config_apply_lock.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "http_test_env.h"
#include "lists/list_converter.h"
#include "selftest/policy_row_cases.h"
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
  // A clean run prints only its summary.
  EXPECT_EQ(run.output, "core_helpers: 0 failure(s)\n");
}

// A planted fault: a row expecting a failed current-route probe to pass;
// the case fails with what the probe step gave.
TEST(HelperGroups, CurrentRouteProbeCaseSeesAWrongRow) {
  const captured_group run = run_captured([] {
    selftest_cases cases;
    std::vector<current_route_probe_row> rows = selftest_current_route_probe_rows();
    rows.push_back({-1, 1});
    selftest_current_route_probe_case(cases, rows);
    return cases.failures();
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.output,
            "[FAIL] bootstrap readiness probes the current route once before refreshing\n"
            "  probe answer -1: result 0 after 1 call(s), expected 1 after 1\n");
}

// A planted fault: the config apply lock is held when the group starts, so
// the WAN worker case cannot run its cycle and must fail, alone.
TEST(HelperGroups, CoreHelpersSeeAHeldApplyLock) {
  std::promise<void> held, done;
  std::thread holder([&] {
    config_apply_lock();
    held.set_value();
    done.get_future().wait();
    config_apply_unlock();
  });
  held.get_future().wait();
  const captured_group run = run_captured(selftests_core_helpers);
  done.set_value();
  holder.join();
  EXPECT_EQ(run.result, 1) << run.output;
  ASSERT_EQ(run.failures().size(), 1u) << run.output;
  EXPECT_EQ(run.failures()[0],
            "[FAIL] WAN route worker serializes events and joins on shutdown\n  the config apply lock is held elsewhere");
  EXPECT_EQ(run.count("core_helpers: 1 failure(s)"), 1);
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

// A planted fault: the list the remote-only section names turns up, so the
// section keeps its targets and the degradation case must fail, alone.
TEST(HelperGroups, ListHelpersSeeAPlantedListFile) {
  env_fake_scope fake(http_test::temp_dir());
  ASSERT_EQ(lists_loader_ensure_dirs(), 0);
  ASSERT_EQ(file_write_atomic((lists_rulesets_dir() + "/__missing_pc_list___domains.json").c_str(),
                              std::string_view(R"({"version":2,"rules":[]})"), 0644),
            0);
  const captured_group run = run_captured(selftests_list_helpers);
  EXPECT_EQ(run.result, 1) << run.output;
  ASSERT_EQ(run.failures().size(), 1u) << run.output;
  EXPECT_EQ(run.failures()[0], "[FAIL] parental-control list degradation policy");
  EXPECT_EQ(run.count("list_helpers: 1 failure(s)"), 1);
}

}  // namespace
