// The periodic jobs. Complete: the lists and subscriptions updates, the
// sections auto-load, the HTTP cache prune, the version check, the start-up
// auto-install and auto-config sync, the DNS background retry, the failover
// monitor tick and the two small time helpers. The zapret2 strategies timer
// and poll live with the zapret worker.
#include "daemon/periodic_jobs.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <ctime>
#include <string>

#include "apply/bootstrap_carrier_live.h"
#include "apply/singbox_process.h"
#include "components/auto_install.h"
#include "components/premium_refresh.h"
#include "components/version_check.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_cache.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/unavailable.h"
#include "core/worker_thread.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timers.h"
#include "daemon/notification_broker.h"
#include "daemon/reload_queue.h"
#include "daemon/settings_snapshot.h"
#include "daemon/worker_slot.h"
#include "dns/dns_recovery.h"
#include "health/clash_api.h"
#include "health/failover.h"
#include "health/failover_monitor.h"
#include "health/failover_state.h"
#include "health/urltest_refresh.h"
#include "platform/loop.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kFailoverStuckPolls = 60;
constexpr int kNoInternetAttempts = 10;
constexpr int kRetryReloadDelayMs = 100;
constexpr const char *kRuntimeTree = "/tmp/kestrelix";
constexpr const char *kStaleCacheTree = "/etc/kestrelix/stale_cache";

// The attempts counted in the marker no_internet; text that does not start
// with a number in 0..2^31-1 counts as 0.
int no_internet_count(const std::string &text) {
  char *end = nullptr;
  const long long n = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || n < 0 || n > 2147483647LL) return 0;
  return static_cast<int>(n);
}

void arm_dns_retry(int ms) { daemon_timer_set(&daemon_timers().dns_background_retry, ms); }

}  // namespace

namespace {

// One update timer of the time-of-day scheduler: what it requests and how
// it says so.
struct update_timer {
  std::atomic<int> daemon_settings_t::*interval_ms;
  void (*rearm)();
  uint32_t reason;
  const char *skipped;  // "... skipped: %s"
  const char *fired;
  bool reset_lists_state;
};

constexpr update_timer kListsTimer{&daemon_settings_t::lists_interval_ms, lists_update_timer_rearm,
                                   RELOAD_REASON_LISTS, "Lists update skipped: %s",
                                   "Lists update timer fired, requesting reload", true};
constexpr update_timer kSubscriptionsTimer{&daemon_settings_t::subs_interval_ms, subscriptions_update_timer_rearm,
                                           RELOAD_REASON_SUBSCRIPTIONS, "Subscription update skipped: %s",
                                           "Subscriptions update timer fired", false};

// One "skipped" line per streak of blocked firings of a timer (loop thread
// only).
struct skip_streaks {
  bool lists = false;
  bool subscriptions = false;
  bool sections_autoload = false;
};

skip_streaks &streaks() { return process_wide<skip_streaks>(); }

// The timer is not re-armed after a request: the reload's completion re-arms
// every periodic timer, which moves the due time on.
void update_timer_fired(const update_timer &u, bool &skip_streak) {
  if ((daemon_settings().*u.interval_ms).load() <= 0) return;
  std::string reason;
  if (daemon_runtime_block_reason(&reason) == 1) {
    if (!skip_streak) logger_log(LOG_LEVEL_INFO, kModule, u.skipped, reason.c_str());
    skip_streak = true;
    u.rearm();
    return;
  }
  skip_streak = false;
  logger_log(LOG_LEVEL_INFO, kModule, "%s", u.fired);
  if (u.reset_lists_state) lists_update_state_reset();
  reload_reason_mask().fetch_or(u.reason);
  reload_timer_arm(RELOAD_DELAY_START);
}

}  // namespace

void lists_update_timer_cb(uloop_timeout *) { update_timer_fired(kListsTimer, streaks().lists); }

void subscriptions_update_timer_cb(uloop_timeout *) {
  update_timer_fired(kSubscriptionsTimer, streaks().subscriptions);
}

void sections_autoload_timer_cb(uloop_timeout *t) {
  if (!daemon_settings().sections_auto_load.load()) return;
  bool &skip_streak = streaks().sections_autoload;
  std::string reason;
  if (daemon_runtime_block_reason(&reason) == 1) {
    if (!skip_streak) logger_log(LOG_LEVEL_INFO, "daemon", "Sections auto-load skipped: %s", reason.c_str());
    skip_streak = true;
  } else {
    skip_streak = false;
    logger_log(LOG_LEVEL_INFO, "daemon", "Sections auto-load timer fired, delegating to reload worker");
    reload_request_on_loop(RELOAD_REASON_SECTIONS_AUTOLOAD, RELOAD_DELAY_START);
  }
  daemon_timer_set(t, DAEMON_SECTIONS_AUTOLOAD_MS);
}

