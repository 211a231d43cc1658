// The failover section state store: the streak rules that decide a switch,
// when a section is due, the exported members, and the store being cleared
// while a check records its result.
#include "health/failover_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/json_helpers.h"
#include "daemon/daemon_unit_support.h"
#include "health/failover.h"

namespace {

class FailoverState : public ::testing::Test {
 protected:
  void SetUp() override { failover_state_clear(); }
  void TearDown() override { failover_state_clear(); }
};

struct check {
  const char *active;  // where the selector was found
  bool main_ok;
  bool backup_ok;
  bool to_backup = false;
  bool to_main = false;
};

struct update_case {
  const char *name;
  std::vector<check> checks;
  const char *active;
  int32_t fail, main_ok, active_ok;
};

TEST_F(FailoverState, UpdatesKeepTheStreaksThatDecideASwitch) {
  const update_case cases[] = {
      {"main failures count up to the threshold and stop there",
       {{"main", false, true}, {"main", false, true}, {"main", false, true}, {"main", false, true}},
       "main", 3, 0, 0},
      {"a good main check ends a failure streak",
       {{"main", false, true}, {"main", false, true}, {"main", true, false}}, "main", 0, 0, 1},
      {"good main checks on main count as active successes only",
       {{"main", true, false}, {"main", true, false}}, "main", 0, 0, 2},
      {"a failure on main zeroes the active streak", {{"main", true, true}, {"main", false, true}}, "main", 1, 0, 0},
      {"the switch to the backup starts clean",
       {{"main", false, true}, {"main", false, true}, {"main", false, true, true, false}}, "failover", 0, 0, 0},
      {"on the backup the main and backup streaks count apart",
       {{"failover", true, true}, {"failover", true, false}}, "failover", 0, 2, 0},
      {"on the backup a dead main restarts the recovery",
       {{"failover", true, true}, {"failover", true, true}, {"failover", false, true}}, "failover", 0, 0, 3},
      {"the switch back to main starts clean",
       {{"failover", true, true}, {"failover", true, true}, {"failover", true, true, false, true}}, "main", 0, 0, 0},
      {"a selector moved by hand drops the old streaks before counting",
       {{"main", false, true}, {"main", false, true}, {"failover", true, true}}, "failover", 0, 1, 1},
      {"a selector moved back by hand starts over on main",
       {{"failover", true, true}, {"failover", true, true}, {"main", false, true}}, "main", 1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    failover_state_clear();
    for (const auto &k : c.checks) failover_state_update("office", k.active, k.main_ok, k.backup_ok, k.to_backup, k.to_main);
    auto s = failover_section_state("office");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->active, c.active);
    EXPECT_EQ(s->main_fail_streak, c.fail);
    EXPECT_EQ(s->main_ok_streak, c.main_ok);
    EXPECT_EQ(s->active_ok_streak, c.active_ok);
    EXPECT_TRUE(s->initialised);
  }
}

TEST_F(FailoverState, ANewSectionIsOnMainUnknownAndDueAtOnce) {
  auto s = failover_section_state("office");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->active, "main");
  EXPECT_FALSE(s->initialised) << "only an update initialises";
  EXPECT_EQ(s->backup_delay_ms, -1);
  EXPECT_TRUE(failover_section_check_due("office", 0));

  EXPECT_FALSE(failover_section_state(""));
  EXPECT_FALSE(failover_section_state(nullptr));
  failover_state_update("", "main", false, false, false, false);
  failover_section_set_backup_delay(nullptr, 10);
  json_ptr all = failover_state_to_json();
  EXPECT_EQ(json_object_object_length(all.get()), 1) << json_to_text(all.get());

  // Names are kept to 127 characters; the cut name finds the same state.
  const std::string long_name(200, 'n');
  failover_section_set_backup_delay(long_name.c_str(), 42);
  auto cut = failover_section_state(std::string(127, 'n').c_str());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->backup_delay_ms, 42);
}

TEST_F(FailoverState, ASectionIsDueOnceItsIntervalHasPassed) {
  failover_section_schedule_next("office", 5000, 1000);
  EXPECT_FALSE(failover_section_check_due("office", 5999));
  EXPECT_TRUE(failover_section_check_due("office", 6000));
  EXPECT_TRUE(failover_section_check_due("office", -1)) << "an unknown now never holds a section back";

  failover_section_schedule_next("office", 5000, -1);  // an unknown now leaves the schedule alone
  EXPECT_FALSE(failover_section_check_due("office", 5999));

  const int64_t max = std::numeric_limits<int64_t>::max();
  failover_section_schedule_next("office", 300000, max - 10);
  EXPECT_EQ(failover_section_state("office")->next_check_ms, max) << "no overflow into the past";
  EXPECT_FALSE(failover_section_check_due("office", max - 1));

  EXPECT_FALSE(failover_section_check_due("", 0));
  failover_section_schedule_next("", 5000, 0);
  EXPECT_EQ(json_object_object_length(failover_state_to_json().get()), 1);
}

