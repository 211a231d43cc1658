// The URL-test refresh before failover (see urltest_refresh.h).
#include "health/urltest_refresh.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>

#include "core/environment.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "health/clash_api.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "url_watcher";

// ---- production operations ----------------------------------------------------
json_ptr clash_get_proxy_info(const char *name, void *) { return clash_api_get_proxy_info(name); }
int clash_test_proxy_delay(const char *name, const char *url, int timeout_ms, void *) {
  return clash_api_test_proxy_delay(name, url, timeout_ms);
}
json_ptr clash_test_group_delay(const char *group, int timeout_ms, const char *url, bool (*cancel)(void *),
                                void *cancel_arg, void *) {
  return clash_api_test_group_delay(group, timeout_ms, url, cancel, cancel_arg);
}
void env_sleep(int ms, void *) { env_sleep_ms(ms); }
int clash_select_proxy(const char *group, const char *member, void *) { return clash_api_select_proxy(group, member); }

const failover_clash_ops kClashOps{clash_get_proxy_info, clash_test_proxy_delay, clash_test_group_delay, env_sleep,
                                   nullptr, clash_select_proxy};

// ---- lease table ----------------------------------------------------------------
struct lease_slot {
  int64_t token = 0;  // 0: free
  int64_t expiry_s = 0;
};
struct lease_table {
  kx_mutex lock;
  lease_slot slots[URLTEST_LEASE_SLOTS] GUARDED_BY(lock);
  int64_t counter GUARDED_BY(lock) = 0;
};

// The refresh's process-wide state: the lease table under its lock and the
// configured extra timeout.
struct urltest_refresh_state {
  lease_table leases;
  std::atomic<int32_t> extra_timeout_ms{0};
};

urltest_refresh_state &refresh_state() { return process_wide<urltest_refresh_state>(); }

bool is_empty_object(json_object *o) {
  return o && json_object_is_type(o, json_type_object) && json_object_object_length(o) == 0;
}

const char *now_of(json_object *group) {
  json_object *now = nullptr;
  if (!group || !json_object_object_get_ex(group, "now", &now) || !json_object_is_type(now, json_type_string))
    return nullptr;
  return json_object_get_string(now);
}

bool cancel_callback(void *arg) { return failover_cancel_requested(static_cast<failover_cancel_ctx *>(arg)); }

// Waits `left_ms` in slices, a cancel test before each; false when cancelled.
bool wait_out(int64_t left_ms, const failover_clash_ops &ops, failover_cancel_ctx *cancel) {
  while (left_ms > 0) {
    if (failover_cancel_requested(cancel)) return false;
    const int slice = static_cast<int>(std::min<int64_t>(left_ms, URLTEST_WAIT_SLICE_MS));
    if (ops.sleep_ms)
      ops.sleep_ms(slice, ops.user);
    else
      env_sleep_ms(slice);
    left_ms -= slice;
  }
  return !failover_cancel_requested(cancel);
}

}  // namespace

bool failover_cancel_requested(failover_cancel_ctx *ctx) {
  if (!ctx) return false;
  if (!ctx->cancelled && ctx->is_cancelled && ctx->is_cancelled(ctx->arg)) ctx->cancelled = true;
  return ctx->cancelled;
}

const failover_clash_ops &failover_clash_ops_default() { return kClashOps; }

int64_t urltest_refresh_lease_acquire(int duration_ms) {
  if (duration_ms <= 0) return 0;
  const int64_t now_ms = env_monotonic_ms();
  if (now_ms < 0) return 0;
  lease_table &leases = refresh_state().leases;
  kx_lock_guard lock(leases.lock);
  for (lease_slot &slot : leases.slots) {
    if (slot.token != 0 && slot.expiry_s > now_ms / 1000) continue;
    leases.counter =
        leases.counter >= std::numeric_limits<int64_t>::max() || leases.counter < 0 ? 1 : leases.counter + 1;
    slot.token = leases.counter;
    slot.expiry_s = (now_ms + duration_ms + 999) / 1000;
    return slot.token;
  }
  return 0;
}

int64_t urltest_refresh_lease_acquire_for_budget(int32_t budget_ms) {
  const int lease_ms = budget_ms > std::numeric_limits<int32_t>::max() - URLTEST_LEASE_SLACK_MS
                           ? std::numeric_limits<int32_t>::max()
                           : budget_ms + URLTEST_LEASE_SLACK_MS;
  return urltest_refresh_lease_acquire(lease_ms);
}

void urltest_refresh_lease_release(int64_t token) {
  if (token == 0) return;
  lease_table &leases = refresh_state().leases;
  kx_lock_guard lock(leases.lock);
  for (lease_slot &slot : leases.slots)
    if (slot.token == token) slot = lease_slot{};
}

int urltest_refresh_in_flight() {
  const int64_t now_s = env_monotonic_ms() / 1000;
  lease_table &leases = refresh_state().leases;
  kx_lock_guard lock(leases.lock);
  for (const lease_slot &slot : leases.slots)
    if (slot.token != 0 && slot.expiry_s > now_s) return 1;
  return 0;
}

void urltest_set_extra_timeout_ms(int ms) {
  refresh_state().extra_timeout_ms.store(std::clamp(ms, 0, URLTEST_EXTRA_TIMEOUT_MAX_MS));
}

int urltest_extra_timeout_ms() { return refresh_state().extra_timeout_ms.load(); }

