// The Premium refresh scheduler as the daemon's loop sees it: whether its
// worker runs, the stop request, the rescan request the wake-up handler
// takes, the scan and poll callbacks and the join at shutdown.
#pragma once

#include <atomic>
#include <cstddef>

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

// The refresh slots of the scheduler: one per Premium interface.
constexpr int PREMIUM_REFRESH_SLOTS = 128;
constexpr size_t PREMIUM_REFRESH_NAME_MAX = 15;

// The slot index of the interface; with `create` the first free slot is
// claimed for it (the name cut to 15 characters); -1 when absent or full.
int premium_refresh_slot_find(const char *iface, bool create);
// Claims the interface's slot, makes its refresh due at once and requested,
// and raises the rescan request (the caller wakes the loop): 0, or -1 for an
// invalid name or a full table.
int premium_refresh_queue_now(const char *iface);
// Whether the slot asks for a refresh now (0 next-refresh time and the
// requested flag); false for an invalid index.
bool premium_refresh_slot_due(int slot);
