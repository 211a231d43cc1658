// The manual auto-install and diagnose bus methods' loop side: their polls,
// and the diagnose worker's request context that the shutdown stops.
#pragma once

#include <atomic>
#include <cstdint>

#include "daemon/worker_slot.h"

struct uloop_timeout;

void auto_install_poll_cb(uloop_timeout *t);
void diagnose_poll_cb(uloop_timeout *t);

// The diagnose worker's request context: its state, stop flag and thread.
// The diagnose method derives its request record from it.
struct diag_context {
  diag_worker_state worker;
  virtual ~diag_context() = default;
};

// The diagnose slot: active while a diagnose worker is started and not yet
// collected; the context it runs (owned by the slot until a detached worker
// takes it over).
extern std::atomic<uint8_t> diag_slot_active;
extern std::atomic<diag_context *> diag_slot_context;
