// The carrier job slot. The carrier is started and stopped with the slot
// lock released; every state change re-checks state, kind, generation and
// key after re-locking, so a reset made meanwhile wins.
#include "apply/bootstrap_jobs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "apply/config_apply_lock.h"
#include "apply/helper_launch.h"
#include "apply/singbox_process.h"
#include "config/section_record.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/thread_annotations.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "bootstrap_backend";
constexpr int kTermPolls = 20, kTermPollMs = 100;

enum job_state : int { JOB_IDLE = 0, JOB_STARTING = 1, JOB_RUNNING = 2, JOB_STOPPING = 3 };
enum stop_owner : int { OWNER_NONE = 0, OWNER_RELEASER = 1, OWNER_STOP_ALL = 2 };

struct job_slot {
  int state = JOB_IDLE;
  int kind = BOOTSTRAP_JOB_NONE;
  std::string key;
  uint64_t generation = 0;
  int refs = 0;
  int owner = OWNER_NONE;
  bool stop_all = false;
  int port = BOOTSTRAP_CARRIER_PORT;
  std::string section;
  standalone_section_ptr snapshot;
  bool snapshot_fallback_used = false;
};

// The job slot under its lock with the condition its changes signal, and
// the section carrier's process and what it owns. Never destroyed: an apply
// worker abandoned at shutdown may still release its job while the process
// exits.
struct jobs_state {
  kx_mutex lock;
  std::condition_variable changed;
  job_slot job GUARDED_BY(lock);
  std::atomic<pid_t> carrier_pid{-1};
  std::atomic<bool> cold_helpers_owned{false};
  // Helper stops a release could not run because another thread held the
  // config apply lock (possibly the very worker waiting on this job): the
  // lock holder runs them in bootstrap_jobs_stop_all.
  std::atomic<bool> helper_stop_deferred{false};
};

jobs_state &jobs() { return process_wide<jobs_state>(); }

const char *kind_name(int kind) { return kind == BOOTSTRAP_JOB_WHITELIST ? "whitelist" : "section"; }

// The helpers below are given the slot by a caller that holds its lock.

void reset_locked(job_slot &job) {
  standalone_section_ptr drop = std::move(job.snapshot);
  bool stop_all = job.stop_all;
  uint64_t generation = job.generation;
  job = job_slot{};
  job.stop_all = stop_all;
  job.generation = generation;
}

void fill_handle_locked(const job_slot &job, bootstrap_carrier_handle *handle) {
  handle->kind = job.kind;
  handle->generation = job.generation;
  handle->proxy_url = bootstrap_carrier_proxy_url(job.port);
  handle->section = job.section;
  handle->snapshot = job.snapshot;
  handle->snapshot_fallback_used = job.snapshot_fallback_used;
  handle->attached = true;
}

bool same_job_locked(const job_slot &job, int state, int kind, uint64_t generation) {
  return job.state == state && job.kind == kind && job.generation == generation;
}

// Whether a job is still in someone's hands: stop_all waits until none is.
bool job_in_use_locked(const job_slot &job) {
  return job.state == JOB_STARTING || (job.state == JOB_RUNNING && job.refs > 0) ||
         (job.state == JOB_STOPPING && job.owner == OWNER_RELEASER);
}

void stop_helpers_now_or_defer() {
  if (config_apply_trylock()) {
    helpers_stop_all();
    config_apply_unlock();
    return;
  }
  jobs().helper_stop_deferred = true;
}

bool process_alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

const char *bootstrap_carrier_proxy_url(int port) {
  return port == BOOTSTRAP_CARRIER_PORT_LIVE ? "socks5://127.0.0.2:20001" : "socks5://127.0.0.2:19999";
}

void bootstrap_carrier_pid_set(pid_t pid) { jobs().carrier_pid = pid; }
pid_t bootstrap_carrier_pid() { return jobs().carrier_pid; }
void bootstrap_cold_helpers_owned_set(bool owned) { jobs().cold_helpers_owned = owned; }

