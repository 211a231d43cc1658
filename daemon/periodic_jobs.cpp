// The periodic jobs. The sections auto-load timer and the two small time
// helpers are complete; the other jobs are not part of this build yet: their
// timers do nothing when they fire and are not re-armed, and the time-of-day
// scheduler arms nothing.
#include "daemon/periodic_jobs.h"

#include <ctime>
#include <string>

#include "core/logger.h"
#include "core/unavailable.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/reload_queue.h"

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

void dns_background_retry_cb(uloop_timeout *) { feature_unavailable("daemon", "the DNS background retry"); }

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
