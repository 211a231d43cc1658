// The periodic jobs of the loop: the callbacks of the update, auto-load,
// cache, version, auto-install, DNS retry and failover monitor timers (the
// time-of-day scheduler the update timers use lives in
// time_of_day_schedule.h).
#pragma once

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
void version_check_timer_cb(uloop_timeout *t);
void version_check_poll_cb(uloop_timeout *t);
void startup_auto_install_timer_cb(uloop_timeout *t);
void startup_auto_config_sync_timer_cb(uloop_timeout *t);
void dns_background_retry_cb(uloop_timeout *t);
void failover_monitor_timer_cb(uloop_timeout *t);
// The poll of the failover slot (1000 ms): joins a finished worker, detaches
// one stuck for 60 polls, and re-arms the monitor.
void failover_poll_cb(uloop_timeout *t);
// Connects the failover monitor to the daemon (incidents, the engine's pid,
// the worker slot).
void failover_monitor_install_daemon_hooks();