int bootstrap_job_acquire(int kind, const std::string &key, bootstrap_carrier_start_fn start,
                          bootstrap_carrier_handle *handle) {
  if (!handle || !start || (kind != BOOTSTRAP_JOB_SECTION && kind != BOOTSTRAP_JOB_WHITELIST)) return -1;
  jobs_state &s = jobs();
  kx_unique_lock lock(s.lock);
  for (;;) {
    if (s.job.stop_all) {
      s.changed.wait(lock.native());
      continue;
    }
    if (s.job.state == JOB_RUNNING && s.job.kind == kind && s.job.key == key) {
      s.job.refs++;
      fill_handle_locked(s.job, handle);
      int refs = s.job.refs;
      lock.unlock();
      logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap orchestrator: reusing %s job %s (refcount=%d)", kind_name(kind),
                 key.c_str(), refs);
      return 0;
    }
    if (s.job.state == JOB_IDLE) break;
    s.changed.wait(lock.native());
  }
  s.job.state = JOB_STARTING;
  s.job.kind = kind;
  s.job.key = key;
  s.job.refs = 1;
  s.job.owner = OWNER_NONE;
  s.job.generation = s.job.generation == UINT64_MAX ? 1 : s.job.generation + 1;
  uint64_t generation = s.job.generation;
  lock.unlock();
  logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap orchestrator: starting %s job %s", kind_name(kind), key.c_str());
  bootstrap_carrier_started started;
  int rc = start(&started);
  lock.lock();
  if (!same_job_locked(s.job, JOB_STARTING, kind, generation) || s.job.key != key) {
    lock.unlock();
    if (rc == 0) bootstrap_carrier_stop_kind(kind);
    return -1;
  }
  if (rc != 0) {
    reset_locked(s.job);
    s.changed.notify_all();
    // Not attached, but what was built: a carrier that ran without passing
    // its gate may still be retained for the main runtime to recover.
    handle->kind = kind;
    handle->proxy_url = bootstrap_carrier_proxy_url(started.port);
    handle->section = started.section;
    handle->snapshot = std::move(started.snapshot);
    handle->snapshot_fallback_used = started.snapshot_fallback_used;
    return rc;
  }
  s.job.state = JOB_RUNNING;
  s.job.owner = OWNER_NONE;
  s.job.port = started.port;
  s.job.section = started.section;
  s.job.snapshot = started.snapshot;
  s.job.snapshot_fallback_used = started.snapshot_fallback_used;
  fill_handle_locked(s.job, handle);
  s.changed.notify_all();
  return 0;
}

void bootstrap_job_release(bootstrap_carrier_handle *handle) {
  if (!handle) return;
  if (handle->attached) {
    jobs_state &s = jobs();
    kx_unique_lock lock(s.lock);
    int kind = handle->kind;
    uint64_t generation = handle->generation;
    if (same_job_locked(s.job, JOB_RUNNING, kind, generation) && s.job.refs > 0 && --s.job.refs == 0) {
      s.job.state = JOB_STOPPING;
      if (s.job.stop_all) {
        s.job.owner = OWNER_STOP_ALL;
        s.changed.notify_all();
      } else {
        s.job.owner = OWNER_RELEASER;
        lock.unlock();
        bootstrap_carrier_stop_kind(kind);
        lock.lock();
        if (same_job_locked(s.job, JOB_STOPPING, kind, generation) && s.job.owner == OWNER_RELEASER) reset_locked(s.job);
        s.changed.notify_all();
      }
    }
  }
  *handle = bootstrap_carrier_handle{};
}

