// The reload queue (see reload_queue.h).
#include "daemon/reload_queue.h"

#include <cstdlib>

#include "apply/singbox_process.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timers.h"
#include "daemon/loop_wakeup.h"
#include "daemon/worker_slot.h"
#include "dns/dns_recovery.h"
#include "health/clash_api.h"
#include "health/failover_state.h"
#include "platform/malloc_policy.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr size_t kMarkerReasonMax = 511;

// The queue: the reasons waiting, the causes and the outcome of the reload
// in flight, the lists-update progress, and the finished reloads.
struct queue_state {
  std::atomic<uint32_t> reason_mask{0};
  std::atomic<uint32_t> causes_in_flight{0};
  std::atomic<uint64_t> lists_update_missing_hash{0};
  reload_outcome_t outcome;
  std::atomic<uint64_t> finished{0};
  std::atomic<int64_t> last_finished_at{0};
  std::atomic<int> last_failed{0};
};

queue_state &queue() { return process_wide<queue_state>(); }

struct reason_name {
  uint32_t bit;
  const char *name;
};

// The order in which a mask is named.
constexpr reason_name kNames[] = {
    {RELOAD_REASON_ROLLBACK, "Rollback"},
    {RELOAD_REASON_FORCED_FULL, "Forced full apply"},
    {RELOAD_REASON_RECOVERY, "Recovery reload"},
    {RELOAD_REASON_FORCE_LISTS, "Force lists update"},
    {RELOAD_REASON_LISTS, "Lists update"},
    {RELOAD_REASON_FULL, "Config rebuild"},
    {RELOAD_REASON_ENGINE, "Engine reload"},
    {RELOAD_REASON_SINGBOX, "sing-box reload"},
    {RELOAD_REASON_SUBSCRIPTIONS, "Subscription update"},
    {RELOAD_REASON_AUTO_INSTALL, "Auto-install"},
    {RELOAD_REASON_SECTIONS_MISSING, "Missing sections load"},
    {RELOAD_REASON_SECTIONS_AUTOLOAD, "Sections auto-load"},
    {RELOAD_REASON_DNS_CATALOG, "DNS list update"},
};

// The order in which the worker picks its one kind.
constexpr uint32_t kPriority[] = {RELOAD_REASON_ROLLBACK,          RELOAD_REASON_FORCED_FULL,
                                  RELOAD_REASON_RECOVERY,          RELOAD_REASON_FORCE_LISTS,
                                  RELOAD_REASON_SECTIONS_MISSING,  RELOAD_REASON_SECTIONS_AUTOLOAD,
                                  RELOAD_REASON_FULL,              RELOAD_REASON_ENGINE,
                                  RELOAD_REASON_LISTS,             RELOAD_REASON_SUBSCRIPTIONS,
                                  RELOAD_REASON_SINGBOX,           RELOAD_REASON_AUTO_INSTALL,
                                  RELOAD_REASON_DNS_CATALOG};

}  // namespace

std::atomic<uint32_t> &reload_reason_mask() { return queue().reason_mask; }
std::atomic<uint32_t> &reload_causes_in_flight() { return queue().causes_in_flight; }
std::atomic<uint64_t> &lists_update_missing_hash() { return queue().lists_update_missing_hash; }
reload_outcome_t &reload_outcome() { return queue().outcome; }

const char *reload_reason_name(uint32_t bits) {
  for (const reason_name &n : kNames)
    if (bits & n.bit) return n.name;
  return "Config rebuild";
}

uint32_t reload_reason_primary(uint32_t mask) {
  for (uint32_t bit : kPriority)
    if (mask & bit) return bit;
  return 0;
}

void daemon_request_reload(uint32_t bits) {
  reload_reason_mask().fetch_or(bits);
  reload_wakeup_notify();
}

