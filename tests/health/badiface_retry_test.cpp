// The bad-interface retry memory: how attempts count across cycles (and
// restart from zero after a healthy one), the in-memory fallback while the
// runtime state cannot be saved, the resets, and the incident view.
#include "health/badiface_retry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/json_helpers.h"
#include "daemon/daemon_unit_support.h"
#include "log_capture.h"
#include "health/badiface_snapshot.h"
#include "health/badiface_state.h"

namespace {

class BadifaceRetry : public ::testing::Test {
 protected:
  void SetUp() override { reset_memory(); }
  void TearDown() override {
    reset_memory();
    runtime_state_reset_paths();
  }
  // What a new process starts with.
  static void reset_memory() {
    badiface_tables_clear_retry();
    badiface_table_clear(badiface_table_for_kind(BADIFACE_KIND_PREMIUM_REFRESH));
    badiface_set_monitored_snapshot(nullptr, false);
  }
  // interfaces.badiface_retry as compact text, "<absent>" when missing.
  std::string persisted() const {
    json_ptr doc = runtime_state_load_file(tree.root() + "/tmp/kestrelix/runtime_state.json");
    json_object *interfaces = nullptr, *retry = nullptr;
    if (!doc || !json_object_object_get_ex(doc.get(), "interfaces", &interfaces) ||
        !json_object_object_get_ex(interfaces, "badiface_retry", &retry))
      return "<absent>";
    return json_object_to_json_string_ext(retry, JSON_C_TO_STRING_PLAIN);
  }
  static void store(const char *text) {
    json_ptr state = json_parse_object_strict(text);
    ASSERT_TRUE(state);
    ASSERT_EQ(badiface_state_save(state.get()), 0);
  }
  daemon_test::tree tree;
};

TEST_F(BadifaceRetry, AttemptsActThreeTimesThenExhaustOnceThenStaySilent) {
  const struct {
    const char *retry, *exhausted;
    int highest;
  } cycles[] = {{"wg0", "", 1}, {"wg0", "", 2}, {"wg0", "", 3}, {"", "wg0", 0}, {"", "", 0}};
  for (const auto &c : cycles) {
    badiface_bump_result r;
    ASSERT_EQ(badiface_attempts_bump(BADIFACE_KIND_RECOVERY, "wg0", &r), 0);
    EXPECT_EQ(r.retry, c.retry);
    EXPECT_EQ(r.exhausted, c.exhausted);
    EXPECT_EQ(r.highest, c.highest);
  }
  EXPECT_EQ(persisted(), R"({"recovery":{"wg0":5}})");
}

TEST_F(BadifaceRetry, AHealthyCycleRestartsTheCountWhileOthersKeepFailing) {
  badiface_bump_result r;
  for (const char *failing : {"wg0 wan2", "wg0 wan2", "wan2", "wg0 wan2"})
    ASSERT_EQ(badiface_attempts_bump(BADIFACE_KIND_BOUNCE, failing, &r), 0);
  EXPECT_EQ(r.retry, "wg0");  // wan2 is at 4: exhausted in this cycle
  EXPECT_EQ(r.exhausted, "wan2");
  EXPECT_EQ(persisted(), R"({"bounce":{"wan2":4,"wg0":1}})");
  // No failing interface at all ends the kind.
  ASSERT_EQ(badiface_attempts_bump(BADIFACE_KIND_BOUNCE, "", &r), 0);
  EXPECT_EQ(persisted(), "<absent>");
}

TEST_F(BadifaceRetry, CountingGoesOnInMemoryWhileTheStateCannotBeSavedAndResumesFromTheLarger) {
  badiface_bump_result r;
  ASSERT_EQ(badiface_attempts_bump(BADIFACE_KIND_RECOVERY, "wg0", &r), 0);  // persisted 1
  badiface_table_clear(badiface_table_for_kind(BADIFACE_KIND_RECOVERY));
  // A runtime state whose folder is a file can be neither read nor written.
  const std::string blocked = tree.root() + "/blocked";
  daemon_test::write_file(blocked, "");
  runtime_state_redirect(blocked + "/runtime_state.json");
  for (int expected : {1, 2, 3}) {
    EXPECT_NE(badiface_attempts_bump(BADIFACE_KIND_RECOVERY, "wg0", &r), 0);
    ASSERT_EQ(badiface_attempts_bump_memory(BADIFACE_KIND_RECOVERY, "wg0", &r), 0);
    EXPECT_EQ(r.highest, expected);
  }
  runtime_state_reset_paths();
  ASSERT_EQ(badiface_attempts_bump(BADIFACE_KIND_RECOVERY, "wg0", &r), 0);
  EXPECT_EQ(r.exhausted, "wg0");  // max(persisted 1, memory 3) + 1
  EXPECT_EQ(persisted(), R"({"recovery":{"wg0":4}})");
}

TEST_F(BadifaceRetry, ListsKeepTheFirst64DistinctNames) {
  std::string text = "a a\tb\r\nc ";
  for (int i = 0; i < 70; i++) text += "if" + std::to_string(i) + " ";
  std::vector<std::string> names;
  ASSERT_EQ(badiface_list_parse(text.c_str(), names), 0);
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names[3], "if0");
  EXPECT_EQ(names[63], "if60");
  EXPECT_EQ(logged_count("Bad interface retry state list truncated, skipping if61"), 1);
  EXPECT_EQ(logged_count("list truncated"), 1);
  ASSERT_EQ(badiface_list_parse(nullptr, names), 0);
  EXPECT_TRUE(names.empty());
}

