// The time-of-day scheduler on the environment's clock: where the first due
// time of each kind of interval falls, that the lists and subscriptions
// timers request their reload once it is reached, and that a step of the
// wall clock re-arms instead of firing.
#include "daemon/time_of_day_schedule.h"

#include <gtest/gtest.h>
#include <time.h>

#include "daemon/daemon_settings.h"
#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon/periodic_jobs.h"
#include "daemon/reload_queue.h"
#include "daemon/worker_slot.h"
#include "daemon_unit_support.h"
#include "log_capture.h"
#include "platform/loop.h"

namespace {

// 2026-12-15 00:00:00 UTC.
constexpr int64_t kMidnight = 1797292800;
constexpr int64_t kHour = 3600, kDay = 86400;

int64_t at(int day, int hour, int minute, int second = 0) {
  return kMidnight + day * kDay + hour * kHour + minute * 60 + second;
}

class TimeOfDaySchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    daemon_settings_reset_for_tests();
    ASSERT_EQ(uloop_init(), 0);
    daemon_timers_init();
  }
  void TearDown() override {
    uloop_done();
    reload_queue_reset_for_tests();
    daemon_settings_reset_for_tests();
  }
  // What the loop would do once the timer's wait is over.
  static void fire(uloop_timeout &t) {
    ASSERT_TRUE(t.pending);
    uloop_timeout_cancel(&t);
    t.cb(&t);
  }
  daemon_test::tree tree_;
};

TEST(TimeOfDayDue, FirstDueForEachKindOfInterval) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct row {
    const char *what;
    int64_t now;
    int interval_ms, hour, minute;
    int64_t due;
  } rows[] = {
      {"1d at 09:00 from 10:00: tomorrow", at(0, 10, 0), 86400000, 9, 0, at(1, 9, 0)},
      {"1d at 09:00 from 08:00: today", at(0, 8, 0), 86400000, 9, 0, at(0, 9, 0)},
      {"1d at 09:00 from 09:00 exactly: tomorrow", at(0, 9, 0), 86400000, 9, 0, at(1, 9, 0)},
      {"6h at :30 from 07:10: hour ignored", at(0, 7, 10), 21600000, 9, 30, at(0, 12, 30)},
      {"6h at :30 from 05:50", at(0, 5, 50), 21600000, 9, 30, at(0, 6, 30)},
      {"6h at :30 from 23:00: after midnight", at(0, 23, 0), 21600000, 9, 30, at(1, 0, 30)},
      {"1h at :15 from 07:10", at(0, 7, 10), 3600000, 9, 15, at(0, 7, 15)},
      {"3d at 09:00 from 10:00: at least three days away", at(0, 10, 0), 259200000, 9, 0, at(4, 9, 0)},
      {"3d at 09:00 from 08:00", at(0, 8, 0), 259200000, 9, 0, at(3, 9, 0)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(time_of_day_first_due(r.now, r.interval_ms, r.hour, r.minute), r.due);
  }
  // Moving on after a firing keeps the time of day.
  EXPECT_EQ(time_of_day_advance(at(0, 9, 0), at(0, 9, 0, 2), 86400000, 9, 0), at(1, 9, 0));
  EXPECT_EQ(time_of_day_advance(at(0, 6, 30), at(0, 13, 0), 21600000, 9, 30), at(0, 18, 30));
  EXPECT_EQ(time_of_day_advance(at(0, 9, 0), at(0, 8, 0), 86400000, 9, 0), at(0, 9, 0));
}

