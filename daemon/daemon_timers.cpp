// The loop's timer table (see daemon_timers.h).
#include "daemon/daemon_timers.h"

#include "components/premium_refresh.h"
#include "daemon/auto_install_methods.h"
#include "daemon/diagnose_methods.h"
#include "daemon/lifecycle_methods.h"
#include "daemon/network_monitors.h"
#include "daemon/periodic_jobs.h"
#include "daemon/reload_queue.h"
#include "daemon/ubus_object.h"
#include "daemon/worker_slot.h"
#include "daemon/health_timer.h"
#include "platform/process_wide.h"

namespace {

void cancel(uloop_timeout &t) {
  if (t.pending) uloop_timeout_cancel(&t);
}

}  // namespace

daemon_timer_table &daemon_timers() { return process_wide<daemon_timer_table>(); }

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
  t.zapret_poll.cb = zapret_poll_cb;
  t.stop_singbox_poll.cb = stop_singbox_poll_cb;
  t.auto_install_poll.cb = auto_install_poll_cb;
  t.diagnose_poll.cb = diagnose_poll_cb;
  t.ubus_reconnect.cb = daemon_ubus_reconnect_cb;
}

void daemon_timers_cancel_before_monitors() {
  daemon_timer_table &t = daemon_timers();
  cancel(t.reload);
  cancel(t.reload_completion_poll);
  cancel(t.health_poll);
  cancel(t.health);
  cancel(t.wan_reconcile);
  cancel(t.wan_reconcile_poll);
  cancel(t.route_monitor_reopen);
  cancel(t.tailscale_retry);
  cancel(t.nft_monitor_reopen);
  cancel(t.premium_refresh_scan);
  cancel(t.premium_refresh_poll);
}

void daemon_timers_cancel_after_monitors() {
  daemon_timer_table &t = daemon_timers();
  cancel(t.failover_poll);
  cancel(t.failover_monitor);
  cancel(t.lists_update);
  cancel(t.subscriptions_update);
  cancel(t.sections_autoload);
  cancel(t.zapret_strategies);
  cancel(t.zapret_poll);
  cancel(t.diagnose_poll);
  cancel(t.ubus_reconnect);
  cancel(t.http_cache_prune);
  cancel(t.startup_auto_config_sync);
  cancel(t.startup_auto_install);
  cancel(t.version_check);
  cancel(t.version_check_poll);
  // Not in the stop's list, but nothing may fire once it runs.
  cancel(t.dns_verification_watch);
  cancel(t.dns_background_retry);
  cancel(t.stop_singbox_poll);
  cancel(t.auto_install_poll);
}
