// Worker slots: the abandon/finish race decided by one compare-and-swap,
// generations that keep a late finish from touching a new worker, the
// abandoned counters and their stale limits.
#include "daemon/worker_slot.h"

#include <gtest/gtest.h>

#include <atomic>

#include "daemon/daemon_clock.h"
#include "daemon/reload_queue.h"
#include "daemon_unit_support.h"

namespace {

using daemon_test::count_logged;
using daemon_test::tree;

class WorkerSlotTest : public ::testing::Test {
 protected:
  void SetUp() override { worker_slots_reset_for_tests(); }
  void TearDown() override {
    worker_slots_reset_for_tests();
  }
  tree tree_;
};

TEST_F(WorkerSlotTest, AbandonWinsOverARunningWorker) {
  worker_slot &slot = worker_slot_of(WORKER_HEALTH);
  uint32_t gen = worker_slot_begin(WORKER_HEALTH);
  EXPECT_TRUE(slot.active.load());
  EXPECT_EQ(worker_try_abandon(WORKER_HEALTH), 1);
  EXPECT_EQ(slot.state.load(), WORKER_STATE_ABANDONED);
  EXPECT_EQ(slot.abandoned.load(), 1);
  EXPECT_EQ(slot.generation.load(), gen + 1);

  // The late finish of the abandoned thread only counts itself down.
  health_worker_finish(gen);
  EXPECT_FALSE(slot.done.load());
  EXPECT_EQ(slot.abandoned.load(), 0);
}

TEST_F(WorkerSlotTest, AWorkerThatFinishedFirstIsJoinedNotAbandoned) {
  worker_slot &slot = worker_slot_of(WORKER_FAILOVER);
  uint32_t gen = worker_slot_begin(WORKER_FAILOVER);
  slot.abandoned.store(2);  // earlier abandoned threads still running
  failover_worker_finish(gen);
  EXPECT_TRUE(slot.done.load());
  EXPECT_EQ(slot.state.load(), WORKER_STATE_FINISHED);
  EXPECT_EQ(worker_try_abandon(WORKER_FAILOVER), 0);
  EXPECT_EQ(slot.abandoned.load(), 2);  // back to its old value
  EXPECT_EQ(slot.generation.load(), gen);
}

TEST_F(WorkerSlotTest, ALateFinishNeverMarksTheNextWorkerDone) {
  worker_slot &slot = worker_slot_of(WORKER_RELOAD);
  uint32_t old_gen = worker_slot_begin(WORKER_RELOAD);
  ASSERT_EQ(worker_try_abandon(WORKER_RELOAD), 1);
  slot.active.store(0);
  uint32_t new_gen = worker_slot_begin(WORKER_RELOAD);  // a new worker of the same kind
  ASSERT_NE(new_gen, old_gen);

  reload_worker_finish(old_gen, 0);
  EXPECT_FALSE(slot.done.load());
  EXPECT_EQ(slot.state.load(), WORKER_STATE_RUNNING);
  EXPECT_EQ(slot.abandoned.load(), 0);

  reload_worker_finish(new_gen, 0);
  EXPECT_TRUE(slot.done.load());
}

TEST_F(WorkerSlotTest, ReleaseNeverGoesBelowZeroAndClearsTheAbandonTime) {
  std::atomic<int32_t> abandoned{2};
  std::atomic<int64_t> at{500};
  worker_abandoned_release(abandoned, at);
  EXPECT_EQ(abandoned.load(), 1);
  EXPECT_EQ(at.load(), 500);
  worker_abandoned_release(abandoned, at);
  EXPECT_EQ(abandoned.load(), 0);
  EXPECT_EQ(at.load(), 0);
  at.store(700);
  worker_abandoned_release(abandoned, at);  // already forced to 0
  EXPECT_EQ(abandoned.load(), 0);
  EXPECT_EQ(at.load(), 0);
}

TEST_F(WorkerSlotTest, SnapshotListsEveryCounterInOrder) {
  const int kinds[] = {WORKER_RELOAD,       WORKER_HEALTH,        WORKER_FAILOVER,    WORKER_ZAPRET,
                       WORKER_AUTO_INSTALL, WORKER_VERSION_CHECK, WORKER_STOP_SINGBOX};
  for (int i = 0; i < 7; ++i) worker_slot_of(kinds[i]).abandoned.store(i + 1);
  diag_worker_abandoned().store(8);
  auto snap = worker_abandoned_snapshot();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(snap[i], i + 1);
  EXPECT_EQ(worker_abandoned_total(snap), 36);
}

TEST_F(WorkerSlotTest, DiagWorkerAbandonUsesItsOwnCounter) {
  diag_worker_state diag;
  EXPECT_EQ(diag_worker_try_abandon(&diag), 1);
  EXPECT_EQ(diag_worker_abandoned().load(), 1);
  diag_worker_state finished;
  finished.state.store(WORKER_STATE_FINISHED);
  EXPECT_EQ(diag_worker_try_abandon(&finished), 0);
  EXPECT_EQ(diag_worker_abandoned().load(), 1);
}

TEST_F(WorkerSlotTest, StaleLimitsPerKind) {
  struct stale_case {
    int kind;
    int limit;  // 0: never forced
  };
  const stale_case cases[] = {{WORKER_FAILOVER, 60},      {WORKER_ZAPRET, 300},       {WORKER_AUTO_INSTALL, 300},
                              {WORKER_VERSION_CHECK, 60}, {WORKER_STOP_SINGBOX, 60},  {WORKER_RELOAD, 0},
                              {WORKER_HEALTH, 0}};
  for (const stale_case &c : cases) {
    worker_slots_reset_for_tests();
    worker_slot &slot = worker_slot_of(c.kind);
    slot.abandoned.store(2);
    slot.abandoned_at.store(10000);
    tree_.env().set_wall_time(10000 + (c.limit ? c.limit - 1 : 100000));
    workers_clear_stale_abandoned();
    if (c.limit == 0) {
      EXPECT_EQ(slot.abandoned.load(), 2) << worker_kind_name(c.kind);
      continue;
    }
    EXPECT_EQ(slot.abandoned.load(), 2) << worker_kind_name(c.kind);
    tree_.env().set_wall_time(10000 + c.limit);
    workers_clear_stale_abandoned();
    EXPECT_EQ(slot.abandoned.load(), 0) << worker_kind_name(c.kind);
    EXPECT_EQ(slot.abandoned_at.load(), 0) << worker_kind_name(c.kind);
    EXPECT_EQ(count_logged("[daemon] Forcing clear of 2 stale abandoned " + std::string(worker_kind_name(c.kind)) +
                           " worker(s) after " + std::to_string(c.limit) +
                           "s; daemon will stop treating them as busy"),
              1);
  }
}

TEST_F(WorkerSlotTest, AnAbandonTimeInTheFutureOrMissingIsNotStale) {
  tree_.env().set_wall_time(5000);
  worker_slot &slot = worker_slot_of(WORKER_ZAPRET);
  slot.abandoned.store(1);
  slot.abandoned_at.store(9000);
  workers_clear_stale_abandoned();
  EXPECT_EQ(slot.abandoned.load(), 1);
  slot.abandoned_at.store(0);
  workers_clear_stale_abandoned();
  EXPECT_EQ(slot.abandoned.load(), 1);
  // A counter already at 0 drops a leftover abandon time.
  slot.abandoned.store(0);
  slot.abandoned_at.store(100);
  workers_clear_stale_abandoned();
  EXPECT_EQ(slot.abandoned_at.load(), 0);
}

TEST_F(WorkerSlotTest, VersionStatusNeedsACheck) {
  version_check_set_status(false, true, "0.9.0");
  EXPECT_FALSE(version_check_get_status().update_available);
  version_check_set_status(true, true, std::string(80, '9').c_str());
  version_check_status s = version_check_get_status();
  EXPECT_TRUE(s.checked);
  EXPECT_TRUE(s.update_available);
  EXPECT_EQ(s.latest.size(), 63u);
}

}  // namespace