TEST_F(BadifaceRetry, AnEngineRecoveryRestartsCountingButKeepsTheIncidents) {
  store(R"({"recovery":{"wg0":2},"bounce":{"wg1":1},"premium_refresh":{"awg2":1}})");
  badiface_table_set(badiface_table_for_kind(BADIFACE_KIND_BOUNCE), "wg1", 3);
  badiface_state_reset_incidents();
  EXPECT_EQ(persisted(), R"({"premium_refresh":{"awg2":1},"incidents":{"wg0":1,"wg1":1}})");
  EXPECT_EQ(badiface_table_get(badiface_table_for_kind(BADIFACE_KIND_BOUNCE), "wg1"), 0);
  EXPECT_FALSE(badiface_snapshot_get().published);
  EXPECT_EQ(badiface_incident_names(), "wg0 wg1");
  // Without a section everything goes, the incidents too.
  badiface_state_clear_all();
  EXPECT_EQ(persisted(), "<absent>");
  EXPECT_EQ(badiface_incident_names(), "");
}

TEST_F(BadifaceRetry, IncidentNamesComeFromTheSnapshotTheIncidentsOrTheCounters) {
  store(R"({"recovery":{"wg0":1,"wan":2},"bounce":{"wan":1,"lte":1}})");
  EXPECT_EQ(badiface_incident_names(), "wg0 wan lte");
  store(R"({"recovery":{"wg0":1},"incidents":{"wan":1}})");
  EXPECT_EQ(badiface_incident_names(), "wan");
  ASSERT_EQ(badiface_set_monitored_snapshot("tun9", true), 0);
  EXPECT_EQ(badiface_incident_names(), "tun9");
}

TEST_F(BadifaceRetry, AKindRecoversWithOneLineNamingItsInterfaces) {
  store(R"({"bounce":{"wg1":3}})");
  badiface_note_recovered(BADIFACE_KIND_BOUNCE, "interface bounce");
  EXPECT_EQ(logged_count("[daemon] interface bounce recovered: wg1"), 1);
  EXPECT_EQ(persisted(), "<absent>");
  // Only the process table held it (its save had failed).
  badiface_table_set(badiface_table_for_kind(BADIFACE_KIND_RECOVERY), "wan", 2);
  badiface_note_recovered(BADIFACE_KIND_RECOVERY, "interface structural fail");
  EXPECT_EQ(logged_count("[daemon] interface structural fail recovered: wan"), 1);
  // Nothing to end: no line.
  badiface_note_recovered(BADIFACE_KIND_RECOVERY, "interface structural fail");
  EXPECT_EQ(logged_count("interface structural fail recovered"), 1);
}

TEST_F(BadifaceRetry, RecoveredAreTheTestedIncidentsThatNoLongerFail) {
  EXPECT_EQ(badiface_recovered_list("wg0 wan lte tun0", "wan", "lte", "wg0 wan lte"), "wg0");
  EXPECT_EQ(badiface_recovered_list("wg0", "", "", ""), "");  // not tested: still open
}

TEST_F(BadifaceRetry, ARefreshPrunesPremiumEntriesAndFallsBackToTheSnapshotWhenSavingFails) {
  store(R"({"premium_refresh":{"awg1":1,"awg2":1}})");
  badiface_table_set(badiface_table_for_kind(BADIFACE_KIND_PREMIUM_REFRESH), "awg2", 1);
  badiface_state_refresh("awg1 wg0");
  EXPECT_EQ(persisted(), R"({"premium_refresh":{"awg1":1},"incidents":{"awg1":1,"wg0":1}})");
  EXPECT_EQ(badiface_table_get(badiface_table_for_kind(BADIFACE_KIND_PREMIUM_REFRESH), "awg2"), 0);
  EXPECT_FALSE(badiface_snapshot_get().published);

  const std::string blocked = tree.root() + "/blocked";
  daemon_test::write_file(blocked, "");
  runtime_state_redirect(blocked + "/runtime_state.json");
  badiface_state_refresh("wg0 lte");
  EXPECT_TRUE(badiface_snapshot_get().published);
  EXPECT_EQ(badiface_incident_names(), "wg0 lte");
  runtime_state_reset_paths();
  badiface_state_refresh("");
  EXPECT_FALSE(badiface_snapshot_get().published);
  EXPECT_EQ(persisted(), "<absent>");
}

}  // namespace
