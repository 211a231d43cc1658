// When the health worker runs, on a real loop: the health timer defers
// while other lifecycle work runs, stays away while the user stopped
// sing-box, drops the Clash API markers once health is off, and re-arms
// after a failed start; the DNS-verification watch discards what it cannot
// serve, waits for a pending reload and otherwise wakes the worker; and the
// missing-lists note that queues one forced lists update per incident.
#include "daemon/health_timer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "apply/config_reload.h"
#include "apply/config_teardown.h"
#include "config/status_cache.h"
#include "core/file_utils.h"
#include "core/runtime_state.h"
#include "core/worker_thread.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon/layer_hooks.h"
#include "daemon/reload_queue.h"
#include "daemon/worker_slot.h"
#include "daemon_unit_support.h"
#include "health/health_checks.h"
#include "health/health_worker.h"
#include "http_test_env.h"
#include "lists/list_registries.h"
#include "platform/loop.h"

namespace {

using daemon_test::count_logged;
using daemon_test::tree;

constexpr int kIntervalMs = 600000;

class HealthTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    daemon_settings_reset_for_tests();
    ASSERT_EQ(uloop_init(), 0);
    daemon_timers_init();
    daemon_settings().health_interval_ms.store(kIntervalMs);
    tree_.write_package("config settings 'settings'\n\toption dns_recovery_enabled '1'\n");
  }
  void TearDown() override {
    uloop_done();
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    daemon_settings_reset_for_tests();
    runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false);
    runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
  }
  static int64_t remaining(uloop_timeout &t) { return t.pending ? uloop_timeout_remaining64(&t) : -1; }
  static bool marker_set(int m) { return runtime_state_get_marker(m) > 0; }
  static void fire() { health_timer_cb(&daemon_timers().health); }
  tree tree_;
};

TEST_F(HealthTimer, HealthOffWithNothingPendingDropsTheClashMarkers) {
  runtime_state_set_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED, "2");
  runtime_state_set_marker(RUNTIME_MARKER_CLASH_API_INCIDENT, "unavailable");
  fire();
  EXPECT_FALSE(marker_set(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED));
  EXPECT_FALSE(marker_set(RUNTIME_MARKER_CLASH_API_INCIDENT));
  EXPECT_EQ(remaining(daemon_timers().health), -1);
  EXPECT_FALSE(worker_slot_active(WORKER_HEALTH));
}

// Any lifecycle worker makes the timer look again in 10 s, without a start.
TEST_F(HealthTimer, BusyLifecycleDefersTenSeconds) {
  daemon_settings().health_enabled.store(1);
  for (int kind : {WORKER_RELOAD, WORKER_ZAPRET, WORKER_STOP_SINGBOX}) {
    SCOPED_TRACE(worker_kind_name(kind));
    worker_slot_of(kind).active.store(1);
    fire();
    worker_slot_of(kind).active.store(0);
    EXPECT_TRUE(daemon_test::armed_for(daemon_timers().health, 10000));
    EXPECT_FALSE(worker_slot_active(WORKER_HEALTH));
  }
}

TEST_F(HealthTimer, StoppedByUserPublishesWithoutAWorker) {
  daemon_settings().health_enabled.store(1);
  health_post_reload_check().store(1);
  runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, "");
  runtime_state_set_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY, "");
  fire();
  EXPECT_EQ(health_summary_read(), "stopped by user");
  EXPECT_GT(health_last_collected_at().load(), 0);
  EXPECT_FALSE(marker_set(RUNTIME_MARKER_EMPTY_CONFIG_RETRY));
  EXPECT_TRUE(marker_set(RUNTIME_MARKER_SINGBOX_STOPPED));
  EXPECT_EQ(health_post_reload_check().load(), 0);
  EXPECT_TRUE(daemon_test::armed_for(daemon_timers().health, kIntervalMs));
  EXPECT_FALSE(worker_slot_active(WORKER_HEALTH));
  runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED);
}

