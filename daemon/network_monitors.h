// The route and nftables event monitors and the WAN and Tailscale
// reconciliations they schedule. Monitors, timers and polls run on the loop
// thread; the WAN reconciliation runs on one worker thread at a time and only
// ever try-locks the config apply lock.
#pragma once

#include <cstdint>

struct uloop_timeout;

constexpr int NETWORK_MONITOR_REOPEN_MS = 30000;
constexpr int WAN_RECONCILE_EVENT_DELAY_MS = 1000;
constexpr int TAILSCALE_RECONCILE_EVENT_DELAY_MS = 250;

// Open and register a monitor: 0, or -1 with errno kept.
int route_monitor_open();
int nft_monitor_open();
void route_monitor_close();
void nft_monitor_close();

// Our own bulk element loads (installed as the firewall layer's load window
// hooks; any thread): the nftables monitor leaves its group when the
// outermost window opens and joins it again when it closes, then wakes the
// loop, where nft_monitor_after_own_load schedules one Tailscale
// reconciliation (or, when joining failed, reopens the monitor as after any
// socket error). A monitor closed or reopened meanwhile comes back in its
// group once the window closes.
void nft_monitor_own_load_begins();
void nft_monitor_own_load_ends();
void nft_monitor_after_own_load();

void route_monitor_reopen_cb(uloop_timeout *t);
void nft_monitor_reopen_cb(uloop_timeout *t);
void wan_reconcile_timer_cb(uloop_timeout *t);
void wan_reconcile_poll_cb(uloop_timeout *t);
void tailscale_retry_cb(uloop_timeout *t);

// Request a reconciliation in `delay_ms` (an earlier pending one is kept).
void wan_reconcile_schedule(int delay_ms);
void tailscale_reconcile_schedule(int delay_ms);

// 1 while the WAN reconciliation worker runs.
int wan_reconcile_worker_active();
// Joins it (clears running and done): 0 or the pthread error.
int wan_reconcile_join();
// Starts one worker run on its own thread (the timer does this and then
// polls for its end): 0, EBUSY while one runs, or the pthread error. A run
// started during shutdown does nothing; one that finds the config apply lock
// busy ends with the result -2 (deferred).
int wan_reconcile_start_worker();
// The outcome of the last finished run: -2 deferred, -1 failed, 0 nothing
// changed, 1 changed.
int wan_reconcile_last_result();
// A reconciliation was asked for while a run was going (loop thread).
bool wan_reconcile_rerun_requested();
// A rebuilt nft table lost the set's contents: the next run rewrites it.
void wan_reconcile_invalidate_fingerprint();
// The fingerprint of an interface list (a JSON array of names): invalid
// names are skipped, the element count is mixed in last.
uint64_t wan_interfaces_fingerprint(const char *const *names, int count);

// Counters for diagnostics and tests: worker runs started, Tailscale
// reconciliations attempted under the lock.
int64_t wan_reconcile_run_count();
int64_t tailscale_reconcile_run_count();