urltest_refresh_budget urltest_refresh_time_budget(json_object *group) {
  int32_t extra = refresh_state().extra_timeout_ms.load();
  if (extra < 0 || extra > URLTEST_EXTRA_TIMEOUT_MAX_MS) extra = 0;
  urltest_refresh_budget out;
  json_object *all = nullptr;
  size_t n = 0;
  if (group && json_object_object_get_ex(group, "all", &all) && json_object_is_type(all, json_type_array))
    n = json_object_array_length(all);
  if (n == 0) {
    out.budget_ms = extra + URLTEST_BUDGET_PER_TEN_MS;
    return out;
  }
  out.members = n;
  // The engine's answer sets the members: past the most tens the cap
  // allows, more change nothing.
  constexpr size_t kMostTens = URLTEST_BUDGET_MAX_MS / URLTEST_BUDGET_PER_TEN_MS + 1;
  const size_t tens = std::min(n / URLTEST_MEMBERS_PER_BUDGET + (n % URLTEST_MEMBERS_PER_BUDGET != 0), kMostTens);
  const int64_t budget = extra + static_cast<int64_t>(tens) * URLTEST_BUDGET_PER_TEN_MS;
  out.budget_ms = static_cast<int32_t>(std::min<int64_t>(budget, URLTEST_BUDGET_MAX_MS));
  return out;
}

int urltest_group_delay_wait(int budget_ms, const char *group, const char *url, const failover_clash_ops &ops,
                             failover_cancel_ctx *cancel, urltest_wait_result *out) {
  if (!out) return -1;
  *out = urltest_wait_result{};
  if (budget_ms < 1 || !group || !*group || !ops.test_group_delay) return -1;
  if (failover_cancel_requested(cancel)) return 1;
  const int64_t start = env_monotonic_ms();
  json_ptr answer = ops.test_group_delay(group, budget_ms, url, cancel_callback, cancel, ops.user);
  const int64_t end = env_monotonic_ms();
  if (failover_cancel_requested(cancel)) return 1;
  if (is_empty_object(answer.get())) {
    // The engine gives no member results while another delay test of the
    // group runs: its outcome lands in the group within the budget.
    const int64_t elapsed = start >= 0 && end >= start ? end - start : 0;
    const int64_t left = std::max<int64_t>(budget_ms - elapsed, 0);
    if (!wait_out(left, ops, cancel)) return 1;
    out->no_results = true;
    out->waited_ms = static_cast<int32_t>(left);
  }
  out->result = std::move(answer);
  return 0;
}

int failover_refresh_urltest_before_reserve(const char *main_tag, const char *url, failover_cancel_ctx *cancel,
                                            const failover_clash_ops &ops, int *main_delay_ms) {
  if (main_delay_ms) *main_delay_ms = -1;
  if (!main_tag || !*main_tag || !ops.get_proxy_info || !ops.test_proxy_delay || !ops.test_group_delay ||
      !ops.sleep_ms)
    return URLTEST_REFRESH_NOT_APPLICABLE;
  const std::string group_tag = std::string(main_tag) + URLTEST_GROUP_SUFFIX;
  if (group_tag.size() > URLTEST_GROUP_TAG_MAX) return URLTEST_REFRESH_NOT_APPLICABLE;

  json_ptr main = ops.get_proxy_info(main_tag, ops.user);
  const char *current = now_of(main.get());
  if (!current || group_tag != current) return URLTEST_REFRESH_NOT_APPLICABLE;
  if (failover_cancel_requested(cancel)) return URLTEST_REFRESH_CANCELLED;

  json_ptr group = ops.get_proxy_info(group_tag.c_str(), ops.user);
  const char *member = now_of(group.get());
  if (!member) return URLTEST_REFRESH_NOT_APPLICABLE;
  const urltest_refresh_budget budget = urltest_refresh_time_budget(group.get());
  logger_log(LOG_LEVEL_INFO, kModule,
             "Failover: main pool %s failed; refreshing URLTest before reserve (members=%zu, timeout=%d s)", main_tag,
             budget.members, budget.budget_ms / 1000);

  // Touches the member the group sits on, so a dead one is marked before
  // the group test.
  ops.test_proxy_delay(member, url, URLTEST_DELAY_TIMEOUT_MS, ops.user);
  if (failover_cancel_requested(cancel)) return URLTEST_REFRESH_CANCELLED;

  const int64_t lease = urltest_refresh_lease_acquire_for_budget(budget.budget_ms);
  urltest_wait_result waited;
  const int rc = urltest_group_delay_wait(budget.budget_ms, group_tag.c_str(), url, ops, cancel, &waited);
  if (waited.no_results)
    logger_log(LOG_LEVEL_INFO, kModule,
               "Failover: URLTest refresh for %s returned no results; waited up to %u s for an in-flight check",
               main_tag, static_cast<unsigned>((waited.waited_ms + 999) / 1000));
  urltest_refresh_lease_release(lease);
  if (rc == 1) return URLTEST_REFRESH_CANCELLED;
  if (rc < 0) return URLTEST_REFRESH_NOT_APPLICABLE;

  const int delay = ops.test_proxy_delay(main_tag, url, URLTEST_DELAY_TIMEOUT_MS, ops.user);
  if (failover_cancel_requested(cancel)) return URLTEST_REFRESH_CANCELLED;
  if (main_delay_ms) *main_delay_ms = delay;
  return delay >= 0 ? URLTEST_REFRESH_MAIN_ALIVE : URLTEST_REFRESH_MAIN_DEAD;
}
