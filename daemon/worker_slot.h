// Worker slots: the bookkeeping of the long-running lifecycle workers (one
// thread per kind at a time). The loop starts, polls, joins and, when a
// worker overruns its limit, abandons it (detach, never kill); a late finish
// of an abandoned thread only counts itself down (the polls of each kind
// live with its worker). Also the DNS benchmark's running test and the
// published version-check status.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/worker_thread.h"

struct uloop_timeout;

enum worker_kind : int {
  WORKER_RELOAD = 0,
  WORKER_HEALTH = 1,
  WORKER_FAILOVER = 2,
  WORKER_ZAPRET = 3,
  WORKER_AUTO_INSTALL = 4,
  WORKER_VERSION_CHECK = 5,
  WORKER_STOP_SINGBOX = 6,
  WORKER_KIND_COUNT = 7,
};
// The diagnose worker keeps its own state in its request context; its
// abandoned counter is the eighth entry of a snapshot.
constexpr int WORKER_ABANDONED_COUNT = 8;

constexpr int32_t WORKER_STATE_RUNNING = 0;
constexpr int32_t WORKER_STATE_FINISHED = 1;
constexpr int32_t WORKER_STATE_ABANDONED = 2;


// Seconds after which abandoned workers of a kind stop counting as busy.
constexpr int WORKER_STALE_FAILOVER_S = 60;
constexpr int WORKER_STALE_ZAPRET_S = 300;
constexpr int WORKER_STALE_AUTO_INSTALL_S = 300;
constexpr int WORKER_STALE_VERSION_CHECK_S = 60;
constexpr int WORKER_STALE_STOP_SINGBOX_S = 60;

struct worker_slot {
  std::atomic<uint8_t> active{0};
  std::atomic<uint8_t> done{0};
  std::atomic<int32_t> state{WORKER_STATE_RUNNING};
  std::atomic<uint32_t> generation{0};
  std::atomic<int32_t> abandoned{0};
  std::atomic<int64_t> abandoned_at{0};  // kinds with a stale limit only
  pthread_t thread{};
};

// The process-wide slot of a kind (WORKER_RELOAD .. WORKER_STOP_SINGBOX).
worker_slot &worker_slot_of(int kind);
// Whether a worker of the kind runs now; whether one was abandoned and has
// not finished yet.
inline bool worker_slot_active(int kind) { return worker_slot_of(kind).active.load() != 0; }
inline bool worker_slot_abandoned(int kind) { return worker_slot_of(kind).abandoned.load() > 0; }
// Lifecycle work that never overlaps another: a reload, health, auto-install,
// zapret or stop/restore worker running, the Premium refresh, or an abandoned
// auto-install, stop/restore or zapret worker not finished yet.
bool lifecycle_work_running();
// The DNS benchmark is lifecycle work beside the slots: the benchmark's
// running test, installed once before any command runs (layer_hooks.cpp).
void dns_benchmark_install_probe(int (*running)());
// 1 while a benchmark or pair test runs (0 before the probe is installed).
int dns_benchmark_is_running();
// "reload", "health", "failover", "zapret", "auto_install", "version_check",
// "stop_singbox"; "diag" for WORKER_KIND_COUNT.
const char *worker_kind_name(int kind);
// The stale limit in seconds, 0 for kinds that have none.
int worker_stale_limit(int kind);

// The diagnose worker's state as its request context holds it.
struct diag_worker_state {
  std::atomic<int32_t> state{WORKER_STATE_RUNNING};
  std::atomic<int> stop{0};
  pthread_t thread{};
};
std::atomic<int32_t> &diag_worker_abandoned();


// Marks the slot active, not done, running, and returns the generation the
// worker must carry. The slot's start on the loop thread.
uint32_t worker_slot_begin(int kind);
// Undoes worker_slot_begin after a failed thread start.
void worker_slot_begin_failed(int kind);

// abandoned + 1; CAS state 0 -> 2; when that fails (the worker finished
// meanwhile) abandoned - 1 and 0; otherwise generation + 1 and 1.
int worker_try_abandon(std::atomic<int32_t> &state, std::atomic<int32_t> &abandoned,
                       std::atomic<uint32_t> &generation);
int worker_try_abandon(int kind);
int diag_worker_try_abandon(diag_worker_state *diag);
// abandoned - 1 without going below 0; abandoned-at 0 once it reaches 0.
void worker_abandoned_release(std::atomic<int32_t> &abandoned, std::atomic<int64_t> &abandoned_at);

// The finish of a worker of the kind (last step on the worker thread, after
// it published its outcome): frees the thread's UCI context; sets done when
// the generation is still the slot's and the state moves 0 -> 1, otherwise
// counts the abandoned thread down. true when the loop will collect it.
bool worker_slot_finish(int kind, uint32_t generation);
void health_worker_finish(uint32_t generation);
void failover_worker_finish(uint32_t generation);
void zapret_worker_finish(uint32_t generation);
// reload_worker_finish (generation, result) lives with the reload outcome
// (daemon/reload_queue.h).

// reload, health, failover, zapret, auto_install, version_check,
// stop_singbox, diag.
std::array<int32_t, WORKER_ABANDONED_COUNT> worker_abandoned_snapshot();
int32_t worker_abandoned_total(const std::array<int32_t, WORKER_ABANDONED_COUNT> &snapshot);

// For the kinds with a stale limit (failover, zapret, auto_install,
// version_check, stop_singbox): forgets abandoned threads older than the
// limit so they stop blocking new work.
void workers_clear_stale_abandoned();

// Stops the failover worker before other lifecycle work: 1 when the slot is
// free afterwards, 0 when it stays busy.
int failover_worker_abort(const char *context, bool clear_state);
// Polls without progress of the failover worker (reset at each start).
std::atomic<int> &failover_stuck_polls();
// When the last health run was collected (epoch seconds, 0 before any).
std::atomic<int64_t> &health_last_collected_at();

// The published version-check status (read by the bus method `status`).
void version_check_set_status(bool checked, bool update_available, const char *latest);
struct version_check_status {
  bool checked = false;
  bool update_available = false;
  std::string latest;  // at most 63 characters
  bool operator==(const version_check_status &) const = default;
};
version_check_status version_check_get_status();

// Test support: every slot, counter and status back to its start value.
void worker_slots_reset_for_tests();
