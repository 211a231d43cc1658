// The HTTP cache prune's stale-cache snapshot, and the DNS background retry
// on a real loop: which retry the markers and the pending DNS recovery ask
// for, how long until the next look, and when it only waits.
#include "daemon/periodic_jobs.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>

#include "components/singbox_runtime.h"
#include "core/runtime_state.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon/reload_queue.h"
#include "daemon/worker_slot.h"
#include "daemon_unit_support.h"
#include "dns/dns_recovery.h"
#include "platform/loop.h"

namespace {

using daemon_test::count_logged;
using daemon_test::tree;

class DnsBackgroundRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    daemon_settings_reset_for_tests();
    ASSERT_EQ(uloop_init(), 0);
    daemon_timers_init();
  }
  void TearDown() override {
    uloop_done();
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
  }
  static int64_t next_look_ms() { return uloop_timeout_remaining64(&daemon_timers().dns_background_retry); }
  tree tree_;
};

TEST_F(DnsBackgroundRetry, MarkersAndPendingRecoveryChooseTheRetry) {
  struct row {
    const char *no_internet;  // nullptr: marker absent
    bool startup_deferred;
    bool bootstrap_retry;
    uint32_t mask;
    int next_ms;
    const char *line;  // nullptr: nothing requested
  };
  const uint32_t bootstrap = RELOAD_REASON_RECOVERY | (RELOAD_CAUSE_BOOTSTRAP_DNS << RELOAD_CAUSE_SHIFT);
  const row rows[] = {
      {"3", false, false, RELOAD_REASON_FULL, 30000, "Internet retry timer: requesting startup reload"},
      // A text that is no count reads as 0 attempts.
      {"none", false, true, RELOAD_REASON_FULL, 30000, "Internet retry timer: requesting startup reload"},
      {"12", false, false, RELOAD_REASON_FULL, 300000,
       "Startup deferred retry timer: requesting background startup reload"},
      {nullptr, true, true, RELOAD_REASON_FULL, 300000,
       "Startup deferred retry timer: requesting background startup reload"},
      {nullptr, false, true, bootstrap, 300000,
       "DNS background retry timer: requesting bootstrap recovery while preserving the current runtime"},
      {nullptr, false, false, 0, 30000, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.no_internet ? r.no_internet : "-") + (r.startup_deferred ? " deferred" : "") +
                 (r.bootstrap_retry ? " bootstrap" : ""));
    reload_reason_mask().store(0);
    if (daemon_timers().reload.pending) uloop_timeout_cancel(&daemon_timers().reload);
    daemon_test::clear_logged();
    runtime_state_clear_marker(RUNTIME_MARKER_NO_INTERNET);
    runtime_state_clear_marker(RUNTIME_MARKER_STARTUP_DEFERRED);
    if (r.no_internet) {
      ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_NO_INTERNET, r.no_internet), 0);
    }
    if (r.startup_deferred) {
      ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_STARTUP_DEFERRED, "DNS chain"), 0);
    }
    ASSERT_EQ(runtime_state_set_bootstrap_retry(r.bootstrap_retry, dns_bootstrap_retry_fingerprint()), 0);

    dns_background_retry_cb(&daemon_timers().dns_background_retry);
    EXPECT_EQ(reload_reason_mask().load(), r.mask);
    EXPECT_EQ(daemon_timers().reload.pending, r.mask != 0);
    EXPECT_GT(next_look_ms(), r.next_ms / 2);
    EXPECT_LE(next_look_ms(), r.next_ms);
    if (r.line) {
      EXPECT_EQ(count_logged(std::string("[daemon] ") + r.line), 1);
    }
  }
}

