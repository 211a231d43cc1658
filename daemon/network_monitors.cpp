// The route and nftables monitors are not part of this build yet: they
// cannot open, and their timers do nothing.
#include "daemon/network_monitors.h"

#include <cerrno>

#include "core/unavailable.h"

int route_monitor_open() {
  feature_unavailable("daemon", "the WAN route monitor");
  errno = ENOSYS;
  return -1;
}

int nft_monitor_open() {
  feature_unavailable("daemon", "the nftables event monitor");
  errno = ENOSYS;
  return -1;
}

void route_monitor_close() {}

void nft_monitor_close() {}

void route_monitor_reopen_cb(uloop_timeout *) { feature_unavailable("daemon", "the WAN route monitor"); }

void nft_monitor_reopen_cb(uloop_timeout *) { feature_unavailable("daemon", "the nftables event monitor"); }

void wan_reconcile_timer_cb(uloop_timeout *) { feature_unavailable("daemon", "the WAN reconciliation"); }

void wan_reconcile_poll_cb(uloop_timeout *) { feature_unavailable("daemon", "the WAN reconciliation"); }

void tailscale_retry_cb(uloop_timeout *) { feature_unavailable("daemon", "the Tailscale reconciliation"); }

int wan_reconcile_worker_active() { return 0; }

int wan_reconcile_join() { return 0; }
