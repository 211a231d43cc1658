// The loop's timer table (see daemon_timers.h).
#include "daemon/daemon_timers.h"

#include "platform/process_wide.h"

namespace {

void cancel(uloop_timeout &t) {
  if (t.pending) uloop_timeout_cancel(&t);
}

}  // namespace

daemon_timer_table &daemon_timers() { return process_wide<daemon_timer_table>(); }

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
