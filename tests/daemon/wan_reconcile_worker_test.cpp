// One WAN reconciliation run on its own thread: it defers while the config
// apply lock is held, does nothing during shutdown, and a request made while
// it runs is remembered instead of arming a timer.
#include <gtest/gtest.h>

#include "apply/config_apply_lock.h"
#include "core/daemon_state.h"
#include "daemon/network_monitors.h"

namespace {

TEST(WanReconcileWorker, DefersOnABusyApplyLockAndIdlesDuringShutdown) {
  ASSERT_EQ(wan_reconcile_worker_active(), 0);
  ASSERT_EQ(config_apply_trylock(), 1);
  ASSERT_EQ(wan_reconcile_start_worker(), 0);
  EXPECT_EQ(wan_reconcile_start_worker(), EBUSY);
  wan_reconcile_schedule(1000);
  EXPECT_EQ(wan_reconcile_join(), 0);
  EXPECT_EQ(wan_reconcile_last_result(), -2);
  EXPECT_TRUE(wan_reconcile_rerun_requested());
  EXPECT_EQ(wan_reconcile_worker_active(), 0);
  config_apply_unlock();

  daemon_shutdown_requested.store(1);
  ASSERT_EQ(wan_reconcile_start_worker(), 0);
  EXPECT_EQ(wan_reconcile_join(), 0);
  EXPECT_EQ(wan_reconcile_last_result(), 0);
  EXPECT_EQ(wan_reconcile_worker_active(), 0);
  daemon_shutdown_requested.store(0);
}

}  // namespace
