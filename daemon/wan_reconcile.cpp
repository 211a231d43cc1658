// The WAN reconciliation: keeps the nft set wan_interfaces equal to the
// interfaces that carry a default route, cleans up after deleted AmneziaWG
// interfaces and keeps the source routes of table 100 in step. Debounced by a
// one-shot timer; one worker at a time, polled from the loop every 250 ms.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "apply/config_apply_lock.h"
#include "components/awg_cleanup.h"
#include "platform/json_ptr.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/validators.h"
#include "daemon/daemon_clock.h"
#include "core/daemon_state.h"
#include "daemon/daemon_timers.h"
#include "daemon/network_monitors.h"
#include "daemon/network_monitors_internal.h"
#include "daemon/worker_slot.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_sets.h"
#include "firewall/policy_routing.h"
#include "platform/loop.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kTable = "kestrelix";
constexpr const char *kSet = "wan_interfaces";
constexpr int kPollMs = 250;
constexpr int kBusyRetryMs = 2000;
constexpr int kFirstFailureRetryMs = 2000;
constexpr int kFailureRetryMs = 30000;
constexpr int kThreadRetryMs = 30000;
constexpr int kAfterLinkDeleteMs = 30000;
constexpr int64_t kSlowWarnMs = 4999;
constexpr uint64_t kFnvBasis = 0x14650fb0739d0383ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

constexpr int8_t kResultDeferred = -2;
constexpr int8_t kResultFailed = -1;
constexpr int8_t kResultChanged = 1;

// The reconciliation's process-wide state: the worker hands its outcome to
// the loop thread through the atomics; the plain members belong to the loop
// thread.
struct wan_reconcile_state {
  std::atomic<bool> running{false};
  std::atomic<bool> done{false};
  bool rerun = false;  // loop thread
  std::atomic<bool> link_deleted{false};
  std::atomic<int8_t> result{0};
  std::atomic<int64_t> elapsed_ms{0};
  int64_t started_ms = 0;  // loop thread
  bool warned_slow = false;
  int failures = 0;
  pthread_t thread{};
  std::atomic<int64_t> runs{0};

  // Kept between runs (worker thread, or a rebuild through the invalidation).
  std::atomic<uint64_t> fingerprint{0};
  std::atomic<bool> fingerprint_valid{false};
};
wan_reconcile_state &wan() { return process_wide<wan_reconcile_state>(); }

// -1 failure, 0 unchanged, 1 rewritten.
int update_wan_set() {
  int exists = nft_set_exists(kTable, kSet);
  if (exists < 0) return -1;
  if (exists == 0) {
    wan().fingerprint_valid.store(false);
    return 0;
  }
  json_ptr list;
  int count = nft_wan_interfaces_from_default_routes(list);
  if (count < 0) return -1;
  // An empty default-route list never empties the set: the WAN may come back.
  if (count == 0 || !list) return 0;
  std::vector<std::string> names;
  size_t n = json_object_is_type(list.get(), json_type_array) ? json_object_array_length(list.get()) : 0;
  if (static_cast<size_t>(count) < n) n = static_cast<size_t>(count);
  std::vector<const char *> raw;
  for (size_t i = 0; i < n; i++) {
    json_object *e = json_object_array_get_idx(list.get(), i);
    raw.push_back(e && json_object_is_type(e, json_type_string) ? json_object_get_string(e) : nullptr);
  }
  uint64_t fp = wan_interfaces_fingerprint(raw.data(), static_cast<int>(raw.size()));
  if (wan().fingerprint_valid.load() && wan().fingerprint.load() == fp) return 0;

  nft_batch_ptr batch = nft_batch_begin();
  if (!batch) return -1;
  int valid = 0;
  bool failed = nft_batch_add(batch.get(), "flush set inet %s wan_interfaces", kTable) != 0;
  for (const char *name : raw) {
    // Only validated names reach the batch: they come from the kernel, but
    // a hostile interface name must not change what the rule does.
    if (failed || !name || !is_valid_interface_name(name)) continue;
    failed = nft_batch_add(batch.get(), "add element inet %s wan_interfaces { \"%s\" }", kTable, name) != 0;
    valid++;
  }
  if (failed) {
    nft_batch_abort(std::move(batch));
    return -1;
  }
  if (nft_batch_apply(std::move(batch)) != 0) return -1;
  wan().fingerprint.store(fp);
  wan().fingerprint_valid.store(true);
  logger_log(LOG_LEVEL_DEBUG, "config_nftables", "Updated wan_interfaces after default-route change (%d interface%s)",
             valid, valid == 1 ? "" : "s");
  return 1;
}

void *wan_reconcile_worker(void *) {
  int64_t start = env_monotonic_ms();
  int8_t result = 0;
  if (!daemon_shutdown_requested.load()) {
    if (!config_apply_trylock()) {
      result = kResultDeferred;
    } else {
      bool failed = false, changed = false;
      if (awg_cleanup_deleted_interfaces() != 0) failed = true;
      int set_rc = update_wan_set();
      if (set_rc < 0) failed = true;
      if (set_rc > 0) changed = true;
      int route_rc = routing_reconcile_incoming_routes(nullptr);
      if (route_rc < 0) failed = true;
      if (route_rc > 0) changed = true;
      result = failed ? kResultFailed : changed ? kResultChanged : 0;
      config_apply_unlock();
    }
  }
  wan().result.store(result);
  wan().elapsed_ms.store(env_monotonic_ms() - start);
  wan().done.store(true);
  return nullptr;
}

}  // namespace