// A stopped engine and a running reload keep the timer looking without a
// request.
TEST_F(DnsBackgroundRetry, ManualStopOrARunningReloadRequestsNothing) {
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_NO_INTERNET, "2"), 0);
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, "1"), 0);
  dns_background_retry_cb(&daemon_timers().dns_background_retry);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_TRUE(daemon_timers().dns_background_retry.pending);
  EXPECT_FALSE(daemon_timers().reload.pending);

  ASSERT_EQ(runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 0);
  worker_slot_begin(WORKER_RELOAD);
  dns_background_retry_cb(&daemon_timers().dns_background_retry);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_LE(next_look_ms(), 30000);
  // The marker stays for the retry once the reload is done.
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_NO_INTERNET), 1);
}

// The hourly prune replaces the stale-cache snapshot on flash with the
// runtime tree as it is now (the engine's log left out), and looks again in
// an hour.
using HttpCachePrune = DnsBackgroundRetry;

TEST_F(HttpCachePrune, ReplacesTheStaleCacheSnapshot) {
  const std::string live = tree_.root() + "/tmp/kestrelix", snapshot = tree_.root() + "/etc/kestrelix/stale_cache";
  ASSERT_EQ(system(("mkdir -p " + live + "/rulesets " + snapshot).c_str()), 0);
  daemon_test::write_file(live + "/rulesets/ads.json", "{}");
  daemon_test::write_file(live + "/sing-box.stderr", "ERROR[0000] an hour of the engine's log\n");
  daemon_test::write_file(snapshot + "/gone.json", "{}");
  http_cache_prune_timer_cb(&daemon_timers().http_cache_prune);
  EXPECT_EQ(daemon_test::read_file(snapshot + "/rulesets/ads.json"), "{}");
  // The engine's errors file is emptied first: its log never reaches the
  // flash, nor grows for as long as the engine runs.
  EXPECT_EQ(daemon_test::read_file(live + "/sing-box.stderr"), "");
  EXPECT_EQ(daemon_test::read_file(snapshot + "/sing-box.stderr"), "");
  EXPECT_NE(access((snapshot + "/gone.json").c_str(), F_OK), 0) << "the snapshot is replaced, not merged";
  EXPECT_TRUE(daemon_timers().http_cache_prune.pending);
  EXPECT_GT(uloop_timeout_remaining64(&daemon_timers().http_cache_prune), 3000000);
}

}  // namespace

// ---- the lifecycle timers: busy retries, hand-offs and stuck workers ---------

namespace {

using LifecycleTimers = DnsBackgroundRetry;

// A worker thread that runs until released, standing in for one that hangs
// (detached by the code under test, so it reads nothing of the test's).
std::atomic<bool> hanging_worker_release{false};
void *hanging_worker(void *) {
  while (!hanging_worker_release.load()) usleep(1000);
  return nullptr;
}

TEST_F(LifecycleTimers, TheVersionCheckWaitsForOtherWork) {
  struct row {
    int kind;
    bool abandoned;
  } rows[] = {{WORKER_FAILOVER, false}, {WORKER_RELOAD, false}, {WORKER_AUTO_INSTALL, true},
              {WORKER_VERSION_CHECK, true}, {WORKER_ZAPRET, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(worker_kind_name(r.kind));
    worker_slots_reset_for_tests();
    if (r.abandoned) {
      worker_slot_of(r.kind).abandoned.store(1);
      worker_slot_of(r.kind).abandoned_at.store(time(nullptr));
    } else {
      worker_slot_of(r.kind).active.store(1);
    }
    version_check_timer_cb(&daemon_timers().version_check);
    EXPECT_FALSE(worker_slot_of(WORKER_VERSION_CHECK).active.load());
    EXPECT_TRUE(daemon_test::armed_for(daemon_timers().version_check, 5000));
    EXPECT_FALSE(daemon_timers().version_check_poll.pending);
  }
}

// A version check that never returns is detached after 90 polls: its slot
// counts it as abandoned, the status says unchecked, and the timer comes
// back in five seconds.
TEST_F(LifecycleTimers, AStuckVersionCheckIsDetached) {
  version_check_set_status(true, true, "0.9.0-r1");
  hanging_worker_release.store(false);
  worker_slot &slot = worker_slot_of(WORKER_VERSION_CHECK);
  worker_slot_begin(WORKER_VERSION_CHECK);
  ASSERT_EQ(pthread_create(&slot.thread, nullptr, hanging_worker, nullptr), 0);
  for (int i = 0; i < 90; ++i) version_check_poll_cb(&daemon_timers().version_check_poll);
  EXPECT_TRUE(slot.active.load());
  EXPECT_EQ(count_logged("[daemon] Version check worker stuck for 90s, detaching"), 0);
  version_check_poll_cb(&daemon_timers().version_check_poll);
  EXPECT_EQ(count_logged("[daemon] Version check worker stuck for 90s, detaching"), 1);
  EXPECT_FALSE(slot.active.load());
  EXPECT_EQ(slot.abandoned.load(), 1);
  EXPECT_FALSE(version_check_get_status().checked);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().version_check), 5000);
  hanging_worker_release.store(true);
}

