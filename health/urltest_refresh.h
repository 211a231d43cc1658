// The URL-test refresh before a section fails over: when a section's main
// pool is a URL-test group that may only be stale, the engine re-tests the
// group (waiting out a test already in flight), and the pool is measured
// again before the backup takes over. A lease tells the failover watchdog
// that a long refresh is not a stuck worker. The Clash operations go through
// a table so tests can drive them.
#pragma once

#include <json-c/json.h>

#include <cstdint>

#include "health/failover.h"
#include "platform/json_ptr.h"

// Time of one delay measurement of a member or selector.
constexpr int URLTEST_DELAY_TIMEOUT_MS = 5000;
// Per ten members of a group: the time its delay test may take.
constexpr int URLTEST_BUDGET_PER_TEN_MS = 18000;
constexpr int URLTEST_MEMBERS_PER_BUDGET = 10;
// The most a refresh waits, whatever the group's members (the engine's
// answer names them): the longest check interval a section's failover may
// have, so a refresh never holds the failover cycle longer than one of its
// own pauses may last.
constexpr int URLTEST_BUDGET_MAX_MS = FAILOVER_CHECK_INTERVAL_MAX_S * 1000;
// Longest single wait for an in-flight group test, between cancel checks.
constexpr int URLTEST_WAIT_SLICE_MS = 250;
// A lease outlives the budget by this much.
constexpr int URLTEST_LEASE_SLACK_MS = 6000;
constexpr int URLTEST_LEASE_SLOTS = 4;
constexpr int URLTEST_EXTRA_TIMEOUT_MAX_MS = 60000;
// "%s__auto" names the URL-test group behind a main selector.
inline constexpr const char *URLTEST_GROUP_SUFFIX = "__auto";
constexpr size_t URLTEST_GROUP_TAG_MAX = 191;

// A cancel test that latches: once the callback answered true, cancelled
// stays set.
struct failover_cancel_ctx {
  bool (*is_cancelled)(void *arg) = nullptr;
  void *arg = nullptr;
  bool cancelled = false;
};
// true (and latched) when the context asks to stop; a null context never does.
bool failover_cancel_requested(failover_cancel_ctx *ctx);

// The Clash operations of the refresh; `user` goes to each of them.
struct failover_clash_ops {
  json_ptr (*get_proxy_info)(const char *name, void *user) = nullptr;
  int (*test_proxy_delay)(const char *name, const char *url, int timeout_ms, void *user) = nullptr;
  json_ptr (*test_group_delay)(const char *group, int timeout_ms, const char *url, bool (*cancel)(void *),
                               void *cancel_arg, void *user) = nullptr;
  void (*sleep_ms)(int ms, void *user) = nullptr;
  void *user = nullptr;
  // 0 when the selector now uses the member (the failover monitor's switches).
  int (*select_proxy)(const char *group, const char *member, void *user) = nullptr;
};
// The engine's Clash API (the process-wide client) and the environment's sleep.
const failover_clash_ops &failover_clash_ops_default();

// ---- lease ------------------------------------------------------------------
// A token for duration_ms, or 0 when the duration is not positive or all
// slots hold unexpired leases.
int64_t urltest_refresh_lease_acquire(int duration_ms);
// A lease for a group test of `budget_ms` and its slack (saturating).
int64_t urltest_refresh_lease_acquire_for_budget(int32_t budget_ms);
// Frees the token's slot; 0 or an unknown token does nothing.
void urltest_refresh_lease_release(int64_t token);
// 1 while any slot holds an unexpired lease.
int urltest_refresh_in_flight();

// ---- budget -----------------------------------------------------------------
// settings.failover_urltest_extra_timeout in ms (0..60000).
void urltest_set_extra_timeout_ms(int ms);
int urltest_extra_timeout_ms();

struct urltest_refresh_budget {
  size_t members = 1;
  int32_t budget_ms = 0;
};
// The time a delay test of the group may take: 18 s per started ten members
// (its `all` array; one when missing or empty) plus the extra time-out, at
// most URLTEST_BUDGET_MAX_MS.
urltest_refresh_budget urltest_refresh_time_budget(json_object *group);

// ---- group delay and the wait for an in-flight test ----------------------------
struct urltest_wait_result {
  json_ptr result;         // the member -> delay map
  bool no_results = false;  // the engine answered {}: a test was already running
  int32_t waited_ms = 0;
};
// Runs the group's delay test with the budget as time-out; an empty answer
// (another test of the group still running) waits out the rest of the
// budget in slices, testing the cancel context before each. 0 done, 1
// cancelled, -1 not run (bad arguments).
int urltest_group_delay_wait(int budget_ms, const char *group, const char *url, const failover_clash_ops &ops,
                             failover_cancel_ctx *cancel, urltest_wait_result *out);

// ---- refresh before reserve ---------------------------------------------------
constexpr int URLTEST_REFRESH_NOT_APPLICABLE = 0;
constexpr int URLTEST_REFRESH_MAIN_ALIVE = 1;
constexpr int URLTEST_REFRESH_MAIN_DEAD = -1;
constexpr int URLTEST_REFRESH_CANCELLED = 2;
// When the main selector is on its "__auto" group: re-tests the group under
// a lease and measures the main selector again into *main_delay_ms. 1 alive,
// -1 still dead, 2 cancelled, 0 not applicable or the refresh could not run.
int failover_refresh_urltest_before_reserve(const char *main_tag, const char *url, failover_cancel_ctx *cancel,
                                            const failover_clash_ops &ops, int *main_delay_ms);
