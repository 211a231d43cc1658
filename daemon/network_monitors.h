// The route and nftables event monitors and the WAN and Tailscale
// reconciliations they schedule, as the start-up and shutdown see them.
#pragma once

struct uloop_timeout;

constexpr int NETWORK_MONITOR_REOPEN_MS = 30000;

// Open and register a monitor: 0, or -1 with errno kept.
int route_monitor_open();
int nft_monitor_open();
void route_monitor_close();
void nft_monitor_close();

void route_monitor_reopen_cb(uloop_timeout *t);
void nft_monitor_reopen_cb(uloop_timeout *t);
void wan_reconcile_timer_cb(uloop_timeout *t);
void wan_reconcile_poll_cb(uloop_timeout *t);
void tailscale_retry_cb(uloop_timeout *t);

// 1 while the WAN reconciliation worker runs.
int wan_reconcile_worker_active();
// Joins it (clears running and done): 0 or the pthread error.
int wan_reconcile_join();
