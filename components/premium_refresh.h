// Premium interfaces resolved again before they expire: a scheduler on the
// daemon's loop, one refresh worker at a time, a completion on the loop and
// a per-interface slot with a retry back-off. A refresh gives way to every
// other lifecycle work of the daemon, and imports under the config apply
// lock taken without waiting. What it needs of the daemon and the apply
// layer comes in through premium_refresh_hooks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct uloop_timeout;

// Set by a rescan request (any thread, followed by a wake-up); taken and
// cleared by the loop's wake-up handler.
extern std::atomic<int> premium_refresh_rescan_requested;

struct premium_refresh_hooks {
  // Lifecycle work under way (reload queued, DNS recovery pending, another
  // worker running or abandoned, a DNS benchmark) or the daemon stopping.
  std::function<bool()> daemon_busy;
  // The config apply lock without waiting: 0 when this thread has it.
  std::function<int()> apply_trylock;
  std::function<void()> apply_unlock;
  // The proxy the bootstrap runtime serves, when it has one.
  std::function<std::optional<std::string>()> bootstrap_proxy_url;
  std::function<void(uint32_t reasons)> request_reload;
  // Arms the completion poll and the scheduler timers of the loop.
  std::function<void(int ms)> arm_poll;
  std::function<void(int ms)> arm_scan;
};
void premium_refresh_install_hooks(premium_refresh_hooks hooks);

// 1 while the refresh worker runs (until its completion was booked).
int premium_refresh_worker_active();
// 1 once the worker has finished and its completion is due.
int premium_refresh_worker_done();
// Asks a running refresh worker to stop.
void premium_refresh_request_stop();
// Joins the worker without a time limit and clears its flags (shutdown).
void premium_refresh_join();
void premium_refresh_scan_cb(uloop_timeout *t);
void premium_refresh_poll_cb(uloop_timeout *t);

// The scheduler's pass and the completion, as the timers run them; the
// delay until the scheduler should run again (-1: not now, the completion
// arms it).
int premium_refresh_scan();
void premium_refresh_complete();

// The cancel test handed to the importer: a stop was requested or the daemon
// has other work.
int premium_refresh_should_cancel();

// The refresh slots of the scheduler: one per Premium interface.
constexpr int PREMIUM_REFRESH_SLOTS = 128;
constexpr size_t PREMIUM_REFRESH_NAME_MAX = 15;

// The slot index of the interface; with `create` the first free slot is
// claimed for it (the name cut to 15 characters); -1 when absent or full.
int premium_refresh_slot_find(const char *iface, bool create);
// The next refresh `seconds` from now; the slot emptied.
void premium_refresh_slot_set_deadline(const std::string &iface, int64_t seconds);
void premium_refresh_slot_clear(const std::string &iface);
// Claims the interface's slot, makes its refresh due at once and requested,
// and raises the rescan request (the caller wakes the loop): 0, or -1 for an
// invalid name or a full table. The health worker's way to ask for a new
// configuration when it gave up recovering the interface.
int premium_refresh_queue_now(const char *iface);
// Whether the slot asks for a refresh now (0 next-refresh time and the
// requested flag); false for an invalid index.
bool premium_refresh_slot_due(int slot);
// The slot's retry state, for the status and the tests.
struct premium_refresh_slot_view {
  int64_t next_refresh = 0;
  bool requested = false;
  int failures = 0;
  std::string last_error;
};
std::optional<premium_refresh_slot_view> premium_refresh_slot_get(const std::string &iface);

// Writes the expiry into every section entry of the status document that
// uses the interface: 0, also without a status file; -1 for a bad argument
// or a document that cannot be read as an object or written.
int premium_status_set_expiry(const std::string &iface, int64_t expire_at);
