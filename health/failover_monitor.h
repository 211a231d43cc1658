// The section failover monitor: a worker the daemon starts every 5 s while
// sections have runtime selectors and sing-box runs. Each tick probes the
// due sections through the engine's Clash API (up to four in parallel),
// switches a section's selector to its backup after three failed main
// checks in a row (after one refresh of a URL-test main pool) and back after
// three good ones, replaces a dead member of a URL-test fallback selector by
// the first live one, and reports availability and switches as incidents.
#pragma once

#include <json-c/json.h>

#include <cstdint>
#include <vector>

#include "health/urltest_refresh.h"

constexpr int FAILOVER_PROBE_THREADS_MAX = 4;
constexpr size_t FAILOVER_PROBE_STACK = 512u * 1024;
// Severity of the monitor's incidents (warning).
constexpr int FAILOVER_INCIDENT_SEVERITY = 1;

// What the monitor needs from the daemon; installed before the first tick.
struct failover_monitor_hooks {
  void (*report_incident)(const char *topic, const char *subject, const char *label, int severity, int state,
                          const char *reason) = nullptr;
  // The pid of the managed sing-box, 0 or less when none runs.
  int (*engine_pid)() = nullptr;
  // true when the daemon wants the worker of this generation to stop: a
  // newer generation, a reload waiting, or other lifecycle work running.
  bool (*daemon_wants_stop)(uint32_t generation) = nullptr;
  // The worker's last step.
  void (*worker_finish)(uint32_t generation) = nullptr;
};
void failover_monitor_install_hooks(const failover_monitor_hooks &hooks);

// The worker's argument: its generation and the pid of the sing-box it
// watches (recorded at the start of the tick).
struct failover_worker_arg {
  uint32_t generation = 0;
  int singbox_pid = 0;
};

// Thread body: one tick; takes ownership of a `new failover_worker_arg` and
// ends with the worker_finish hook of its generation.
void *failover_monitor_worker(void *arg);
// One tick with the argument left to the caller (no finish hook).
void failover_monitor_tick(failover_worker_arg *arg);
// The production cancel test: shutdown, no argument, the daemon's stop
// request, sing-box stopped by the user, or its recorded pid gone.
bool failover_monitor_should_stop(void *arg);

// One section with a failover selector: 1 only when cancelled, else 0.
int failover_section_check(const char *section, json_object *status, failover_cancel_ctx *cancel,
                           const failover_clash_ops &ops = failover_clash_ops_default());

// One due section of a tick.
struct failover_probe_item {
  const char *section = nullptr;  // borrowed from the status document
  json_object *status = nullptr;  // borrowed
  int64_t interval_ms = 0;
  int (*check)(const char *section, json_object *status, failover_cancel_ctx *cancel) = nullptr;  // default: the section check
  int result = 0;
  bool cancelled = false;
};
// Runs the items on up to four threads: 1 when the run was cancelled or an
// item reported a non-zero result, else 0.
int failover_run_probes(std::vector<failover_probe_item> &items, bool (*cancel)(void *), void *cancel_arg);

// One URL-test fallback selector: keeps a live current member, else selects
// the first live member that the selector accepts. 1 only when cancelled.
int urltest_fallback_scan(const char *section, json_object *status, failover_cancel_ctx *cancel,
                          const char *selector_tag, const failover_clash_ops &ops = failover_clash_ops_default());

// "section.availability" for the section: unavailable, or available (on
// the reserve outbound or not).
void section_availability_report(const char *section, bool unavailable, bool on_reserve);
