// The zapret2 worker's loop side: the busy test of the bus refresh (one row
// per slot), the nightly strategies timer's skips and retries, and the
// delay to the next local midnight it arms with.
#include "daemon/time_of_day_schedule.h"
#include "daemon/zapret_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/runtime_state.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon/periodic_jobs.h"
#include "daemon/reload_queue.h"
#include "daemon/worker_slot.h"
#include "daemon_unit_support.h"
#include "platform/loop.h"

namespace {

using daemon_test::count_logged;
using daemon_test::tree;

class ZapretWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    worker_slots_reset_for_tests();
    daemon_settings_reset_for_tests();
    reload_queue_reset_for_tests();
    ASSERT_EQ(uloop_init(), 0);
    daemon_timers_init();
  }
  void TearDown() override {
    uloop_done();
    worker_slots_reset_for_tests();
    daemon_settings_reset_for_tests();
  }
  static int64_t remaining(uloop_timeout &t) { return uloop_timeout_remaining64(&t); }
  tree tree_;
};

TEST_F(ZapretWorker, TheBusRefreshIsRefusedWhileOtherWorkRuns) {
  struct row {
    int kind;
    bool abandoned;  // else active
    const char *code;
  };
  const row rows[] = {
      {WORKER_RELOAD, false, "busy"},        {WORKER_HEALTH, false, "busy"},
      {WORKER_AUTO_INSTALL, false, "busy"},  {WORKER_ZAPRET, false, "busy"},
      {WORKER_STOP_SINGBOX, false, "busy"},  {WORKER_AUTO_INSTALL, true, "busy"},
      {WORKER_STOP_SINGBOX, true, "busy"},   {WORKER_ZAPRET, true, "busy"},
      // An abandoned failover worker may still be switching outbounds.
      {WORKER_FAILOVER, true, "busy"},
      // Abandoned reload, health and version-check workers do not hold it.
      {WORKER_RELOAD, true, nullptr},        {WORKER_HEALTH, true, nullptr},
      {WORKER_VERSION_CHECK, true, nullptr},
  };
  for (const row &r : rows) {
    worker_slots_reset_for_tests();
    worker_slot &slot = worker_slot_of(r.kind);
    if (r.abandoned) {
      slot.abandoned.store(1);
      slot.abandoned_at.store(time(nullptr));
    } else {
      slot.active.store(1);
    }
    const char *code = zapret_refresh_busy();
    EXPECT_STREQ(code ? code : "(none)", r.code ? r.code : "(none)")
        << worker_kind_name(r.kind) << (r.abandoned ? " abandoned" : " active");
  }
}

TEST_F(ZapretWorker, MillisecondsUntilTheNextLocalMidnight) {
  struct row {
    int64_t at;  // UTC
    int ms;
  };
  const int64_t day = 1767225600;  // 2026-01-01 00:00:00
  const row rows[] = {
      {day, 86400000},
      {day - 1, 1000},                // 23:59:59
      {day + 12 * 3600 + 30, 43170000},
  };
  for (const row &r : rows) {
    tree_.env().set_wall_time(r.at);
    EXPECT_EQ(ms_until_next_midnight(), r.ms) << r.at;
  }
}

TEST_F(ZapretWorker, TheStrategiesTimerWaitsForBusyWorkAndSkipsWhileHealthIsSuspended) {
  const int64_t noon = 1767225600 + 12 * 3600;
  tree_.env().set_wall_time(noon);
  uloop_timeout &timer = daemon_timers().zapret_strategies;

  // Off: nothing runs and nothing is armed.
  daemon_settings().zapret2_auto_strategies.store(0);
  zapret_strategies_timer_cb(&timer);
  EXPECT_FALSE(timer.pending);

  daemon_settings().zapret2_auto_strategies.store(1);
  for (int kind : {WORKER_RELOAD, WORKER_FAILOVER}) {
    worker_slots_reset_for_tests();
    worker_slot_of(kind).active.store(1);
    zapret_strategies_timer_cb(&timer);
    EXPECT_FALSE(worker_slot_of(WORKER_ZAPRET).active.load()) << worker_kind_name(kind);
    EXPECT_TRUE(daemon_test::armed_for(timer, 10000)) << worker_kind_name(kind);
  }
  worker_slots_reset_for_tests();
  worker_slot_of(WORKER_FAILOVER).abandoned.store(1);
  worker_slot_of(WORKER_FAILOVER).abandoned_at.store(noon);
  zapret_strategies_timer_cb(&timer);
  EXPECT_LE(remaining(timer), 10000);

  // Suspended: one line for a run of skips, the next look at midnight.
  worker_slots_reset_for_tests();
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_HEALTH_SUSPENDED, "sing-box down"), 0);
  zapret_strategies_timer_cb(&timer);
  zapret_strategies_timer_cb(&timer);
  EXPECT_EQ(count_logged("[daemon] Zapret strategies skipped: health suspended (sing-box down)"), 1);
  EXPECT_GT(remaining(timer), 43190000);
  EXPECT_LE(remaining(timer), 43200000);
  EXPECT_FALSE(worker_slot_of(WORKER_ZAPRET).active.load());
}

std::atomic<bool> hanging_worker_release{false};
void *hanging_worker(void *) {
  while (!hanging_worker_release.load()) usleep(1000);
  return nullptr;
}

// A worker that never returns is detached after 300 polls; the nightly
// timer then looks again at midnight.
TEST_F(ZapretWorker, AStuckWorkerIsDetachedAndTheNightlyCheckRearmed) {
  tree_.env().set_wall_time(1767225600 + 18 * 3600);
  daemon_settings().zapret2_auto_strategies.store(1);
  hanging_worker_release.store(false);
  worker_slot &slot = worker_slot_of(WORKER_ZAPRET);
  worker_slot_begin(WORKER_ZAPRET);
  ASSERT_EQ(pthread_create(&slot.thread, nullptr, hanging_worker, nullptr), 0);
  for (int i = 0; i < 299; ++i) zapret_poll_cb(&daemon_timers().zapret_poll);
  EXPECT_TRUE(slot.active.load());
  EXPECT_EQ(count_logged("[daemon] Zapret worker stuck for 300s, detaching"), 0);
  zapret_poll_cb(&daemon_timers().zapret_poll);
  EXPECT_EQ(count_logged("[daemon] Zapret worker stuck for 300s, detaching"), 1);
  EXPECT_FALSE(slot.active.load());
  EXPECT_EQ(slot.abandoned.load(), 1);
  EXPECT_TRUE(daemon_test::armed_for(daemon_timers().zapret_strategies, 6 * 3600 * 1000));
  hanging_worker_release.store(true);
}

}  // namespace