void daemon_request_dns_recovery(uint32_t causes) {
  if (causes == 0) causes = RELOAD_CAUSE_UNSPECIFIED;
  if (!dns_recovery_enabled() && (causes & RELOAD_CAUSE_DNS)) {
    causes &= ~RELOAD_CAUSE_DNS;
    if (causes == 0) {
      logger_log(LOG_LEVEL_INFO, kModule, "DNS recovery request ignored: automatic DNS recovery is disabled");
      return;
    }
  }
  reload_reason_mask().fetch_or(((causes & RELOAD_CAUSE_ALL) << RELOAD_CAUSE_SHIFT) | RELOAD_REASON_RECOVERY);
  reload_wakeup_notify();
}

void reload_timer_arm(int delay_ms) { daemon_timer_set(&daemon_timers().reload, delay_ms); }

void reload_request_on_loop(uint32_t bits, int delay_ms) {
  reload_reason_mask().fetch_or(bits);
  reload_timer_arm(delay_ms);
}

int reload_dns_recovery_pending() {
  if (reload_causes_in_flight().load() & RELOAD_CAUSE_DNS) return 1;
  uint32_t mask = reload_reason_mask().load();
  if ((mask & RELOAD_REASON_RECOVERY) && ((mask >> RELOAD_CAUSE_SHIFT) & RELOAD_CAUSE_DNS)) return 1;
  return 0;
}

void lists_update_state_reset() { lists_update_missing_hash().store(0); }

int daemon_runtime_paused() {
  return runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) > 0 ||
                 runtime_state_get_marker(RUNTIME_MARKER_HEALTH_SUSPENDED) > 0
             ? 1
             : 0;
}

int daemon_runtime_block_reason(std::string *out) {
  const char *reason = nullptr;
  if (runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) > 0)
    reason = "sing-box manually stopped";
  else if (runtime_state_get_marker(RUNTIME_MARKER_HEALTH_SUSPENDED) > 0)
    reason = "health suspended (sing-box down)";
  if (out) *out = reason ? reason : "";
  return reason ? 1 : 0;
}

int atomic_store_if_changed(std::atomic<uint64_t> &cell, uint64_t value) {
  if (value == 0) return 0;
  uint64_t current = cell.load();
  while (current != value) {
    if (cell.compare_exchange_weak(current, value)) return 1;
  }
  return 0;
}

int runtime_marker_read_count(int marker, int *count, std::string *reason, size_t size) {
  if (count) *count = 0;
  if (reason) reason->clear();
  std::string text;
  if (runtime_state_get_marker(marker, &text, 4096) <= 0) return 0;
  size_t newline = text.find('\n');
  std::string head = text.substr(0, newline);
  if (count) *count = atoi(head.c_str());
  if (reason && newline != std::string::npos) {
    std::string rest = text.substr(newline + 1);
    size_t limit = kMarkerReasonMax;
    if (size > 0 && size - 1 < limit) limit = size - 1;
    if (rest.size() > limit) rest.resize(limit);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    *reason = rest;
  }
  return 1;
}

int dns_verification_pending() {
  return runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) > 0 ||
                 runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) > 0
             ? 1
             : 0;
}

uint64_t reload_count() { return queue().finished.load(); }
int64_t reload_last_time() { return queue().last_finished_at.load(); }
bool reload_last_failed() { return queue().last_failed.load() != 0; }

void reload_worker_finish(uint32_t generation, int result) {
  reload_outcome().result.store(result);
  worker_slot_finish(WORKER_RELOAD, generation);
}