TEST_F(TimeOfDaySchedule, UpdateTimersRequestTheirReloadAtTheTimeOfDay) {
  struct row {
    const char *what;
    uloop_timeout &timer;
    std::atomic<int> &interval_ms;
    std::atomic<int64_t> &due;
    void (*rearm)();
    uint32_t reason;
    const char *line;
  } rows[] = {
      {"lists", daemon_timers().lists_update, daemon_settings().lists_interval_ms, daemon_settings().lists_next_due,
       lists_update_timer_rearm, RELOAD_REASON_LISTS,
       "[daemon] Lists update timer fired, requesting reload"},
      {"subscriptions", daemon_timers().subscriptions_update, daemon_settings().subs_interval_ms,
       daemon_settings().subs_next_due, subscriptions_update_timer_rearm,
       RELOAD_REASON_SUBSCRIPTIONS, "[daemon] Subscriptions update timer fired"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    daemon_settings_reset_for_tests();
    r.interval_ms.store(86400000);
    reload_reason_mask().store(0);
    tree_.env().set_wall_time(at(0, 8, 59, 30));
    r.rearm();
    ASSERT_TRUE(r.timer.pending);
    EXPECT_LE(uloop_timeout_remaining64(&r.timer), 30000);
    EXPECT_GT(uloop_timeout_remaining64(&r.timer), 25000);

    tree_.env().advance_ms(30000);
    fire(r.timer);
    EXPECT_EQ(reload_reason_mask().load() & r.reason, r.reason);
    EXPECT_TRUE(daemon_timers().reload.pending);
    EXPECT_EQ(daemon_test::count_logged(r.line), 1);
    // The reload's completion re-arms: the next one is tomorrow at 09:00.
    r.rearm();
    EXPECT_GT(uloop_timeout_remaining64(&r.timer), 500000);
    EXPECT_EQ(r.due.load(), at(1, 9, 0));
  }
}

// NTP corrects the boot clock: a due time computed from the wrong clock is
// computed again from the right one, whichever way it moved.
TEST_F(TimeOfDaySchedule, ClockStepReschedulesInsteadOfFiring) {
  struct row {
    const char *what;
    int64_t stepped_to;
    int64_t due;
  } rows[] = {
      {"forward past the due time", at(0, 11, 0), at(1, 9, 0)},
      {"backward by a year", at(-365, 7, 0), at(-365, 9, 0)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    daemon_settings_reset_for_tests();
    reload_reason_mask().store(0);
    daemon_test::clear_logged();
    tree_.env().set_wall_time(at(0, 8, 59, 30));
    lists_update_timer_rearm();
    tree_.env().set_wall_time(r.stepped_to);
    fire(daemon_timers().lists_update);
    EXPECT_EQ(reload_reason_mask().load(), 0u);
    EXPECT_EQ(daemon_settings().lists_next_due.load(), r.due);
    EXPECT_TRUE(daemon_timers().lists_update.pending);
    EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().lists_update), TIME_OF_DAY_MAX_WAIT_MS);
    EXPECT_EQ(logged_count("[daemon] Wall clock stepped by "), 1);
  }
}

// Every reload's completion re-arms the timers. One that lands after 09:00
// but before the timer's own wake has run keeps 09:00 and fires at once;
// moved on to tomorrow, the day's update would be lost. After a step of the
// clock past 09:00 the re-arm reschedules instead, as the wake does.
TEST_F(TimeOfDaySchedule, AReArmBeforeTheWakeStillServesThePassedDueTime) {
  struct row {
    const char *what;
    bool step;
    int64_t due;
    bool fires;
  } rows[] = {
      {"a completion half a second after 09:00", false, at(0, 9, 0), true},
      {"a completion after the clock stepped to 11:00", true, at(1, 9, 0), false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    daemon_settings_reset_for_tests();
    daemon_settings().lists_interval_ms.store(86400000);
    reload_reason_mask().store(0);
    daemon_test::clear_logged();
    tree_.env().set_wall_time(at(0, 8, 59, 30));
    lists_update_timer_rearm();
    if (r.step)
      tree_.env().set_wall_time(at(0, 11, 0));
    else
      tree_.env().advance_ms(30500);
    lists_update_timer_rearm();
    EXPECT_EQ(daemon_settings().lists_next_due.load(), r.due);
    ASSERT_TRUE(daemon_timers().lists_update.pending);
    EXPECT_EQ(uloop_timeout_remaining64(&daemon_timers().lists_update) <= 0, r.fires);
    if (!r.fires) continue;
    fire(daemon_timers().lists_update);
    EXPECT_EQ(reload_reason_mask().load() & RELOAD_REASON_LISTS, RELOAD_REASON_LISTS);
    EXPECT_EQ(logged_count("[daemon] Lists update timer fired, requesting reload"), 1);
    // Served: the completion of the reload it asked for moves it on.
    lists_update_timer_rearm();
    EXPECT_EQ(daemon_settings().lists_next_due.load(), at(1, 9, 0));
    EXPECT_GT(uloop_timeout_remaining64(&daemon_timers().lists_update), 500000);
  }
}

// A long wait is cut into slices; a slice that ends before the due time
// waits again without firing.
TEST_F(TimeOfDaySchedule, EarlySliceWaitsOn) {
  tree_.env().set_wall_time(at(0, 10, 0));
  lists_update_timer_rearm();
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().lists_update), TIME_OF_DAY_MAX_WAIT_MS);
  EXPECT_GT(uloop_timeout_remaining64(&daemon_timers().lists_update), TIME_OF_DAY_MAX_WAIT_MS - 10000);
  tree_.env().advance_ms(TIME_OF_DAY_MAX_WAIT_MS);
  fire(daemon_timers().lists_update);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_TRUE(daemon_timers().lists_update.pending);
  EXPECT_EQ(daemon_settings().lists_next_due.load(), at(1, 9, 0));
}

}  // namespace

