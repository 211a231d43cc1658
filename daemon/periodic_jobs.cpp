// The periodic jobs. Most are not part of this build yet: their timers do
// nothing when they fire and are not re-armed, and the time-of-day scheduler
// arms nothing. Complete: the DNS background retry, the sections auto-load
// timer and the two small time helpers.
#include "daemon/periodic_jobs.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "apply/singbox_process.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/unavailable.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timers.h"
#include "daemon/reload_queue.h"
#include "daemon/worker_slot.h"
#include "dns/dns_recovery.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kNoInternetAttempts = 10;
constexpr int kRetryReloadDelayMs = 100;

// The attempts counted in the marker no_internet; text that does not start
// with a number in 0..2^31-1 counts as 0.
int no_internet_count(const std::string &text) {
  char *end = nullptr;
  const long long n = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || n < 0 || n > 2147483647LL) return 0;
  return static_cast<int>(n);
}

void arm_dns_retry(int ms) { daemon_timer_set(&daemon_timers.dns_background_retry, ms); }

}  // namespace

void lists_update_timer_cb(uloop_timeout *) { feature_unavailable("daemon", "the lists update timer"); }

void subscriptions_update_timer_cb(uloop_timeout *) {
  feature_unavailable("daemon", "the subscriptions update timer");
}

namespace {
// One "skipped" line per streak of blocked firings (loop thread only).
bool sections_autoload_skip_streak = false;
}  // namespace

void sections_autoload_timer_cb(uloop_timeout *t) {
  if (!daemon_settings.sections_auto_load.load()) return;
  std::string reason;
  if (daemon_runtime_block_reason(&reason) == 1) {
    if (!sections_autoload_skip_streak)
      logger_log(LOG_LEVEL_INFO, "daemon", "Sections auto-load skipped: %s", reason.c_str());
    sections_autoload_skip_streak = true;
  } else {
    sections_autoload_skip_streak = false;
    logger_log(LOG_LEVEL_INFO, "daemon", "Sections auto-load timer fired, delegating to reload worker");
    reload_request_on_loop(RELOAD_REASON_SECTIONS_AUTOLOAD, RELOAD_DELAY_START);
  }
  daemon_timer_set(t, DAEMON_SECTIONS_AUTOLOAD_MS);
}

void http_cache_prune_timer_cb(uloop_timeout *) { feature_unavailable("daemon", "the HTTP cache prune"); }

void zapret_strategies_timer_cb(uloop_timeout *) { feature_unavailable("daemon", "the zapret2 strategies timer"); }

void version_check_timer_cb(uloop_timeout *) { feature_unavailable("daemon", "the version check"); }

void version_check_poll_cb(uloop_timeout *) { feature_unavailable("daemon", "the version check"); }

void startup_auto_install_timer_cb(uloop_timeout *) { feature_unavailable("daemon", "the start-up auto-install"); }

void startup_auto_config_sync_timer_cb(uloop_timeout *) {
  feature_unavailable("daemon", "the start-up auto-config sync");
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
    reload_reason_mask.fetch_or(RELOAD_REASON_FULL);
  }
  reload_timer_arm(kRetryReloadDelayMs);
}

void failover_monitor_timer_cb(uloop_timeout *) { feature_unavailable("daemon", "the failover monitor"); }

void zapret_poll_cb(uloop_timeout *) { feature_unavailable("daemon", "the zapret worker"); }

void timer_arm_time_of_day(uloop_timeout *, uloop_timeout_handler, int, int, int, std::atomic<int64_t> *) {
  feature_unavailable("daemon", "the time-of-day scheduler");
}

int ms_until_next_midnight() {
  time_t now = time(nullptr);
  struct tm local {};
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) return 86400000;
  int left = 86400 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  if (left <= 0) left = 86400;
  return left * 1000;
}

int64_t atomic_store_now(std::atomic<int64_t> &cell) {
  int64_t now = daemon_now();
  cell.store(now);
  return now;
}
