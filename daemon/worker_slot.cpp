// Worker slots (see worker_slot.h).
#include "daemon/worker_slot.h"

#include <cstring>

#include "core/logger.h"
#include "core/thread_annotations.h"
#include "components/premium_refresh.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_timers.h"
#include "health/failover.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr size_t kVersionTextMax = 63;

const char *const kKindNames[] = {"reload",       "health",        "failover",     "zapret",
                                  "auto_install", "version_check", "stop_singbox", "diag"};

// The slot of every kind, the counters the polls keep beside them, the DNS
// benchmark's running test, and the last version check's result (written by
// its worker, read by the bus) under its lock.
struct slots_state {
  std::array<worker_slot, WORKER_KIND_COUNT> slots;
  std::atomic<int32_t> diag_abandoned{0};
  std::atomic<int> failover_stuck_polls{0};
  std::atomic<int64_t> health_last_collected_at{0};
  std::atomic<int (*)()> dns_benchmark_running{nullptr};
  kx_mutex version_lock;
  version_check_status version GUARDED_BY(version_lock);
};

slots_state &state() { return process_wide<slots_state>(); }

}  // namespace

std::atomic<int32_t> &diag_worker_abandoned() { return state().diag_abandoned; }
std::atomic<int> &failover_stuck_polls() { return state().failover_stuck_polls; }
std::atomic<int64_t> &health_last_collected_at() { return state().health_last_collected_at; }

worker_slot &worker_slot_of(int kind) {
  if (kind < 0 || kind >= WORKER_KIND_COUNT) kind = WORKER_RELOAD;
  return state().slots[kind];
}

void dns_benchmark_install_probe(int (*running)()) { state().dns_benchmark_running.store(running); }

int dns_benchmark_is_running() {
  int (*running)() = state().dns_benchmark_running.load();
  return running ? running() : 0;
}

const char *worker_kind_name(int kind) {
  if (kind < 0 || kind > WORKER_KIND_COUNT) return "unknown";
  return kKindNames[kind];
}

int worker_stale_limit(int kind) {
  switch (kind) {
    case WORKER_FAILOVER:
      return WORKER_STALE_FAILOVER_S;
    case WORKER_ZAPRET:
      return WORKER_STALE_ZAPRET_S;
    case WORKER_AUTO_INSTALL:
      return WORKER_STALE_AUTO_INSTALL_S;
    case WORKER_VERSION_CHECK:
      return WORKER_STALE_VERSION_CHECK_S;
    case WORKER_STOP_SINGBOX:
      return WORKER_STALE_STOP_SINGBOX_S;
    default:
      return 0;
  }
}

uint32_t worker_slot_begin(int kind) {
  worker_slot &slot = worker_slot_of(kind);
  slot.done.store(0);
  slot.state.store(WORKER_STATE_RUNNING);
  slot.active.store(1);
  return slot.generation.load();
}

void worker_slot_begin_failed(int kind) { worker_slot_of(kind).active.store(0); }

bool lifecycle_work_running() {
  for (int kind : {WORKER_RELOAD, WORKER_HEALTH, WORKER_AUTO_INSTALL, WORKER_ZAPRET, WORKER_STOP_SINGBOX})
    if (worker_slot_active(kind)) return true;
  for (int kind : {WORKER_AUTO_INSTALL, WORKER_STOP_SINGBOX, WORKER_ZAPRET})
    if (worker_slot_abandoned(kind)) return true;
  return premium_refresh_worker_active() == 1;
}

int worker_try_abandon(std::atomic<int32_t> &state, std::atomic<int32_t> &abandoned,
                       std::atomic<uint32_t> &generation) {
  abandoned.fetch_add(1);
  int32_t expected = WORKER_STATE_RUNNING;
  if (!state.compare_exchange_strong(expected, WORKER_STATE_ABANDONED)) {
    abandoned.fetch_sub(1);
    return 0;
  }
  generation.fetch_add(1);
  return 1;
}

int worker_try_abandon(int kind) {
  worker_slot &slot = worker_slot_of(kind);
  return worker_try_abandon(slot.state, slot.abandoned, slot.generation);
}

int diag_worker_try_abandon(diag_worker_state *diag) {
  if (!diag) return 0;
  diag_worker_abandoned().fetch_add(1);
  int32_t expected = WORKER_STATE_RUNNING;
  if (!diag->state.compare_exchange_strong(expected, WORKER_STATE_ABANDONED)) {
    diag_worker_abandoned().fetch_sub(1);
    return 0;
  }
  return 1;
}

void worker_abandoned_release(std::atomic<int32_t> &abandoned, std::atomic<int64_t> &abandoned_at) {
  int32_t current = abandoned.load();
  while (current > 0 && !abandoned.compare_exchange_weak(current, current - 1)) {
  }
  if (current <= 1) abandoned_at.store(0);
}