#include "daemon_sandbox.h"
#include "http_test_env.h"

#include <unistd.h>

#include <cstdlib>

namespace {

// The real daemon with its wall clock started at 08:40 and its periods
// divided by 20: the update timers armed at start-up fire at 09:00, twenty
// minutes of the daemon's clock later (60 s here). A start-up slower than that
// would arm them after 09:00, for the next day: the lead is the test's slack,
// and a cold start under the sanitizers on a busy two-core machine took more
// than 15 s.
TEST(TimeOfDayScheduleRun, UpdateTimersOfTheRealDaemonFireAtNine) {
  constexpr int kWait = 60000;  // a cold start also checks its DNS servers, slow on a busy machine
  constexpr int kLeadWait = 120000;  // the 60 s lead to 09:00 and as much again
  // The service API on loopback, so the lists update has something to fetch.
  ASSERT_TRUE(http_test::isolate());
  // The device identifier the API requests carry is the LAN link's address.
  ASSERT_EQ(std::system("ip link show br-lan >/dev/null 2>&1 || (ip link add br-lan type veth peer name kxpeer0 && "
                        "ip link set br-lan address 02:00:00:aa:bb:cc)"),
            0);
  http_test::peer api = http_test::start_http();
  ASSERT_TRUE(api.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(api.port()) + "/maker";
  daemon_sandbox::sandbox sb;
  sb.write_config(
      "config settings 'settings'\n\toption log_level 'debug'\n\toption update_interval '1d'\n"
      "\toption update_time '09:00'\n\toption subscription_update_interval '1d'\n"
      "\toption subscription_update_time '09:00'\n\toption api 'v2'\n\toption api_base '" + base +
      "'\n\toption api_fallback_base '" + base + "'\n");
  const pid_t pid = sb.start({"daemon"}, {"TZ=UTC", "KX_TEST_WALL_CLOCK=" + std::to_string(at(0, 8, 40))}, 20);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(daemon_sandbox::sandbox::wait_for(pid, "[daemon] Lists update timer fired, requesting reload", kLeadWait))
      << daemon_sandbox::log_of(pid);
  EXPECT_TRUE(daemon_sandbox::sandbox::wait_for(pid, "[daemon] Subscriptions update timer fired", kWait));
  // With no section the start-up apply downloads no lists: the lists update
  // the timer requested is what reaches the server.
  EXPECT_TRUE(daemon_sandbox::sandbox::wait_for(pid, "[daemon] Starting lists update", kWait));
  bool fetched = false;
  for (int waited = 0; !fetched && waited < kWait; waited += 200) {
    fetched = api.count("path", "/maker/v2/community-lists?") >= 1 && api.count("path", "/maker/v2/geoip?") >= 1;
    if (!fetched) usleep(200 * 1000);
  }
  EXPECT_TRUE(fetched);
  // Both clocks run at the divided pace: no step is seen.
  for (const std::string &line : daemon_sandbox::sandbox::texts(pid))
    EXPECT_EQ(line.find("Wall clock stepped"), std::string::npos) << line;
  kill(pid, SIGTERM);
  EXPECT_EQ(sb.wait_exit(pid, kWait), 0);
}

}  // namespace