namespace {

// The loop's part of a finished run: its outcome logged, the settings read
// again, the timers armed for what comes next.
void reload_run_conclude(uint32_t causes) {
  int32_t retry_ms = reload_outcome().auto_install_retry_ms.exchange(0);
  if (retry_ms > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Auto-install check: scheduling deferred retry in %d sec", retry_ms / 1000);
    daemon_timer_set(&daemon_timers().startup_auto_install, retry_ms);
  }

  uint32_t kind = reload_outcome().kind.load();
  int32_t result = reload_outcome().result.load();
  int mode = reload_outcome().mode.load();
  bool changed = reload_outcome().runtime_changed.load() != 0;
  const char *name = reload_reason_name(kind);
  if (reload_outcome().cancelled.load()) {
    logger_log(LOG_LEVEL_INFO, kModule, "%s cancelled: daemon shutting down", name);
    return;
  }
  queue().last_failed.store(result < 0 ? 1 : 0);
  queue().finished.fetch_add(1);
  queue().last_finished_at.store(daemon_now());

  if (result < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "%s failed (ret=%d)", name, result);
  else if (mode == RELOAD_MODE_ESCALATED)
    logger_log(LOG_LEVEL_WARN, kModule, "%s escalated to engine reload", name);
  else if (mode == RELOAD_MODE_BASELINE)
    logger_log(LOG_LEVEL_INFO, kModule, "%s completed in baseline (no enabled sections)", name);
  else if (result > 0 && kind == RELOAD_REASON_LISTS && changed)
    logger_log(LOG_LEVEL_WARN, kModule, "%s completed with partial list update errors", name);
  else if (result > 0 && kind == RELOAD_REASON_LISTS)
    logger_log(LOG_LEVEL_ERR, kModule, "%s completed with list download errors (no runtime changes applied)", name);
  else if (result > 0)
    logger_log(changed ? LOG_LEVEL_WARN : LOG_LEVEL_INFO, kModule, "%s completed", name);
  else if (kind == RELOAD_REASON_DNS_CATALOG)
    logger_log(LOG_LEVEL_INFO, kModule, "%s completed", name);
  else if (changed)
    logger_log(LOG_LEVEL_WARN, kModule, "%s completed", name);
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Reload requested, no changes applied");

  if (changed) {
    failover_state_clear();
    if (clash_api_auto_init() != 0) logger_log(LOG_LEVEL_ERR, kModule, "Failed to reinitialize Clash API after reload");
  }
  daemon_reload_settings();
  daemon_rearm_timers(changed);

  if ((causes & RELOAD_CAUSE_DNS) && dns_recovery_enabled() && singbox_is_running() > 0 &&
      (dns_recovery_bootstrap_retry_valid() > 0 || dns_recovery_main_retry_due() > 0))
    daemon_timer_set(&daemon_timers().dns_background_retry, 300000);
  daemon_timer_set(&daemon_timers().premium_refresh_scan, 100);
  if (reload_reason_mask().load() != 0) reload_timer_arm(RELOAD_DELAY_YIELD);
}

}  // namespace

void reload_completion_poll_cb(uloop_timeout *) {
  worker_slot &slot = worker_slot_of(WORKER_RELOAD);
  if (!slot.done.load()) {
    daemon_timer_set(&daemon_timers().reload_completion_poll, RELOAD_COMPLETION_POLL_MS);
    return;
  }
  pthread_join(slot.thread, nullptr);
  slot.done.store(0);
  uint32_t causes = reload_causes_in_flight().exchange(0);
  slot.active.store(0);
  reload_run_conclude(causes);
  // Only now is all of the run's memory free: the worker's own copy of the
  // configuration package went with its thread, and the settings re-read
  // replaced the loop's copy. Both are many small blocks that glibc keeps
  // apart from the rest of the free memory until a trim gathers them.
  malloc_policy_release();
}

void reload_queue_reset_for_tests() {
  reload_reason_mask().store(0);
  reload_causes_in_flight().store(0);
  lists_update_missing_hash().store(0);
  reload_outcome().kind.store(0);
  reload_outcome().result.store(-1);
  reload_outcome().cancelled.store(0);
  reload_outcome().mode.store(RELOAD_MODE_NORMAL);
  reload_outcome().runtime_changed.store(0);
  reload_outcome().auto_install_retry_ms.store(0);
  queue().finished.store(0);
  queue().last_finished_at.store(0);
  queue().last_failed.store(0);
}