TEST_F(FailoverState, ATickDropsTheSectionsItDidNotTouch) {
  failover_section_check_due("kept", 0);
  failover_section_check_due("gone", 0);
  failover_state_update("updated", "main", true, true, false, false);
  failover_state_mark_unseen();
  failover_section_check_due("kept", 0);
  failover_state_update("updated", "main", true, true, false, false);
  failover_state_drop_unseen();
  json_ptr all = failover_state_to_json();
  EXPECT_TRUE(json_has_key(all.get(), "kept"));
  EXPECT_TRUE(json_has_key(all.get(), "updated"));
  EXPECT_FALSE(json_has_key(all.get(), "gone"));
}

TEST_F(FailoverState, ABackupDelayIsKnownOrMinusOne) {
  const std::pair<int32_t, int32_t> cases[] = {{120, 120}, {0, 0}, {-1, -1}, {-5000, -1}};
  for (auto [given, kept] : cases) {
    failover_section_set_backup_delay("office", given);
    EXPECT_EQ(failover_section_state("office")->backup_delay_ms, kept) << given;
  }
}

TEST_F(FailoverState, TheExportShowsRecoveryAndUnhealthyMain) {
  failover_state_update("failing", "main", false, true, false, false);
  failover_section_set_backup_delay("failing", 87);
  failover_state_update("recovering", "failover", true, true, false, false);
  failover_state_update("steady", "main", true, true, false, false);
  json_ptr all = failover_state_to_json();
  EXPECT_EQ(json_to_text(json_member(all.get(), "failing")),
            "{\"failover_runtime_enabled\":true,\"failover_active\":\"main\",\"failover_main_fail_streak\":1,"
            "\"failover_main_ok_streak\":0,\"failover_active_ok_streak\":0,\"failover_backup_delay_ms\":87,"
            "\"failover_recovering_main\":false,\"failover_main_unhealthy\":true}");
  json_object *recovering = json_member(all.get(), "recovering");
  EXPECT_EQ(json_to_text(json_member(recovering, "failover_active")), "\"failover\"");
  EXPECT_TRUE(json_get_bool(recovering, "failover_recovering_main"));
  EXPECT_FALSE(json_get_bool(recovering, "failover_main_unhealthy"));
  json_object *steady = json_member(all.get(), "steady");
  EXPECT_FALSE(json_get_bool(steady, "failover_recovering_main"));
  EXPECT_FALSE(json_get_bool(steady, "failover_main_unhealthy"));

  failover_state_clear();
  EXPECT_EQ(json_to_text(failover_state_to_json().get()), "{}");
}

TEST_F(FailoverState, ClearingWhileChecksRecordLosesNothingButTheState) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> checkers;
  for (const char *section : {"a", "b", "c"}) {
    checkers.emplace_back([&stop, section] {
      for (int i = 0; !stop.load(); ++i) {
        failover_state_update(section, i % 7 ? "main" : "failover", i % 2, i % 3, i % 11 == 0, false);
        failover_section_check_due(section, i);
        failover_section_schedule_next(section, 5000, i);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) failover_state_clear();
    json_ptr all = failover_state_to_json();
    ASSERT_TRUE(all);
    EXPECT_LE(json_object_object_length(all.get()), 3);
  }
  stop = true;
  for (auto &t : checkers) t.join();
}

TEST(FailoverStatus, OnlyAppliedRuntimeSectionsCount) {
  const std::pair<const char *, int> cases[] = {
      {R"({"failover":{"failover_runtime_configured":true},"fallback":{"urltest_fallback_runtime_configured":true},)"
       R"("plain":{"failover_runtime_configured":false}})",
       2},
      {R"({"_globals":{"failover_runtime_configured":true},"odd":true,"list":[1]})", 0},
      {R"({})", 0},
  };
  for (auto [text, count] : cases) EXPECT_EQ(failover_count_runtime_sections(json_parse_strict(text).get()), count) << text;
  EXPECT_EQ(failover_count_runtime_sections(nullptr), 0);
  EXPECT_EQ(failover_count_runtime_sections(json_parse_strict("[1]").get()), 0);
}

TEST(FailoverStatus, TheDocumentLoadsOnlyAsAnObject) {
  daemon_test::tree tree;
  const std::string path = tree.root() + "/tmp/kestrelix/status.json";
  EXPECT_FALSE(failover_status_load()) << "missing";
  daemon_test::write_file(path, "[1,2]");
  EXPECT_FALSE(failover_status_load());
  daemon_test::write_file(path, "{\"office\":");
  EXPECT_FALSE(failover_status_load());
  daemon_test::write_file(path, R"({"office":{"failover_runtime_configured":true}})");
  json_ptr doc = failover_status_load();
  EXPECT_EQ(failover_count_runtime_sections(doc.get()), 1);
}

}  // namespace
