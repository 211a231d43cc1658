// The reload reason mask: names and priority of its bits, recovery causes,
// the re-queue of unhandled bits, and the reload timer's decisions on a real
// loop (busy slots, stale abandoned workers, a full run with its completion
// poll, the memory a collected run hands back).
#include "daemon/reload_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon/reload_worker.h"
#include "daemon/worker_slot.h"
#include "daemon_unit_support.h"
#include "platform/loop.h"
#include "platform/malloc_policy.h"

namespace {

using daemon_test::count_logged;
using daemon_test::tree;

TEST(ReloadReasons, NamesFollowTheirOwnOrder) {
  struct row {
    uint32_t bits;
    const char *name;
  };
  const row rows[] = {
      {0x1, "Config rebuild"},
      {0x2, "Lists update"},
      {0x4, "Forced full apply"},
      {0x8, "Engine reload"},
      {0x10, "sing-box reload"},
      {0x20, "Subscription update"},
      {0x40, "Force lists update"},
      {0x80, "Auto-install"},
      {0x100, "Sections auto-load"},
      {0x200, "Recovery reload"},
      {0x400, "Rollback"},
      {0x800, "Missing sections load"},
      {0x1000, "DNS list update"},
      {0, "Config rebuild"},
      {0x10000, "Config rebuild"},  // a cause bit alone names nothing
      // The name order differs from the worker's priority: lists before the
      // full rebuild, missing sections before the auto-load.
      {0x3, "Lists update"},
      {0x900, "Missing sections load"},
      {0x1fff, "Rollback"},
  };
  for (const row &r : rows) EXPECT_STREQ(reload_reason_name(r.bits), r.name) << std::hex << r.bits;
}

TEST(ReloadReasons, WorkerPicksOneKindByPriority) {
  struct row {
    uint32_t mask;
    uint32_t kind;
  };
  const row rows[] = {
      {0x21, 0x1},   {0x401, 0x400}, {0x605, 0x400}, {0x205, 0x4},  {0x241, 0x200},
      {0x41, 0x40},  {0x941, 0x40},  {0x901, 0x800}, {0x101, 0x100}, {0x3, 0x1},
      {0xa, 0x8},    {0x22, 0x2},    {0x30, 0x20},   {0x90, 0x10},   {0x1080, 0x80},
      {0x1000, 0x1000}, {0, 0},      {0x30000, 0},
  };
  for (const row &r : rows) EXPECT_EQ(reload_reason_primary(r.mask), r.kind) << std::hex << r.mask;
}

TEST(ReloadReasons, UnhandledBitsGoBackWithTheirCauses) {
  // A full rebuild of 0x21 hands 0x20 back.
  EXPECT_EQ(reload_worker_requeue_bits(0x21, 0x1), 0x20u);
  // Recovery with DNS causes picked before a full rebuild: the causes leave
  // with the recovery kind.
  EXPECT_EQ(reload_worker_requeue_bits(0x201 | (0x3u << 16), 0x200), 0x1u);
  // A rollback in front of a pending recovery keeps the recovery's causes.
  EXPECT_EQ(reload_worker_requeue_bits(0x600 | (0x8u << 16), 0x400), 0x200u | (0x8u << 16));
  EXPECT_EQ(reload_worker_requeue_bits(0x40, 0x40), 0u);
}

TEST(ReloadReasons, RecoveryIsDnsOnlyWhenEveryCauseIsADnsCause) {
  struct row {
    uint32_t mask;
    bool dns_only;
  };
  const row rows[] = {
      {0x200 | (0x3u << 16), true},     // bootstrap and dns-main
      {0x200 | (0x4u << 16), true},     // dnsmasq chain
      {0x200 | (0x400u << 16), true},   // return to the configured profile
      {0x201 | (0x200u << 16), false},  // unspecified cause: a recovery reload
      {0x200 | (0xau << 16), false},    // dns-main with a sing-box crash
      {0x200, false},                   // no cause at all
      {0x1 | (0x2u << 16), false},      // causes without the recovery kind
  };
  for (const row &r : rows) EXPECT_EQ(reload_worker_dns_only(r.mask), r.dns_only) << std::hex << r.mask;
}

class ReloadQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    daemon_settings_reset_for_tests();
  }
  void TearDown() override {
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
  }
  tree tree_;
};

