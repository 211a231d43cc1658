// Every one-shot timer of the daemon's event loop, in one table: the loop
// thread owns them all; each part arms its own with daemon_timer_set and the
// shutdown cancels them in a fixed order. Their callbacks are installed from
// above (daemon_timer_callbacks.h).
#pragma once

#include "platform/loop.h"

struct daemon_timer_table {
  uloop_timeout reload;                    // reload timer
  uloop_timeout reload_completion_poll;
  uloop_timeout health;                    // health timer
  uloop_timeout health_poll;
  uloop_timeout failover_monitor;
  uloop_timeout failover_poll;
  uloop_timeout dns_verification_watch;
  uloop_timeout dns_background_retry;
  uloop_timeout wan_reconcile;
  uloop_timeout wan_reconcile_poll;
  uloop_timeout route_monitor_reopen;
  uloop_timeout nft_monitor_reopen;
  uloop_timeout tailscale_retry;
  uloop_timeout premium_refresh_scan;
  uloop_timeout premium_refresh_poll;
  uloop_timeout startup_auto_config_sync;
  uloop_timeout startup_auto_install;
  uloop_timeout version_check;
  uloop_timeout version_check_poll;
  uloop_timeout http_cache_prune;
  uloop_timeout sections_autoload;
  uloop_timeout zapret_strategies;
  uloop_timeout lists_update;
  uloop_timeout subscriptions_update;
  uloop_timeout zapret_poll;
  uloop_timeout stop_singbox_poll;
  uloop_timeout auto_install_poll;
  uloop_timeout diagnose_poll;
  uloop_timeout ubus_reconnect;
  // The jobs the lists and subscriptions update timers run once their time
  // of day is due (their own callback is the scheduler's wake-up).
  uloop_timeout_handler lists_update_job = nullptr;
  uloop_timeout_handler subscriptions_update_job = nullptr;
};

daemon_timer_table &daemon_timers();

// Cancels every timer, in the order the shutdown needs up to the monitors
// (reload timer ... Premium refresh poll), then the rest.
void daemon_timers_cancel_before_monitors();
void daemon_timers_cancel_after_monitors();