// A failed start is logged and retried: a post-reload check in 10 s with its
// flag kept, a periodic one at the interval (forced while only a DNS
// verification keeps the timer alive).
TEST_F(HealthTimer, AFailedStartRearms) {
  struct row {
    const char *what;
    bool health_on, post_reload, verification;
    int64_t delay_ms;
    int post_flag;
  };
  const row rows[] = {
      {"post-reload check", true, true, false, 10000, 1},
      {"periodic run", true, false, false, kIntervalMs, 0},
      {"health off, verification pending", false, false, true, kIntervalMs, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    daemon_settings().health_enabled.store(r.health_on ? 1 : 0);
    health_post_reload_check().store(r.post_reload ? 1 : 0);
    runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, r.verification);
    uloop_timeout_cancel(&daemon_timers().health);
    daemon_test::clear_logged();
    worker_thread_fail_next_create_for_tests(EAGAIN);
    fire();
    EXPECT_EQ(count_logged("[daemon] pthread_create for health failed: " + std::to_string(EAGAIN)), 1);
    EXPECT_FALSE(worker_slot_active(WORKER_HEALTH));
    EXPECT_EQ(remaining(daemon_timers().health_poll), -1);
    EXPECT_TRUE(daemon_test::armed_for(daemon_timers().health, r.delay_ms));
    EXPECT_EQ(health_post_reload_check().load(), r.post_flag);
  }
}

TEST_F(HealthTimer, AStartMarksTheSlotAndArmsThePoll) {
  health_hooks h;
  h.worker_finish = health_worker_finish;
  health_install_hooks(h);
  daemon_settings().health_enabled.store(1);
  fire();
  ASSERT_TRUE(worker_slot_active(WORKER_HEALTH));
  EXPECT_TRUE(daemon_test::armed_for(daemon_timers().health_poll, 1000));
  pthread_join(worker_slot_of(WORKER_HEALTH).thread, nullptr);
  health_install_hooks(health_hooks{});
}

// What the watch does with a pending DNS verification (sing-box is not
// running here).
TEST_F(HealthTimer, VerificationWatchDiscardsWaitsOrWakes) {
  struct row {
    const char *what;
    bool requested, needs, config_invalid, stopped;
    uint32_t reload_mask;
    bool requested_after;
    int64_t watch_ms, health_ms;  // -1: not armed
    const char *line;
  };
  const row rows[] = {
      {"configuration invalid", true, false, true, false, 0, false, 30000, -1,
       "Discarded curl-triggered DNS verification request because the configuration is invalid"},
      {"configuration invalid, recovery still needed", true, true, true, false, 0, false, 30000, 100,
       "DNS verification/recovery request detected, waking health_worker"},
      {"runtime unavailable", true, false, false, false, 0, false, 30000, -1,
       "Discarded curl-triggered DNS verification request because the runtime is unavailable"},
      {"stopped by the user", false, true, false, true, 0, false, 30000, -1, nullptr},
      {"a reload pending", false, true, false, false, RELOAD_REASON_FULL, false, 1000, -1, nullptr},
      {"free", false, true, false, false, 0, false, 30000, 100,
       "DNS verification/recovery request detected, waking health_worker"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, r.requested);
    runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, r.needs);
    if (r.config_invalid)
      runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, "");
    else
      runtime_state_clear_marker(RUNTIME_MARKER_CONFIG_INVALID);
    if (r.stopped)
      runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, "");
    else
      runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED);
    reload_reason_mask().store(r.reload_mask);
    health_post_reload_check().store(1);
    uloop_timeout_cancel(&daemon_timers().health);
    daemon_test::clear_logged();
    health_dns_verification_watch(&daemon_timers().dns_verification_watch);
    EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1, r.requested_after);
    EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1, r.needs);
    EXPECT_TRUE(daemon_test::armed_for(daemon_timers().dns_verification_watch, r.watch_ms));
    if (r.health_ms < 0) {
      EXPECT_EQ(remaining(daemon_timers().health), -1);
    } else {
      EXPECT_TRUE(daemon_test::armed_for(daemon_timers().health, r.health_ms));
      EXPECT_EQ(health_post_reload_check().load(), 0);
    }
    if (r.line) {
      EXPECT_EQ(count_logged(std::string("[daemon] ") + r.line), 1);
    }
  }
  reload_reason_mask().store(0);
  runtime_state_clear_marker(RUNTIME_MARKER_CONFIG_INVALID);
  runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED);
}