TEST_F(ReloadQueueTest, DnsRecoveryRequestsCarryTheirCauses) {
  daemon_request_dns_recovery(0);
  EXPECT_EQ(reload_reason_mask().load(), 0x200u | (0x200u << 16));
  EXPECT_EQ(reload_dns_recovery_pending(), 0);  // 0x200 is no DNS cause

  reload_reason_mask().store(0);
  daemon_request_dns_recovery(0x9);
  EXPECT_EQ(reload_reason_mask().load(), 0x200u | (0x9u << 16));
  EXPECT_EQ(reload_dns_recovery_pending(), 1);
}

TEST_F(ReloadQueueTest, DnsCausesAreDroppedWhileRecoveryIsOff) {
  tree_.write_package("config settings 'settings'\n\toption dns_recovery_enabled '0'\n");
  daemon_request_dns_recovery(0x3);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_EQ(count_logged("[daemon] DNS recovery request ignored: automatic DNS recovery is disabled"), 1);

  daemon_request_dns_recovery(0x9);
  EXPECT_EQ(reload_reason_mask().load(), 0x200u | (0x8u << 16));
}

TEST_F(ReloadQueueTest, DnsRecoveryIsPendingWhileItsCausesAreInFlight) {
  reload_reason_mask().store(0x4u << 16);  // causes without the recovery bit
  EXPECT_EQ(reload_dns_recovery_pending(), 0);
  reload_reason_mask().store(0);
  reload_causes_in_flight().store(0x4);
  EXPECT_EQ(reload_dns_recovery_pending(), 1);
}

TEST_F(ReloadQueueTest, StoreIfChangedOnlyStoresNewNonZeroValues) {
  std::atomic<uint64_t> cell{0};
  EXPECT_EQ(atomic_store_if_changed(cell, 0), 0);
  EXPECT_EQ(atomic_store_if_changed(cell, 42), 1);
  EXPECT_EQ(atomic_store_if_changed(cell, 42), 0);
  EXPECT_EQ(atomic_store_if_changed(cell, 7), 1);
  EXPECT_EQ(cell.load(), 7u);
}

TEST_F(ReloadQueueTest, CountedMarkersAndPauseReasons) {
  int count = -1;
  std::string reason = "x";
  EXPECT_EQ(runtime_marker_read_count(RUNTIME_MARKER_HEALTH_SUSPENDED, &count, &reason, 512), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(daemon_runtime_paused(), 0);

  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_HEALTH_SUSPENDED, "3\nsing-box down\r\n"), 0);
  EXPECT_EQ(runtime_marker_read_count(RUNTIME_MARKER_HEALTH_SUSPENDED, &count, &reason, 512), 1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(reason, "sing-box down");
  EXPECT_EQ(daemon_runtime_paused(), 1);
  std::string block;
  EXPECT_EQ(daemon_runtime_block_reason(&block), 1);
  EXPECT_EQ(block, "health suspended (sing-box down)");

  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, "1"), 0);
  EXPECT_EQ(daemon_runtime_block_reason(&block), 1);
  EXPECT_EQ(block, "sing-box manually stopped");
}

// The reload timer on a real loop.
class ReloadTimerTest : public ReloadQueueTest {
 protected:
  void SetUp() override {
    ReloadQueueTest::SetUp();
    ASSERT_EQ(uloop_init(), 0);
    daemon_timers_init();
  }
  void TearDown() override {
    worker_slot &slot = worker_slot_of(WORKER_RELOAD);
    if (slot.active.load()) pthread_join(slot.thread, nullptr);
    uloop_done();
    ReloadQueueTest::TearDown();
  }
  static int64_t remaining(uloop_timeout &t) { return uloop_timeout_remaining64(&t); }
  // Runs the loop until the reload worker was collected or the time is up.
  void run_until_collected(uint64_t count, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (reload_count() < count && std::chrono::steady_clock::now() < end) uloop_run_timeout(50);
  }
};

TEST_F(ReloadTimerTest, AnEmptyMaskStartsNothing) {
  reload_timer_cb(&daemon_timers().reload);
  EXPECT_FALSE(worker_slot_of(WORKER_RELOAD).active.load());
  EXPECT_FALSE(daemon_timers().reload.pending);
  EXPECT_FALSE(daemon_timers().reload_completion_poll.pending);
}