bool worker_slot_finish(int kind, uint32_t generation) {
  // The thread's UCI context dies with the thread.
  kx_uci_free_context();
  worker_slot &slot = worker_slot_of(kind);
  int32_t expected = WORKER_STATE_RUNNING;
  if (generation == slot.generation.load() &&
      slot.state.compare_exchange_strong(expected, WORKER_STATE_FINISHED)) {
    slot.done.store(1);
    return true;
  }
  // Abandoned: the loop has let the slot go; only count this thread down.
  if (worker_stale_limit(kind) > 0)
    worker_abandoned_release(slot.abandoned, slot.abandoned_at);
  else
    slot.abandoned.fetch_sub(1);
  return false;
}

void health_worker_finish(uint32_t generation) { worker_slot_finish(WORKER_HEALTH, generation); }
void failover_worker_finish(uint32_t generation) { worker_slot_finish(WORKER_FAILOVER, generation); }
void zapret_worker_finish(uint32_t generation) { worker_slot_finish(WORKER_ZAPRET, generation); }

std::array<int32_t, WORKER_ABANDONED_COUNT> worker_abandoned_snapshot() {
  std::array<int32_t, WORKER_ABANDONED_COUNT> out{};
  for (int k = 0; k < WORKER_KIND_COUNT; ++k) out[k] = state().slots[k].abandoned.load();
  out[WORKER_KIND_COUNT] = diag_worker_abandoned().load();
  return out;
}

int32_t worker_abandoned_total(const std::array<int32_t, WORKER_ABANDONED_COUNT> &snapshot) {
  int32_t sum = 0;
  for (int32_t v : snapshot)
    if (v > 0) sum += v;
  return sum;
}

void workers_clear_stale_abandoned() {
  static const int kOrder[] = {WORKER_FAILOVER, WORKER_ZAPRET, WORKER_AUTO_INSTALL, WORKER_VERSION_CHECK,
                               WORKER_STOP_SINGBOX};
  int64_t now = daemon_now();
  for (int kind : kOrder) {
    worker_slot &slot = state().slots[kind];
    if (slot.abandoned.load() <= 0) {
      slot.abandoned_at.store(0);
      continue;
    }
    int64_t at = slot.abandoned_at.load();
    if (at <= 0 || at > now || now - at < worker_stale_limit(kind)) continue;
    int32_t count = slot.abandoned.exchange(0);
    if (count <= 0) continue;
    slot.abandoned_at.store(0);
    logger_log(LOG_LEVEL_ERR, kModule,
               "Forcing clear of %d stale abandoned %s worker(s) after %lds; daemon will stop treating them as busy",
               count, worker_kind_name(kind), static_cast<long>(now - at));
  }
}

int failover_worker_abort(const char *context, bool clear_state) {
  worker_slot &slot = state().slots[WORKER_FAILOVER];
  if (!slot.active.load() && !slot.done.load()) {
    if (clear_state) failover_state_clear();
    return 1;
  }
  uloop_timeout_cancel(&daemon_timers().failover_poll);
  if (slot.done.load() || slot.state.load() == WORKER_STATE_FINISHED) {
    pthread_join(slot.thread, nullptr);
  } else if (worker_try_abandon(WORKER_FAILOVER)) {
    atomic_store_now(slot.abandoned_at);
    worker_thread_detach(slot.thread);
    failover_switch_barrier();
    bool with_context = context && *context;
    logger_log(LOG_LEVEL_INFO, kModule, "Aborted active failover worker%s%s", with_context ? " for " : "",
               with_context ? context : "");
  } else {
    // Finished between the two checks.
    pthread_join(slot.thread, nullptr);
  }
  slot.done.store(0);
  slot.active.store(0);
  failover_stuck_polls().store(0);
  if (clear_state) failover_state_clear();
  return 1;
}

void version_check_set_status(bool checked, bool update_available, const char *latest) {
  slots_state &s = state();
  kx_lock_guard lock(s.version_lock);
  s.version.checked = checked;
  s.version.update_available = checked && update_available;
  s.version.latest = latest ? std::string(latest).substr(0, kVersionTextMax) : std::string();
}

version_check_status version_check_get_status() {
  slots_state &s = state();
  kx_lock_guard lock(s.version_lock);
  return s.version;
}

void worker_slots_reset_for_tests() {
  for (worker_slot &slot : state().slots) {
    slot.active.store(0);
    slot.done.store(0);
    slot.state.store(WORKER_STATE_RUNNING);
    slot.generation.store(0);
    slot.abandoned.store(0);
    slot.abandoned_at.store(0);
    slot.thread = pthread_t{};
  }
  diag_worker_abandoned().store(0);
  failover_stuck_polls().store(0);
  health_last_collected_at().store(0);
  version_check_set_status(false, false, nullptr);
}