uint64_t wan_interfaces_fingerprint(const char *const *names, int count) {
  uint64_t value = kFnvBasis;
  for (int i = 0; i < count; i++) {
    if (!names[i] || !is_valid_interface_name(names[i])) continue;
    uint64_t h = kFnvBasis;
    for (const char *p = names[i]; *p; ++p) {
      h ^= static_cast<unsigned char>(*p);
      h *= kFnvPrime;
    }
    value ^= h + kGolden;
  }
  return value ^ static_cast<uint64_t>(count);
}

void wan_reconcile_invalidate_fingerprint() { wan().fingerprint_valid.store(false); }

void wan_reconcile_note_link_deleted() { wan().link_deleted.store(true); }

void wan_reconcile_schedule(int delay_ms) {
  if (daemon_shutdown_requested.load()) return;
  wan().rerun = true;
  if (wan().running.load()) return;  // the poll reschedules
  uloop_timeout *t = &daemon_timers().wan_reconcile;
  if (t->pending && uloop_timeout_remaining64(t) <= daemon_period_ms(delay_ms)) return;
  if (daemon_timer_set(t, delay_ms) != 0) logger_log(LOG_LEVEL_ERR, kModule, "Failed to schedule WAN reconciliation");
}

int wan_reconcile_start_worker() {
  if (wan().running.load()) return EBUSY;
  wan().rerun = false;
  wan().result.store(0);
  wan().elapsed_ms.store(0);
  wan().warned_slow = false;
  wan().started_ms = env_monotonic_ms();
  wan().done.store(false);
  wan().running.store(true);
  int rc = worker_thread_create(&wan().thread, WORKER_STACK_1M, wan_reconcile_worker, nullptr);
  if (rc == 0) {
    wan().runs++;
    return 0;
  }
  wan().running.store(false);
  return rc;
}

int wan_reconcile_last_result() { return wan().result.load(); }

bool wan_reconcile_rerun_requested() { return wan().rerun; }

void wan_reconcile_timer_cb(uloop_timeout *) {
  if (daemon_shutdown_requested.load()) return;
  if (wan().running.load()) {
    wan().rerun = true;
    return;
  }
  int rc = wan_reconcile_start_worker();
  if (rc == 0) {
    daemon_timer_set(&daemon_timers().wan_reconcile_poll, kPollMs);
    return;
  }
  wan().rerun = true;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to start WAN reconciliation worker: %s; retrying in %d seconds",
             strerror(rc), kThreadRetryMs / 1000);
  daemon_timer_set(&daemon_timers().wan_reconcile, kThreadRetryMs);
}

void wan_reconcile_poll_cb(uloop_timeout *t) {
  if (!wan().running.load()) return;
  if (!wan().done.load()) {
    int64_t elapsed = env_monotonic_ms() - wan().started_ms;
    if (elapsed > kSlowWarnMs && !wan().warned_slow) {
      wan().warned_slow = true;
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Network reconciliation worker still running after %lld ms; event loop remains responsive",
                 static_cast<long long>(elapsed));
    }
    daemon_timer_set(t, kPollMs);
    return;
  }
  int rc = wan_reconcile_join();
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to join network reconciliation worker: %s", strerror(rc));
    daemon_timer_set(t, kPollMs);
    return;
  }
  if (daemon_shutdown_requested.load()) return;
  int8_t result = wan().result.load();
  long long elapsed = static_cast<long long>(wan().elapsed_ms.load());
  if (result == kResultDeferred) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Network reconciliation deferred: config apply lock is busy");
    wan_reconcile_schedule(kBusyRetryMs);
    return;
  }
  if (result == kResultFailed) {
    int delay = wan().failures++ == 0 ? kFirstFailureRetryMs : kFailureRetryMs;
    logger_log(LOG_LEVEL_WARN, kModule, "Network reconciliation failed; keeping live state and retrying in %u seconds",
               static_cast<unsigned>(delay / 1000));
    wan_reconcile_schedule(delay);
    return;
  }
  wan().failures = 0;
  if (result == kResultChanged)
    logger_log(LOG_LEVEL_INFO, kModule, "Network routing state updated after route/address change (%lld ms)", elapsed);
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Network reconciliation completed: result=%d elapsed=%lld ms", result, elapsed);
  if (wan().link_deleted.exchange(false)) {
    wan_reconcile_schedule(wan().rerun ? WAN_RECONCILE_EVENT_DELAY_MS : kAfterLinkDeleteMs);
  } else if (wan().rerun) {
    wan_reconcile_schedule(WAN_RECONCILE_EVENT_DELAY_MS);
  }
}

int wan_reconcile_worker_active() { return wan().running.load() ? 1 : 0; }

int wan_reconcile_join() {
  if (!wan().running.load()) return 0;
  int rc = pthread_join(wan().thread, nullptr);
  if (rc != 0) return rc;
  wan().running.store(false);
  wan().done.store(false);
  return 0;
}

int64_t wan_reconcile_run_count() { return wan().runs.load(); }
