// The callbacks of the loop's timers (see daemon_timer_callbacks.h).
#include "daemon/daemon_timer_callbacks.h"

#include "components/premium_refresh.h"
#include "daemon/auto_install_methods.h"
#include "daemon/daemon_timers.h"
#include "daemon/diagnose_methods.h"
#include "daemon/health_timer.h"
#include "daemon/lifecycle_methods.h"
#include "daemon/network_monitors.h"
#include "daemon/periodic_jobs.h"
#include "daemon/reload_queue.h"
#include "daemon/reload_worker.h"
#include "daemon/ubus_object.h"
#include "daemon/worker_slot.h"
#include "daemon/zapret_worker.h"

void daemon_timers_init() {
  daemon_timer_table &t = daemon_timers();
  t.reload.cb = reload_timer_cb;
  t.reload_completion_poll.cb = reload_completion_poll_cb;
  t.health.cb = health_timer_cb;
  t.health_poll.cb = health_poll_cb;
  t.failover_monitor.cb = failover_monitor_timer_cb;
  t.failover_poll.cb = failover_poll_cb;
  t.dns_verification_watch.cb = health_dns_verification_watch;
  t.dns_background_retry.cb = dns_background_retry_cb;
  t.wan_reconcile.cb = wan_reconcile_timer_cb;
  t.wan_reconcile_poll.cb = wan_reconcile_poll_cb;
  t.route_monitor_reopen.cb = route_monitor_reopen_cb;
  t.nft_monitor_reopen.cb = nft_monitor_reopen_cb;
  t.tailscale_retry.cb = tailscale_retry_cb;
  t.premium_refresh_scan.cb = premium_refresh_scan_cb;
  t.premium_refresh_poll.cb = premium_refresh_poll_cb;
  t.startup_auto_config_sync.cb = startup_auto_config_sync_timer_cb;
  t.startup_auto_install.cb = startup_auto_install_timer_cb;
  t.version_check.cb = version_check_timer_cb;
  t.version_check_poll.cb = version_check_poll_cb;
  t.http_cache_prune.cb = http_cache_prune_timer_cb;
  t.sections_autoload.cb = sections_autoload_timer_cb;
  t.zapret_strategies.cb = zapret_strategies_timer_cb;
  t.lists_update.cb = lists_update_timer_cb;
  t.subscriptions_update.cb = subscriptions_update_timer_cb;
  t.lists_update_job = lists_update_timer_cb;
  t.subscriptions_update_job = subscriptions_update_timer_cb;
  t.zapret_poll.cb = zapret_poll_cb;
  t.stop_singbox_poll.cb = stop_singbox_poll_cb;
  t.auto_install_poll.cb = auto_install_poll_cb;
  t.diagnose_poll.cb = diagnose_poll_cb;
  t.ubus_reconnect.cb = daemon_ubus_reconnect_cb;
}