TEST_F(ReloadTimerTest, BusyWorkWaitsInTwoSecondSteps) {
  struct busy_case {
    int kind;
    bool abandoned;  // else active
  };
  const busy_case cases[] = {{WORKER_RELOAD, false},        {WORKER_HEALTH, false},
                             {WORKER_AUTO_INSTALL, false},  {WORKER_STOP_SINGBOX, false},
                             {WORKER_AUTO_INSTALL, true},   {WORKER_VERSION_CHECK, true},
                             {WORKER_STOP_SINGBOX, true},   {WORKER_ZAPRET, true}};
  for (const busy_case &c : cases) {
    worker_slots_reset_for_tests();
    worker_slot &slot = worker_slot_of(c.kind);
    if (c.abandoned)
      slot.abandoned.store(1);
    else
      slot.active.store(1);
    reload_reason_mask().store(0x1);
    reload_timer_cb(&daemon_timers().reload);
    EXPECT_EQ(reload_reason_mask().load(), 0x1u) << worker_kind_name(c.kind);
    EXPECT_GT(remaining(daemon_timers().reload), 1000) << worker_kind_name(c.kind);
    EXPECT_LE(remaining(daemon_timers().reload), 2000) << worker_kind_name(c.kind);
    slot.active.store(0);
    uloop_timeout_cancel(&daemon_timers().reload);
  }
}

TEST_F(ReloadTimerTest, AbandonedReloadAndHealthWorkersDoNotBlock) {
  worker_slot_of(WORKER_RELOAD).abandoned.store(1);
  worker_slot_of(WORKER_HEALTH).abandoned.store(1);
  reload_reason_mask().store(0x1);
  reload_timer_cb(&daemon_timers().reload);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_TRUE(worker_slot_of(WORKER_RELOAD).active.load());
  EXPECT_TRUE(daemon_timers().reload_completion_poll.pending);
}

TEST_F(ReloadTimerTest, AStaleAbandonedAutoInstallWorkerStopsBlockingAfterItsLimit) {
  worker_slot &ai = worker_slot_of(WORKER_AUTO_INSTALL);
  ai.abandoned.store(1);
  ai.abandoned_at.store(1000);
  reload_reason_mask().store(0x1);

  tree_.env().set_wall_time(1299);
  reload_timer_cb(&daemon_timers().reload);
  EXPECT_EQ(reload_reason_mask().load(), 0x1u);
  EXPECT_EQ(ai.abandoned.load(), 1);

  tree_.env().set_wall_time(1300);
  reload_timer_cb(&daemon_timers().reload);
  EXPECT_EQ(ai.abandoned.load(), 0);
  EXPECT_EQ(ai.abandoned_at.load(), 0);
  EXPECT_EQ(count_logged("[daemon] Forcing clear of 1 stale abandoned auto_install worker(s) after 300s; daemon "
                         "will stop treating them as busy"),
            1);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_TRUE(worker_slot_of(WORKER_RELOAD).active.load());
}

TEST_F(ReloadTimerTest, ARunIsCollectedAndWhatItLeftStartsTheNextOne) {
  reload_reason_mask().store(0x21);
  reload_timer_cb(&daemon_timers().reload);
  EXPECT_GT(remaining(daemon_timers().reload_completion_poll), 900);
  EXPECT_LE(remaining(daemon_timers().reload_completion_poll), 1000);
  run_until_collected(1, 60000);
  ASSERT_EQ(reload_count(), 1u);

  EXPECT_EQ(reload_outcome().kind.load(), 0x1u);
  EXPECT_EQ(reload_outcome().result.load(), -1);
  EXPECT_FALSE(worker_slot_of(WORKER_RELOAD).active.load());
  EXPECT_GT(reload_last_time(), 0);
  EXPECT_EQ(count_logged("[daemon] Reload reason 0x1 processed; re-queued remaining reasons 0x20"), 1);
  EXPECT_EQ(count_logged("[daemon] Config rebuild failed (ret=-1)"), 1);
  // The subscription update waits in the mask; the timer runs it 100 ms on.
  EXPECT_EQ(reload_reason_mask().load(), 0x20u);
  EXPECT_TRUE(daemon_timers().reload.pending);
  EXPECT_LE(remaining(daemon_timers().reload), 100);

  run_until_collected(2, 60000);
  ASSERT_EQ(reload_count(), 2u);
  // No section has subscriptions: the update has nothing to change.
  EXPECT_EQ(reload_outcome().kind.load(), 0x20u);
  EXPECT_EQ(reload_outcome().result.load(), 0);
  EXPECT_EQ(count_logged("[daemon] Reload requested, no changes applied"), 1);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
}