// Drops stale HTTP cache entries and keeps a copy of the runtime tree on
// flash, so a start after a power loss has lists and state to begin from.
// The engine's errors file is emptied first: it is read only for the last
// words of an engine that exits, and must neither grow with the engine's
// whole log nor reach the flash.
void http_cache_prune_timer_cb(uloop_timeout *t) {
  const int removed = http_cache_prune();
  if (removed > 0) logger_log(LOG_LEVEL_INFO, kModule, "HTTP cache prune: removed %d stale entries", removed);
  if (singbox_is_running() == 1 && clash_api_auto_init() == 0) bootstrap_whitelist_log_live();
  singbox_errors_trim();
  const std::string source = env_path(kRuntimeTree), snapshot = env_path(kStaleCacheTree);
  if (fs_copy_tree(source.c_str(), snapshot.c_str(), false, nullptr) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "HTTP cache prune: failed to refresh stale cache snapshot at %s", kStaleCacheTree);
  daemon_timer_set(t, PERIODIC_HTTP_CACHE_PRUNE_MS);
}

namespace {

constexpr int kVersionCheckBusyRetryMs = 5000;
constexpr int kVersionCheckPollMs = 1000;
constexpr int kVersionCheckStuckPolls = 90;

// The worker's result: written by the worker while its generation is the
// slot's, read by the loop once the slot says done.
struct version_check_state {
  kx_mutex result_lock;
  version_check_result result GUARDED_BY(result_lock);
  int polls = 0;  // loop thread only
};

version_check_state &version_check() { return process_wide<version_check_state>(); }

// Lifecycle work never overlaps: the check waits for any of it.
bool version_check_blocked() {
  return worker_slot_active(WORKER_FAILOVER) || worker_slot_active(WORKER_VERSION_CHECK) ||
         worker_slot_abandoned(WORKER_VERSION_CHECK) || lifecycle_work_running();
}

void *version_check_worker(void *arg) {
  const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  version_check_result result = version_check_run();
  worker_slot &slot = worker_slot_of(WORKER_VERSION_CHECK);
  {
    // An abandoned worker's result is dropped.
    kx_lock_guard guard(version_check().result_lock);
    if (generation == slot.generation.load() && slot.state.load() == WORKER_STATE_RUNNING)
      version_check().result = std::move(result);
  }
  worker_slot_finish(WORKER_VERSION_CHECK, generation);
  return nullptr;
}

// Takes a finished worker: true when it completed one.
bool version_check_complete() {
  worker_slot &slot = worker_slot_of(WORKER_VERSION_CHECK);
  if (!slot.done.load() && slot.state.load() != WORKER_STATE_FINISHED) return false;
  uloop_timeout_cancel(&daemon_timers().version_check_poll);
  pthread_join(slot.thread, nullptr);
  slot.done.store(0);
  slot.active.store(0);
  version_check().polls = 0;
  kx_lock_guard guard(version_check().result_lock);
  version_check_set_status(version_check().result.checked, version_check().result.update_available,
                           version_check().result.remote.c_str());
  return true;
}

}  // namespace

void version_check_timer_cb(uloop_timeout *t) {
  workers_clear_stale_abandoned();
  if (daemon_shutdown_requested.load()) return;
  if (worker_slot_active(WORKER_VERSION_CHECK) && version_check_complete()) {
    daemon_timer_set(t, PERIODIC_VERSION_CHECK_MS);
    return;
  }
  if (version_check_blocked()) {
    daemon_timer_set(t, kVersionCheckBusyRetryMs);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Version check timer fired");
  version_check().polls = 0;
  {
    kx_lock_guard guard(version_check().result_lock);
    version_check().result = version_check_result{};
  }
  const uint32_t generation = worker_slot_begin(WORKER_VERSION_CHECK);
  worker_slot &slot = worker_slot_of(WORKER_VERSION_CHECK);
  const int rc = worker_thread_create(&slot.thread, WORKER_STACK_1M, version_check_worker,
                                      reinterpret_cast<void *>(static_cast<uintptr_t>(generation)));
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "pthread_create for version_check failed: %d", rc);
    worker_slot_begin_failed(WORKER_VERSION_CHECK);
    daemon_timer_set(t, kVersionCheckBusyRetryMs);
    return;
  }
  daemon_timer_set(&daemon_timers().version_check_poll, kVersionCheckPollMs);
  daemon_timer_set(t, PERIODIC_VERSION_CHECK_MS);
}

