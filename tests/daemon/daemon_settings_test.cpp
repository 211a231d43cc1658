// The daemon's settings: ranges and interval words, the time-of-day reset
// of the update timers' due times, and the health and failover timer arming.
#include "daemon/daemon_settings.h"

#include <gtest/gtest.h>

#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon_unit_support.h"
#include "platform/loop.h"

namespace {

using daemon_test::count_logged;
using daemon_test::tree;

class DaemonSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_settings_reset_for_tests(); }
  void TearDown() override { daemon_settings_reset_for_tests(); }
  void load(const std::string &settings_options, const std::string &auto_config = "") {
    tree_.write_package("config settings 'settings'\n" + settings_options + "\nconfig auto_config 'auto_config'\n" +
                        auto_config + "\n");
    daemon_reload_settings();
  }
  tree tree_;
};

TEST(UpdateInterval, WordsAndDefaults) {
  struct row {
    const char *text;
    int ms;
  };
  const row rows[] = {{"1h", 3600000},   {"3h", 10800000}, {"6h", 21600000}, {"12h", 43200000},
                      {"1d", 86400000},  {"3d", 259200000}, {"off", 0},       {"disabled", 0},
                      {"2h", 777},       {"", 777},         {"1D", 777},       {"1h ", 777}};
  for (const row &r : rows) EXPECT_EQ(update_interval_parse(r.text, 777), r.ms) << '"' << r.text << '"';
  EXPECT_EQ(update_interval_parse(nullptr, 777), 777);
}

TEST_F(DaemonSettingsTest, HealthIntervalOutsideItsRangeKeepsTheDefault) {
  struct row {
    const char *value;
    int ms;
  };
  const row rows[] = {{"59", 600000}, {"3601", 600000}, {"60", 60000}, {"3600", 3600000}, {"abc", 600000}};
  for (const row &r : rows) {
    load(std::string("\toption health_interval '") + r.value + "'");
    EXPECT_EQ(daemon_settings().health_interval_ms.load(), r.ms) << r.value;
  }
}

TEST_F(DaemonSettingsTest, UpdateIntervalsAndTimes) {
  load("\toption update_interval '2h'\n\toption subscription_update_interval 'off'\n"
       "\toption update_time '24:00'\n\toption subscription_update_time '7:05'");
  EXPECT_EQ(daemon_settings().lists_interval_ms.load(), 86400000);
  EXPECT_EQ(daemon_settings().subs_interval_ms.load(), 0);
  EXPECT_EQ(daemon_settings().lists_hour.load(), 9);  // invalid time keeps 09:00
  EXPECT_EQ(daemon_settings().lists_minute.load(), 0);
  EXPECT_EQ(daemon_settings().subs_hour.load(), 7);
  EXPECT_EQ(daemon_settings().subs_minute.load(), 5);

  // A missing option falls back to its default at the next reload.
  load("\toption update_interval ''");
  EXPECT_EQ(daemon_settings().lists_interval_ms.load(), 86400000);
  EXPECT_EQ(daemon_settings().subs_interval_ms.load(), 43200000);
  EXPECT_EQ(daemon_settings().subs_hour.load(), 9);
}

TEST_F(DaemonSettingsTest, ChangingOnlyTheListsTimeResetsOnlyItsDueTime) {
  load("\toption update_time '09:00'");
  daemon_settings().lists_next_due.store(111);
  daemon_settings().subs_next_due.store(222);
  daemon_test::clear_logged();

  load("\toption update_time '03:30'");
  EXPECT_EQ(daemon_settings().lists_next_due.load(), 0);
  EXPECT_EQ(daemon_settings().subs_next_due.load(), 222);
  EXPECT_EQ(count_logged("[daemon] Daemon settings updated: health=600000ms lists=86400000ms@03:30 "
                         "subs=43200000ms@09:00 autoload=0 strat=0"),
            1);

  // Nothing of the five changed: no line, no reset.
  daemon_settings().lists_next_due.store(333);
  daemon_test::clear_logged();
  load("\toption update_time '03:30'", "\toption sections_auto_load '1'");
  EXPECT_EQ(daemon_settings().lists_next_due.load(), 333);
  EXPECT_EQ(daemon_settings().sections_auto_load.load(), 1);
  for (const std::string &line : daemon_test::logged())
    EXPECT_EQ(line.find("Daemon settings updated"), std::string::npos) << line;
}

TEST_F(DaemonSettingsTest, HealthOffClearsTheClashMarkers) {
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CLASH_API_INCIDENT, "x"), 0);
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED, "x"), 0);
  load("\toption health_enabled '1'");
  EXPECT_EQ(daemon_settings().health_enabled.load(), 1);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_CLASH_API_INCIDENT), 1);
  load("\toption health_enabled '0'");
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_CLASH_API_INCIDENT), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED), 0);
}

TEST_F(DaemonSettingsTest, TimersFollowTheSettings) {
  ASSERT_EQ(uloop_init(), 0);
  daemon_timers_init();

  load("\toption health_enabled '0'");
  health_timer_arm(600000, false, false);
  EXPECT_FALSE(daemon_timers().health.pending);
  health_timer_arm(0, true, true);  // forced: 100 ms
  EXPECT_TRUE(daemon_timers().health.pending);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().health), 100);
  EXPECT_EQ(health_post_reload_check().load(), 1);

  load("\toption health_enabled '1'\n\toption health_interval '120'", "\toption zapret2_auto_strategies '1'");
  // A run that changed nothing (the start-up component check queued behind
  // an apply) leaves the apply's waiting check alone; once it has started,
  // the periodic arm follows.
  daemon_rearm_timers(false);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().health), 100);
  EXPECT_EQ(health_post_reload_check().load(), 1);
  uloop_timeout_cancel(&daemon_timers().health);
  daemon_rearm_timers(false);
  EXPECT_GT(uloop_timeout_remaining64(&daemon_timers().health), 119000);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().health), 120000);
  EXPECT_EQ(health_post_reload_check().load(), 0);
  EXPECT_FALSE(daemon_timers().failover_monitor.pending);  // the monitor is off
  EXPECT_FALSE(daemon_timers().sections_autoload.pending);
  EXPECT_TRUE(daemon_timers().zapret_strategies.pending);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().zapret_strategies), 86400000);

  failover_monitor_enabled().store(1);
  failover_timer_arm(5000);
  EXPECT_GT(uloop_timeout_remaining64(&daemon_timers().failover_monitor), 4000);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().failover_monitor), 5000);
  uloop_done();
}

}  // namespace