TEST_F(LifecycleTimers, TheStartupComponentPassIsHandedToTheReloadWorker) {
  worker_slot_of(WORKER_HEALTH).active.store(1);
  startup_auto_install_timer_cb(&daemon_timers().startup_auto_install);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_TRUE(daemon_test::armed_for(daemon_timers().startup_auto_install, 5000));

  worker_slots_reset_for_tests();
  uloop_timeout_cancel(&daemon_timers().startup_auto_install);
  startup_auto_install_timer_cb(&daemon_timers().startup_auto_install);
  EXPECT_EQ(reload_reason_mask().load(), RELOAD_REASON_AUTO_INSTALL);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().reload), RELOAD_DELAY_REQUEST);
  EXPECT_FALSE(daemon_timers().startup_auto_install.pending);
  EXPECT_EQ(count_logged("[daemon] Startup auto-install check deferred until after initial config reload"), 1);
}

// On a file that does not load the start-up sync of the installed
// components' flags would fail to set every flag and count itself done; it
// waits instead, and syncs once the file loads.
TEST_F(LifecycleTimers, TheStartupSyncWaitsForAFileThatLoads) {
  auto_install_first_run_sync_reset();
  ASSERT_EQ(system(("mkdir -p " + tree_.root() + "/usr/bin").c_str()), 0);
  daemon_test::write_file(tree_.root() + "/usr/bin/naive", "");
  const std::string good = "config auto_config 'auto_config'\n";
  tree_.write_package(good + "config section 'oops\n");
  startup_auto_config_sync_timer_cb(&daemon_timers().startup_auto_config_sync);
  const std::vector<std::string> lines = daemon_test::logged();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) {
                            return line.rfind("[daemon] Failed to load UCI package kestrelix: ", 0) == 0;
                          }),
            1);

  tree_.write_package(good);
  startup_auto_config_sync_timer_cb(&daemon_timers().startup_auto_config_sync);
  EXPECT_NE(daemon_test::read_file(tree_.package_path()).find("naive_auto_config '1'"), std::string::npos)
      << daemon_test::read_file(tree_.package_path());
  auto_install_first_run_sync_reset();
}

// The failover tick with the engine down only clears the failover state
// and looks again at its period; switched off it arms nothing.
TEST_F(LifecycleTimers, TheFailoverTickWithoutARunningEngine) {
  failover_monitor_enabled().store(0);
  failover_monitor_timer_cb(&daemon_timers().failover_monitor);
  EXPECT_FALSE(daemon_timers().failover_monitor.pending);

  failover_monitor_enabled().store(1);
  failover_monitor_timer_cb(&daemon_timers().failover_monitor);
  EXPECT_FALSE(worker_slot_of(WORKER_FAILOVER).active.load());
  EXPECT_TRUE(daemon_test::armed_for(daemon_timers().failover_monitor, DAEMON_FAILOVER_PERIOD_MS));
  failover_monitor_enabled().store(0);
}

}  // namespace