void version_check_poll_cb(uloop_timeout *t) {
  if (version_check_complete()) return;
  if (++version_check().polls <= kVersionCheckStuckPolls) {
    daemon_timer_set(t, kVersionCheckPollMs);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Version check worker stuck for %ds, detaching", kVersionCheckStuckPolls);
  worker_slot &slot = worker_slot_of(WORKER_VERSION_CHECK);
  if (!worker_try_abandon(WORKER_VERSION_CHECK)) {
    version_check_complete();
    return;
  }
  atomic_store_now(slot.abandoned_at);
  worker_thread_detach(slot.thread);
  slot.done.store(0);
  slot.active.store(0);
  version_check().polls = 0;
  version_check_set_status(false, false, "");
  daemon_timer_set(&daemon_timers().version_check, kVersionCheckBusyRetryMs);
}

namespace {

constexpr int kStartupAutoInstallBusyMs = 5000;
constexpr int kStartupFailoverBusyMs = 1000;
constexpr int kStartupAutoConfigSyncRetryMs = 1000;

}  // namespace

// Hands the start-up component pass to the reload worker, which runs it
// before (or as part of) the first rebuild.
void startup_auto_install_timer_cb(uloop_timeout *t) {
  workers_clear_stale_abandoned();
  if (daemon_shutdown_requested.load()) return;
  if (worker_slot_active(WORKER_FAILOVER) && failover_worker_abort("startup_auto_install", false) != 1) {
    daemon_timer_set(t, kStartupFailoverBusyMs);
    return;
  }
  if (lifecycle_work_running()) {
    daemon_timer_set(t, kStartupAutoInstallBusyMs);
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Startup auto-install check deferred until after initial config reload");
  reload_reason_mask().fetch_or(RELOAD_REASON_AUTO_INSTALL);
  reload_timer_arm(RELOAD_DELAY_REQUEST);
}

void startup_auto_config_sync_timer_cb(uloop_timeout *t) {
  workers_clear_stale_abandoned();
  if (daemon_shutdown_requested.load()) return;
  const bool failover_free =
      !worker_slot_active(WORKER_FAILOVER) || failover_worker_abort("startup_auto_config_sync", false) == 1;
  if (failover_free && !lifecycle_work_running()) {
    // On a file that does not load every flag would fail to be set and the
    // sync would count as done; the pass after the mend runs it instead.
    if (!settings_refuse_unloadable()) auto_install_first_run_sync(nullptr);
    return;
  }
  daemon_timer_set(t, kStartupAutoConfigSyncRetryMs);
}

// Keeps a start-up that never got its network, and a DNS recovery that ran
// out of candidates, retrying in the background; a retry never tears down
// the runtime that serves meanwhile.
void dns_background_retry_cb(uloop_timeout *) {
  enum { none, internet, deferred_startup, dns_recovery } mode = none;
  std::string text;
  const bool no_internet = runtime_state_get_marker(RUNTIME_MARKER_NO_INTERNET, &text, 32) == 1;
  const bool startup_deferred = runtime_state_get_marker(RUNTIME_MARKER_STARTUP_DEFERRED) == 1;
  bool bootstrap_retry = false, dns_retry = false;
  if (dns_recovery_enabled()) {
    bootstrap_retry = dns_recovery_bootstrap_retry_valid() > 0;
    dns_retry = bootstrap_retry || dns_recovery_main_retry_due() > 0;
  }
  const bool running = singbox_is_running() == 1;
  if (running) {
    runtime_state_clear_marker(RUNTIME_MARKER_NO_INTERNET);
    runtime_state_clear_marker(RUNTIME_MARKER_STARTUP_DEFERRED);
  }
  if (running || (!no_internet && !startup_deferred))
    mode = dns_retry ? dns_recovery : none;
  else if (no_internet && no_internet_count(text) < kNoInternetAttempts)
    mode = internet;
  else
    mode = deferred_startup;
  if (mode == none || worker_slot_of(WORKER_RELOAD).active.load()) {
    arm_dns_retry(PERIODIC_DNS_RETRY_SHORT_MS);
    return;
  }
  arm_dns_retry(mode == internet ? PERIODIC_DNS_RETRY_SHORT_MS : PERIODIC_DNS_RETRY_LONG_MS);
  if (runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1) return;
  if (mode == dns_recovery) {
    logger_log(LOG_LEVEL_INFO, kModule,
               "DNS background retry timer: requesting %s recovery while preserving the current runtime",
               bootstrap_retry ? "bootstrap" : "dns-main");
    daemon_request_dns_recovery(bootstrap_retry ? RELOAD_CAUSE_BOOTSTRAP_DNS : RELOAD_CAUSE_MAIN_DNS);
  } else {
    logger_log(LOG_LEVEL_INFO, kModule,
               mode == internet ? "Internet retry timer: requesting startup reload"
                                : "Startup deferred retry timer: requesting background startup reload");
    reload_reason_mask().fetch_or(RELOAD_REASON_FULL);
  }
  reload_timer_arm(kRetryReloadDelayMs);
}

namespace {

constexpr int kFailoverBusyRetryMs = 1000;
constexpr int kFailoverPollMs = 1000;

// Lifecycle work the failover worker must not overlap.
bool failover_blocked_by_lifecycle() {
  return reload_reason_mask().load() != 0 || worker_slot_active(WORKER_RELOAD) ||
         worker_slot_active(WORKER_AUTO_INSTALL) || worker_slot_active(WORKER_STOP_SINGBOX) ||
         premium_refresh_worker_active() == 1;
}

// The worker of `generation` is stopped by a newer worker, a reload waiting
// or lifecycle work that began meanwhile.
bool failover_daemon_wants_stop(uint32_t generation) {
  return generation != worker_slot_of(WORKER_FAILOVER).generation.load() || reload_reason_mask().load() != 0 ||
         worker_slot_active(WORKER_RELOAD) || worker_slot_active(WORKER_AUTO_INSTALL) ||
         worker_slot_active(WORKER_STOP_SINGBOX);
}

void start_failover_worker() {
  const uint32_t generation = worker_slot_begin(WORKER_FAILOVER);
  failover_stuck_polls().store(0);
  auto *arg = new (std::nothrow) failover_worker_arg{generation, 0};
  int rc = -1;
  if (!arg) {
    logger_log(LOG_LEVEL_ERR, kModule, "calloc for failover worker ctx failed");
  } else if ((rc = worker_thread_create(&worker_slot_of(WORKER_FAILOVER).thread, WORKER_STACK_1M,
                                        failover_monitor_worker, arg)) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "pthread_create for failover failed: %d", rc);
    delete arg;
  }
  if (arg && rc == 0) {
    daemon_timer_set(&daemon_timers().failover_poll, kFailoverPollMs);
    return;
  }
  worker_slot_begin_failed(WORKER_FAILOVER);
  failover_timer_arm(DAEMON_FAILOVER_PERIOD_MS);
}

}  // namespace

void failover_monitor_install_daemon_hooks() {
  failover_monitor_hooks hooks;
  hooks.report_incident = notification_report_incident;
  hooks.engine_pid = singbox_get_pid;
  hooks.daemon_wants_stop = failover_daemon_wants_stop;
  hooks.worker_finish = failover_worker_finish;
  failover_monitor_install_hooks(hooks);
}

void failover_monitor_timer_cb(uloop_timeout *) {
  workers_clear_stale_abandoned();
  if (daemon_shutdown_requested.load() || !failover_monitor_enabled().load()) return;
  if (dns_benchmark_is_running() == 1) return failover_timer_arm(kFailoverBusyRetryMs);
  if (runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1 || singbox_is_running() != 1) {
    failover_state_clear();
    return failover_timer_arm(DAEMON_FAILOVER_PERIOD_MS);
  }
  if (failover_blocked_by_lifecycle() || worker_slot_active(WORKER_FAILOVER) || worker_slot_abandoned(WORKER_RELOAD) ||
      worker_slot_abandoned(WORKER_AUTO_INSTALL) || worker_slot_abandoned(WORKER_STOP_SINGBOX) ||
      worker_slot_abandoned(WORKER_FAILOVER))
    return failover_timer_arm(kFailoverBusyRetryMs);
  start_failover_worker();
}

void failover_poll_cb(uloop_timeout *) {
  worker_slot &slot = worker_slot_of(WORKER_FAILOVER);
  if (!slot.done.load()) {
    if (urltest_refresh_in_flight() > 0) {
      failover_stuck_polls().store(0);
      daemon_timer_set(&daemon_timers().failover_poll, 1000);
      return;
    }
    if (failover_stuck_polls().fetch_add(1) + 1 <= kFailoverStuckPolls) {
      daemon_timer_set(&daemon_timers().failover_poll, 1000);
      return;
    }
    logger_log(LOG_LEVEL_ERR, kModule, "Failover worker stuck for %ds, detaching", kFailoverStuckPolls);
    if (!worker_try_abandon(WORKER_FAILOVER)) {
      pthread_join(slot.thread, nullptr);
      slot.done.store(0);
      slot.active.store(0);
      failover_stuck_polls().store(0);
      logger_log(LOG_LEVEL_DEBUG, kModule, "Failover worker finished during timeout race");
      failover_timer_arm(DAEMON_FAILOVER_PERIOD_MS);
      return;
    }
    atomic_store_now(slot.abandoned_at);
    worker_thread_detach(slot.thread);
    failover_switch_barrier();
  } else {
    pthread_join(slot.thread, nullptr);
  }
  slot.done.store(0);
  slot.active.store(0);
  failover_stuck_polls().store(0);
  failover_timer_arm(DAEMON_FAILOVER_PERIOD_MS);
}
