// The periodic jobs of the loop: the callbacks of the update, auto-load,
// cache, version, auto-install, zapret2, DNS retry and failover monitor timers (the
// time-of-day scheduler the update timers use lives in
// time_of_day_schedule.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "daemon/time_of_day_schedule.h"

constexpr int PERIODIC_HTTP_CACHE_PRUNE_MS = 3600000;
constexpr int PERIODIC_VERSION_CHECK_FIRST_MS = 30000;
constexpr int PERIODIC_VERSION_CHECK_MS = 21600000;
constexpr int PERIODIC_AUTO_INSTALL_FIRST_MS = 20000;
constexpr int PERIODIC_AUTO_CONFIG_SYNC_MS = 1000;
constexpr int PERIODIC_DNS_RETRY_SHORT_MS = 30000;
constexpr int PERIODIC_DNS_RETRY_LONG_MS = 300000;

void lists_update_timer_cb(uloop_timeout *t);
void subscriptions_update_timer_cb(uloop_timeout *t);
void sections_autoload_timer_cb(uloop_timeout *t);
void http_cache_prune_timer_cb(uloop_timeout *t);
void zapret_strategies_timer_cb(uloop_timeout *t);
void version_check_timer_cb(uloop_timeout *t);
void version_check_poll_cb(uloop_timeout *t);
void startup_auto_install_timer_cb(uloop_timeout *t);
void startup_auto_config_sync_timer_cb(uloop_timeout *t);
void dns_background_retry_cb(uloop_timeout *t);
void failover_monitor_timer_cb(uloop_timeout *t);
// Connects the failover monitor to the daemon (incidents, the engine's pid,
// the worker slot).
void failover_monitor_install_daemon_hooks();
void zapret_poll_cb(uloop_timeout *t);


// Milliseconds until the next local midnight: 86,400 minus the seconds
// already passed today (86,400 when that is not positive), times 1000;
// 86,400,000 when the local time cannot be read.
int ms_until_next_midnight();
// Stores the current time (epoch seconds) in the cell and returns it.
int64_t atomic_store_now(std::atomic<int64_t> &cell);
