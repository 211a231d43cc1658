// The Premium refresh scheduler as the daemon's loop sees it: whether its
// worker runs, the stop request, the rescan request the wake-up handler
// takes, the scan and poll callbacks and the join at shutdown.
#pragma once

#include <atomic>

struct uloop_timeout;

// Set by a rescan request (any thread, followed by a wake-up); taken and
// cleared by the loop's wake-up handler.
extern std::atomic<int> premium_refresh_rescan_requested;

// 1 while the refresh worker runs.
int premium_refresh_worker_active();
// Asks a running refresh worker to stop.
void premium_refresh_request_stop();
// Joins the worker without a time limit and clears its flags (shutdown).
void premium_refresh_join();
void premium_refresh_scan_cb(uloop_timeout *t);
void premium_refresh_poll_cb(uloop_timeout *t);