void bootstrap_jobs_stop_all() {
  jobs_state &s = jobs();
  kx_unique_lock lock(s.lock);
  s.job.stop_all = true;
  s.changed.notify_all();
  while (job_in_use_locked(s.job)) s.changed.wait(lock.native());
  bool taken = false, reset = false;
  int kind = s.job.kind;
  uint64_t generation = s.job.generation;
  if ((s.job.state == JOB_RUNNING && s.job.refs == 0) || (s.job.state == JOB_STOPPING && s.job.owner == OWNER_STOP_ALL)) {
    s.job.state = JOB_STOPPING;
    s.job.owner = OWNER_STOP_ALL;
    taken = true;
  }
  if (taken) {
    lock.unlock();
    bootstrap_carrier_stop_kind(kind);
    lock.lock();
    if (same_job_locked(s.job, JOB_STOPPING, kind, generation) && s.job.owner == OWNER_STOP_ALL) {
      reset_locked(s.job);
      reset = true;
    }
  }
  if (reset || s.job.state == JOB_IDLE) {
    lock.unlock();
    bootstrap_section_carrier_stop();
    bootstrap_whitelist_carrier_stop();
    lock.lock();
  }
  s.job.stop_all = false;
  s.changed.notify_all();
  lock.unlock();
  if (s.helper_stop_deferred.exchange(false)) helpers_stop_all();
}

void bootstrap_job_reset() {
  jobs_state &s = jobs();
  kx_lock_guard lock(s.lock);
  reset_locked(s.job);
  s.changed.notify_all();
}

void bootstrap_carrier_stop_kind(int kind) {
  if (kind == BOOTSTRAP_JOB_SECTION) bootstrap_section_carrier_stop();
  else if (kind == BOOTSTRAP_JOB_WHITELIST) bootstrap_whitelist_carrier_stop();
}

void bootstrap_section_carrier_stop() {
  bool owned = jobs().cold_helpers_owned.exchange(false);
  pid_t pid = jobs().carrier_pid.exchange(-1);
  process_terminate_pid(&pid);
  std::string dir = env_path(BOOTSTRAP_SECTION_CARRIER_DIR);
  process_stop_orphans("sing-box", dir.c_str(), "bootstrap via section sing-box");
  fs_remove_tree(dir.c_str());
  if (!owned) return;
  if (singbox_is_running() == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap via section: preserving helper runtime because main sing-box is already running");
    return;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap via section: stopping helper runtime owned by cold bootstrap");
  stop_helpers_now_or_defer();
}

void bootstrap_whitelist_carrier_stop() {
  bootstrap_section_carrier_stop();
  std::string dir = env_path(BOOTSTRAP_WHITELIST_CARRIER_DIR);
  process_stop_orphans("sing-box", dir.c_str(), "bootstrap whitelist sing-box");
  process_stop_orphans("xray", (dir + "/xray.d").c_str(), "bootstrap whitelist xray");
  fs_remove_tree(dir.c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap whitelist stopped");
}

void process_terminate_pid(pid_t *pid) {
  if (!pid) return;
  pid_t target = *pid;
  *pid = -1;
  if (target <= 0 || kill(target, SIGTERM) != 0) {
    if (target > 0) waitpid(target, nullptr, WNOHANG);
    return;
  }
  bool child = true;
  for (int i = 0; i < kTermPolls; ++i) {
    if (child) {
      pid_t r = waitpid(target, nullptr, WNOHANG);
      if (r == target) return;
      if (r < 0) child = false;  // not ours: only liveness can be watched
    }
    if (!child && !process_alive(target)) return;
    env_sleep_ms(kTermPollMs);
  }
  if (!process_alive(target)) return;
  kill(target, SIGKILL);
  if (child) waitpid(target, nullptr, 0);
}

void process_stop_orphans(const char *name, const char *argument, const char *label) {
  if (!name || !*name || !argument || !*argument) return;
  for (;;) {
    std::vector<pid_t> pids;
    if (process_find_pids(name, argument, nullptr, &pids) != 0 || pids.empty()) return;
    pid_t pid = pids.front();
    if (label && *label) logger_log(LOG_LEVEL_WARN, kModule, "Stopping orphan %s PID %ld", label, static_cast<long>(pid));
    // An orphan is not our child: the stop re-checks its identity before
    // each signal and polls liveness, giving it time to end after SIGTERM.
    if (process_stop_verified(pid, name, argument, nullptr, kTermPolls * kTermPollMs) != 0) {
      std::vector<pid_t> again;
      if (process_find_pids(name, argument, nullptr, &again) == 0 && !again.empty() && again.front() == pid) return;
    }
  }
}
