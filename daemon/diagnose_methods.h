// The diagnose bus method: `diagnose` runs one of the command-line
// diagnostics on a worker of its own and answers with what it printed; the
// loop side polls it, answers, times it out and detaches it when stuck. The
// shutdown stops its request context.
#pragma once

#include <atomic>
#include <cstdint>

#include "daemon/worker_slot.h"

struct uloop_timeout;
struct ubus_context;
struct ubus_object;
struct ubus_request_data;
struct blob_attr;

void diagnose_poll_cb(uloop_timeout *t);

// The command-line diagnostic a check word runs: one of the table's, else
// the global check (also for none).
const char *diagnose_command_for(const char *check);

// `diagnose` {check}: deferred; status 8 while busy, 9 when no worker can be
// started, 7 when the check overruns its time.
int ubus_handle_diagnose(ubus_context *ctx, ubus_object *obj, ubus_request_data *req, const char *method,
                         const blob_attr *msg);

// The diagnose worker's request context: its state, stop flag and thread.
// The diagnose method derives its request record from it.
struct diag_context {
  diag_worker_state worker;
  virtual ~diag_context() = default;
};

// The diagnose slot: active while a diagnose worker is started and not yet
// collected; the context it runs (owned by the slot until a detached worker
// takes it over).
std::atomic<uint8_t> &diag_slot_active();
std::atomic<diag_context *> &diag_slot_context();