TEST_F(ReloadTimerTest, RequestsDuringARunAreCoalescedIntoOneMoreRun) {
  reload_reason_mask().store(0x1);
  reload_timer_cb(&daemon_timers().reload);
  ASSERT_TRUE(worker_slot_of(WORKER_RELOAD).active.load());
  // Two requests while the worker runs: the timer keeps waiting for it.
  reload_request_on_loop(0x1, RELOAD_DELAY_REQUEST);
  reload_request_on_loop(0x1, RELOAD_DELAY_REQUEST);
  run_until_collected(2, 60000);
  EXPECT_EQ(reload_count(), 2u);
  EXPECT_EQ(count_logged("[daemon] Config rebuild failed (ret=-1)"), 2);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
}

// The status flag of the last reload changes only when the completion poll
// collects one: the outcome of a reload still running (-1 until it ends)
// never reads as a failure.
TEST_F(ReloadTimerTest, TheFailedFlagFollowsTheLastCollectedReload) {
  worker_slot &slot = worker_slot_of(WORKER_RELOAD);
  auto run = [&](int result, bool collect) {
    uint32_t generation = worker_slot_begin(WORKER_RELOAD);
    reload_outcome().kind.store(RELOAD_REASON_FULL);
    reload_outcome().result.store(-1);
    ASSERT_EQ(pthread_create(&slot.thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr), 0);
    if (!collect) return;
    reload_worker_finish(generation, result);
    reload_completion_poll_cb(&daemon_timers().reload_completion_poll);
    uloop_timeout_cancel(&daemon_timers().reload);
    uloop_timeout_cancel(&daemon_timers().premium_refresh_scan);
  };
  EXPECT_FALSE(reload_last_failed());
  run(0, true);
  EXPECT_EQ(reload_count(), 1u);
  EXPECT_FALSE(reload_last_failed());
  run(-1, false);  // in flight: its outcome reads -1
  EXPECT_FALSE(reload_last_failed());
  reload_worker_finish(slot.generation.load(), -1);
  reload_completion_poll_cb(&daemon_timers().reload_completion_poll);
  EXPECT_EQ(reload_count(), 2u);
  EXPECT_TRUE(reload_last_failed());
  run(1, true);  // a lists update with download errors is not a failure
  EXPECT_FALSE(reload_last_failed());
}

// Whatever a collected run ended in, the loop hands the free memory back
// once, after joining the worker's thread: a poll that finds the worker still
// running leaves the allocator alone.
TEST_F(ReloadTimerTest, ACollectedRunHandsItsMemoryBack) {
  struct outcome_case {
    const char *name;
    int result;
    bool cancelled;
  };
  const outcome_case cases[] = {
      {"applied", 0, false}, {"failed", -1, false}, {"lists with errors", 1, false}, {"cancelled", -1, true}};
  worker_slot &slot = worker_slot_of(WORKER_RELOAD);
  for (const outcome_case &c : cases) {
    const uint32_t generation = worker_slot_begin(WORKER_RELOAD);
    reload_outcome().kind.store(RELOAD_REASON_FULL);
    reload_outcome().cancelled.store(c.cancelled ? 1 : 0);
    ASSERT_EQ(pthread_create(&slot.thread, nullptr, [](void *) -> void * { return nullptr; }, nullptr), 0);
    const uint64_t before = malloc_policy_releases();
    reload_completion_poll_cb(&daemon_timers().reload_completion_poll);
    EXPECT_EQ(malloc_policy_releases(), before) << c.name << ": the worker has not finished";
    reload_worker_finish(generation, c.result);
    reload_completion_poll_cb(&daemon_timers().reload_completion_poll);
    EXPECT_EQ(malloc_policy_releases(), before + 1) << c.name;
    EXPECT_FALSE(slot.active.load()) << c.name;
    reload_outcome().cancelled.store(0);
    for (uloop_timeout *t : {&daemon_timers().reload, &daemon_timers().premium_refresh_scan,
                             &daemon_timers().reload_completion_poll})
      uloop_timeout_cancel(t);
  }
}

}  // namespace