// A URL list whose download failed (no apply since) is a missing list too:
// one note of a new incident, then "already handled" until the set changes;
// nothing missing resets the lists-update state.
TEST_F(HealthTimer, FailedDownloadsCountAsMissingListsOncePerIncident) {
  health_install_daemon_hooks();
  const health_hooks &h = health_hooks_get();
  ASSERT_NE(h.missing_lists_note, nullptr);
  lists_download_reset_section_stats();
  EXPECT_EQ(h.missing_lists_note(), -1);
  lists_download_note_failed_list("home", "geo-a");
  EXPECT_EQ(h.missing_lists_note(), 1);
  EXPECT_EQ(h.missing_lists_note(), 0);
  lists_download_note_failed_list("home", "geo-b");
  EXPECT_EQ(h.missing_lists_note(), 1);
  lists_download_reset_section_stats();
  EXPECT_EQ(h.missing_lists_note(), -1);
  health_install_hooks(health_hooks{});
}

// A status document that cannot be read says nothing about missing lists:
// the incident (or its absence) stays as it was, the stored hash too; once
// the document reads again, what it names counts.
TEST_F(HealthTimer, AnUnreadableStatusDocumentChangesNothing) {
  health_install_daemon_hooks();
  const health_hooks &h = health_hooks_get();
  lists_download_reset_section_stats();
  const std::string status = tree_.root() + "/tmp/kestrelix/status.json";
  ASSERT_EQ(mkdir_p((tree_.root() + "/tmp/kestrelix").c_str(), 0755), 0);
  ASSERT_EQ(file_write_text(status.c_str(), R"({"home":{"missing_lists":["geo-a"]}})"), 0);
  ASSERT_EQ(h.missing_lists_note(), 1);
  const uint64_t incident = lists_update_missing_hash().load();
  ASSERT_NE(incident, 0u);
  for (const char *broken : {R"({"home":{"missing_lists":["geo-a")", "[]"}) {
    SCOPED_TRACE(broken);
    ASSERT_EQ(file_write_text(status.c_str(), broken), 0);
    EXPECT_EQ(h.missing_lists_note(), HEALTH_MISSING_LISTS_UNKNOWN);
    EXPECT_EQ(lists_update_missing_hash().load(), incident);
  }
  ASSERT_EQ(file_write_text(status.c_str(), R"({"home":{"missing_lists":["geo-a"]}})"), 0);
  EXPECT_EQ(h.missing_lists_note(), 0);
  ASSERT_EQ(unlink(status.c_str()), 0);
  EXPECT_EQ(h.missing_lists_note(), -1);
  health_install_hooks(health_hooks{});
}

// The failed tags of the last lists run go with an apply's status save (the
// lists still missing are in the document from then on) and with every
// teardown: none of them is taken for missing lists again, and the loader's
// registries start empty.
TEST_F(HealthTimer, FailedTagsGoWithTheStatusSaveAndEveryTeardown) {
  // The teardowns work on nft tables and routes: a network of their own.
  ASSERT_TRUE(http_test::isolate());
  daemon_install_layer_hooks();
  health_install_daemon_hooks();
  const health_hooks &h = health_hooks_get();
  const struct {
    const char *what;
    std::function<void()> step;
  } rows[] = {
      {"an apply's status save",
       [] {
         status_cache_reset();
         status_cache_section("home");
         EXPECT_EQ(status_cache_save(), 0);
       }},
      {"the baseline teardown", [] { config_teardown_to_baseline(); }},
      {"the manual-stop teardown", [] { config_teardown_for_manual_stop(false); }},
      {"the stop", [] { config_stop(); }},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    lists_download_note_failed_list("home", "geo-a");
    lists_loader_count_section_list("home");
    lists_loader_note_missing_list("home", "geo-b");
    ASSERT_EQ(h.missing_lists_note(), 1);
    r.step();
    EXPECT_EQ(h.missing_lists_note(), -1);
    EXPECT_EQ(lists_loader_missing_lists("home"), nullptr);
    EXPECT_EQ(lists_loader_section_list_count("home"), 0);
  }
  health_install_hooks(health_hooks{});
}

}  // namespace
