// The bootstrap carrier job slot: at most one temporary carrier (a bootstrap
// sing-box) runs at a time; callers with the same job key share it by
// reference count, callers with another key wait until it is gone. Also the
// carrier stops and the killing of carrier processes an earlier run left.
#pragma once

#include "config/apply_build.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/function_ref.h"

struct section_record;

enum bootstrap_job_kind : int { BOOTSTRAP_JOB_NONE = 0, BOOTSTRAP_JOB_SECTION = 1, BOOTSTRAP_JOB_WHITELIST = 2 };

constexpr int BOOTSTRAP_CARRIER_PORT = 19999;       // no main sing-box running
constexpr int BOOTSTRAP_CARRIER_PORT_LIVE = 20001;  // beside a running main sing-box
constexpr const char *BOOTSTRAP_SECTION_CARRIER_DIR = "/tmp/kestrelix/section-bootstrap";
constexpr const char *BOOTSTRAP_WHITELIST_CARRIER_DIR = "/tmp/kestrelix/bootstrap";

// One reference on the running carrier job; zeroed when released.
struct bootstrap_carrier_handle {
  int kind = BOOTSTRAP_JOB_NONE;
  uint64_t generation = 0;
  std::string proxy_url;
  std::string section;
  // The effective section a whitelist carrier was built from; shared, so a
  // reader keeps it alive however the slot changes.
  standalone_section_ptr snapshot;
  bool snapshot_fallback_used = false;
  bool attached = false;
};

// What a carrier start reports: its port (19999 or 20001) and the section it
// carries. The start returns 0, or its failure result.
struct bootstrap_carrier_started {
  int port = BOOTSTRAP_CARRIER_PORT;
  std::string section;
  standalone_section_ptr snapshot;
  bool snapshot_fallback_used = false;
};
// Called only before the acquire returns.
using bootstrap_carrier_start_fn = function_ref<int(bootstrap_carrier_started *out)>;

// Acquire or reuse the job of `kind` and `key`: a running job with the same
// kind and key is shared; any other job is waited for. The start runs
// without the slot lock. 0 with the handle attached; the start's result, or
// -1 when the slot was reset while the carrier started.
int bootstrap_job_acquire(int kind, const std::string &key, bootstrap_carrier_start_fn start,
                          bootstrap_carrier_handle *handle);
// Gives a reference back (the last one stops the carrier); zeroes the handle.
void bootstrap_job_release(bootstrap_carrier_handle *handle);
// End of an apply or subscription reload: waits for users, stops what is
// left and both carriers (orphans included), and runs helper stops that a
// release had to leave to the config apply lock holder.
void bootstrap_jobs_stop_all();
// Idle slot (a forced bootstrap stop; a job still starting then fails).
void bootstrap_job_reset();

void bootstrap_carrier_stop_kind(int kind);
void bootstrap_section_carrier_stop();
void bootstrap_whitelist_carrier_stop();

// The carrier's process id, written by the carrier start.
void bootstrap_carrier_pid_set(pid_t pid);
pid_t bootstrap_carrier_pid();
// The carrier start reconciled helper processes for itself (cold build).
void bootstrap_cold_helpers_owned_set(bool owned);

// SIGTERM, up to 2 s for the process to end (reaped when it is our child,
// else polled with kill(pid, 0)), then SIGKILL; *pid becomes -1.
void process_terminate_pid(pid_t *pid);
// Terminates every process named `name` with `argument` as one of its
// command-line words, each signal identity-checked, rescanning until none.
void process_stop_orphans(const char *name, const char *argument, const char *label);

// The start used by tests and the carrier start: a proxy URL for the port.
const char *bootstrap_carrier_proxy_url(int port);
