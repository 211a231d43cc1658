// The lifecycle methods of the bus object (see lifecycle_methods.h).
#include "daemon/lifecycle_methods.h"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "apply/config_teardown.h"
#include "apply/restore_defaults.h"
#include "apply/singbox_process.h"
#include "components/amnezia_premium.h"
#include "components/component_versions.h"
#include "components/installed_packages.h"
#include "components/premium_refresh.h"
#include "core/bash_executor.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "core/worker_thread.h"
#include "daemon/bus_context.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timers.h"
#include "daemon/loop_wakeup.h"
#include "daemon/reload_queue.h"
#include "daemon/ubus_reply.h"
#include "daemon/worker_slot.h"
#include "health/badiface_state.h"
#include "health/clash_api.h"
#include "health/failover.h"
#include "platform/blobmsg.h"
#include "platform/process_wide.h"
#include "platform/ubus_client.h"

namespace {

constexpr const char *kModule = "daemon";

const char *string_arg(const blob_attr *msg, const char *name) {
  const blobmsg_policy policy[1] = {{name, BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[1] = {nullptr};
  if (!msg) return nullptr;
  blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg));
  return tb[0] ? blobmsg_get_string(tb[0]) : nullptr;
}

// The busy test of start_singbox: other lifecycle work refuses the start.
const char *start_singbox_busy() {
  workers_clear_stale_abandoned();
  if (dns_benchmark_is_running() == 1) return "DNS benchmark is running";
  if (!failover_worker_abort("start_singbox", true)) return "failover busy, try again later";
  if (worker_slot_active(WORKER_RELOAD) || worker_slot_active(WORKER_HEALTH) ||
      worker_slot_active(WORKER_STOP_SINGBOX) || worker_slot_active(WORKER_ZAPRET) ||
      worker_slot_active(WORKER_AUTO_INSTALL) || premium_refresh_worker_active() == 1)
    return "busy, try again later";
  if (worker_slot_abandoned(WORKER_STOP_SINGBOX) || worker_slot_abandoned(WORKER_AUTO_INSTALL) ||
      worker_slot_abandoned(WORKER_ZAPRET))
    return "busy, try again later";
  return nullptr;
}

}  // namespace

uint32_t reload_scope_reason(const char *scope) {
  static const struct {
    const char *scope;
    uint32_t bits;
  } table[] = {
      {"versions", 0},
      {"settings", 0},
      {"singbox", RELOAD_REASON_SINGBOX},
      {"engine", RELOAD_REASON_ENGINE},
      {"lists", RELOAD_REASON_LISTS},
      {"subscriptions", RELOAD_REASON_SUBSCRIPTIONS},
      {"force_lists", RELOAD_REASON_FORCE_LISTS},
      {"auto_install", RELOAD_REASON_AUTO_INSTALL},
      {"sections_missing", RELOAD_REASON_SECTIONS_MISSING},
      {"sections", RELOAD_REASON_SECTIONS_AUTOLOAD},
      {"sections_autoload", RELOAD_REASON_SECTIONS_AUTOLOAD},
  };
  for (const auto &e : table)
    if (scope && strcmp(scope, e.scope) == 0) return e.bits;
  return RELOAD_REASON_FULL;
}

int ubus_handle_reload(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                       const blob_attr *msg) {
  const char *arg = string_arg(msg, "scope");
  // The scope is logged, so only a plain bounded word is echoed back.
  std::string scope = arg ? arg : "full";
  bool printable = scope.size() <= 32;
  for (char c : scope) printable = printable && c > 0x20 && c < 0x7f;
  logger_log(LOG_LEVEL_INFO, kModule, "ubus reload: scope=%s", printable ? scope.c_str() : "(invalid)");
  if (scope == "versions") {
    // Read the package database again even when its file looks unchanged.
    opkg_snapshot_invalidate();
    component_versions_refresh();
  } else if (scope == "settings") {
    if (clash_api_auto_init() != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to reinitialize Clash API on settings reload");
    daemon_reload_settings();
    daemon_rearm_timers(false);
  } else {
    uint32_t bits = reload_scope_reason(scope.c_str());
    if (bits == RELOAD_REASON_LISTS || bits == RELOAD_REASON_FORCE_LISTS) lists_update_state_reset();
    reload_request_on_loop(bits, RELOAD_DELAY_REQUEST);
  }
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "status", "ok");
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_dns_list_update(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *) {
  reload_request_on_loop(RELOAD_REASON_DNS_CATALOG, RELOAD_DELAY_REQUEST);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "status", "ok");
  blobmsg_add_bool(&b, "accepted", true);
  return ubus_reply_buf(ctx, req, b);
}

int ubus_handle_start_singbox(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                              const blob_attr *) {
  if (const char *busy = start_singbox_busy()) return ubus_reply_refusal(ctx, req, busy);
  if (singbox_is_running() == 1) {
    if (runtime_state_clear_recovery_markers(false) < 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to reset runtime recovery state for manual wake-up");
    return ubus_reply_refusal(ctx, req, "sing-box is already running");
  }
  if (runtime_state_clear_recovery_markers(true) < 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to reset runtime recovery state for manual start");
  badiface_state_reset_incidents();
  reload_request_on_loop(RELOAD_REASON_FORCED_FULL, RELOAD_DELAY_REQUEST);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", true);
  int rc = ubus_reply_buf(ctx, req, b);
  logger_log(LOG_LEVEL_WARN, kModule, "sing-box start requested via ubus, reload queued");
  return rc;
}

namespace {

// The stop/restore worker: a stop tears the runtime down to the baseline
// and keeps it stopped; a restore also puts the default configuration in
// place. The loop answers the deferred request when the worker is done.
constexpr int kStopRestorePollMs = 1000;
constexpr int kStopRestorePollLimit = 60;

struct stop_restore_result_t {
  int32_t mode = 0;  // 0 stop, 1 restore
  std::optional<config_rollback_status> rollback;  // none when it did not run
  int32_t restore_error = 0;
  std::string error;
};

// Loop thread only.
struct stop_restore_waiting {
  bool waiting = false;
  ubus_request_data req;
  ubus_context *ctx = nullptr;
  int mode = 0;
  int polls = 0;
};

// The stop-and-restore run: its outcome, written by the worker of the current
// generation and read by the loop after the slot's done flag, and the bus
// request waiting for it.
struct stop_restore_state {
  kx_mutex lock;
  stop_restore_result_t result GUARDED_BY(lock);
  stop_restore_waiting request_slot;
};

stop_restore_state &stop_restore() { return process_wide<stop_restore_state>(); }

struct stop_restore_arg {
  uint32_t generation = 0;
  int mode = 0;
};

const char *stop_restore_caller(int mode) { return mode == 1 ? "restore_to_default" : "stop_singbox"; }

void *stop_restore_worker(void *p) {
  std::unique_ptr<stop_restore_arg> arg(static_cast<stop_restore_arg *>(p));
  stop_restore_result_t r;
  r.mode = arg->mode;
  if (arg->mode == 1) {
    config_restore_result restored;
    r.restore_error = config_restore_defaults(&restored, &r.error) != 0 ? 1 : 0;
    r.rollback = restored.rollback;
  } else {
    r.rollback = config_rollback();
  }
  {
    kx_lock_guard lock(stop_restore().lock);
    if (worker_slot_of(WORKER_STOP_SINGBOX).generation.load() == arg->generation) stop_restore().result = r;
  }
  worker_slot_finish(WORKER_STOP_SINGBOX, arg->generation);
  return nullptr;
}

// A rollback that did not run reports nothing: its fields all false (or a
// status of its own) would read as a router left half torn down to a web
// interface that knows only "ok" and "partial_failure".
void add_rollback_fields(blob_buf &b, const std::optional<config_rollback_status> &rollback) {
  if (!rollback) return;
  const config_rollback_status &s = *rollback;
  blobmsg_add_string(&b, "rollback_status", s.ok ? "ok" : "partial_failure");
  blobmsg_add_bool(&b, "dns_ok", s.dns_ok);
  blobmsg_add_bool(&b, "nft_ok", s.nft_ok);
  blobmsg_add_bool(&b, "routing_ok", s.routing_ok);
  blobmsg_add_bool(&b, "processes_ok", s.processes_ok);
}

// Completes the waiting request with the reply; a request of a bus
// connection that has gone since is dropped.
void stop_restore_reply(const blob_buf &b) {
  stop_restore_waiting &w = stop_restore().request_slot;
  if (!w.waiting) return;
  w.waiting = false;
  if (w.ctx != daemon_ubus_context()) return;
  ubus_complete_deferred_request(w.ctx, &w.req, ubus_reply_buf(w.ctx, &w.req, b));
}

// true when the worker had finished and its outcome was answered.
bool stop_restore_complete() {
  worker_slot &slot = worker_slot_of(WORKER_STOP_SINGBOX);
  if (!slot.active.load()) return true;  // nothing left to collect
  if (!slot.done.load() && slot.state.load() != WORKER_STATE_FINISHED) return false;
  pthread_join(slot.thread, nullptr);
  slot.done.store(0);
  slot.active.store(0);
  stop_restore().request_slot.polls = 0;
  stop_restore_result_t r;
  {
    kx_lock_guard lock(stop_restore().lock);
    r = stop_restore().result;
  }
  const bool restore = r.mode == 1;
  const bool failed = restore && r.restore_error != 0;
  const bool stopped = r.rollback && r.rollback->ok;
  if (restore) kx_uci_free_context();  // the configuration file changed
  blob_buf b;
  blobmsg_buf_init(&b);
  if (restore) {
    blobmsg_add_bool(&b, "success", !failed);
    blobmsg_add_bool(&b, "restored", !failed);
    add_rollback_fields(b, r.rollback);
    if (!r.error.empty()) blobmsg_add_string(&b, "error", r.error.c_str());
  } else {
    blobmsg_add_bool(&b, "success", true);
    add_rollback_fields(b, r.rollback);
    if (!stopped) blobmsg_add_string(&b, "warning", "partial_rollback");
  }
  stop_restore_reply(b);
  if (failed)
    logger_log(LOG_LEVEL_ERR, kModule, "Restore to default failed: %s", r.error.empty() ? "unknown_error" : r.error.c_str());
  else if (restore)
    logger_log(LOG_LEVEL_WARN, kModule, "Default configuration restored via ubus");
  else
    logger_log(LOG_LEVEL_WARN, kModule,
               stopped ? "sing-box stopped via ubus" : "sing-box stop completed with partial rollback failures");
  return true;
}

int stop_restore_request(ubus_context *ctx, ubus_request_data *req, int mode) {
  const char *caller = stop_restore_caller(mode);
  workers_clear_stale_abandoned();
  if (!failover_worker_abort(caller, true)) return ubus_reply_refusal(ctx, req, "failover busy, try again later");
  if (lifecycle_work_running())
    return ubus_reply_refusal(ctx, req, "reload in progress, try again later");
  if (mode == 0) {
    runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, "");
    runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
    failover_state_clear();
  }
  worker_slot &slot = worker_slot_of(WORKER_STOP_SINGBOX);
  const uint32_t generation = worker_slot_begin(WORKER_STOP_SINGBOX);
  stop_restore().request_slot.polls = 0;
  {
    kx_lock_guard lock(stop_restore().lock);
    stop_restore().result = stop_restore_result_t{};
    stop_restore().result.mode = mode;
  }
  const char *code = nullptr;
  auto *arg = new (std::nothrow) stop_restore_arg{generation, mode};
  if (!arg) {
    code = "no_memory";
  } else if (const int rc = worker_thread_create(&slot.thread, WORKER_STACK_512K, stop_restore_worker, arg)) {
    delete arg;
    logger_log(LOG_LEVEL_ERR, kModule, "%s worker thread create failed: %d", caller, rc);
    code = "thread_create_failed";
  }
  if (code) {
    if (mode == 0) runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED);
    worker_slot_begin_failed(WORKER_STOP_SINGBOX);
    return ubus_reply_refusal(ctx, req, code);
  }
  if (mode == 0) {
    runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
    runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_INCIDENT);
  }
  stop_restore_waiting &w = stop_restore().request_slot;
  ubus_defer_request(ctx, req, &w.req);
  w.waiting = true;
  w.ctx = ctx;
  w.mode = mode;
  uloop_timeout_set(&daemon_timers().stop_singbox_poll, kStopRestorePollMs);
  return KX_UBUS_OK;
}

}  // namespace

int ubus_handle_stop_singbox(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                             const blob_attr *) {
  if (dns_benchmark_is_running() == 1) return ubus_reply_refusal(ctx, req, "DNS benchmark is running");
  if (singbox_is_running() != 1) return ubus_reply_refusal(ctx, req, "sing-box is not running");
  return stop_restore_request(ctx, req, 0);
}

int ubus_handle_restore_to_default(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                   const blob_attr *) {
  return stop_restore_request(ctx, req, 1);
}

int ubus_handle_flush_conntrack(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                const blob_attr *) {
  bool running = singbox_is_running() == 1;
  int close_ret = 0;
  if (running) close_ret = clash_api_auto_init() == 0 ? clash_api_close_connections() : -1;
  int conntrack_ret = bash_executor_run_timeout("conntrack -F 2>/dev/null", 5);
  bool close_ok = close_ret == 0;
  bool flushed = conntrack_ret == 0;
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", close_ok && flushed);
  blobmsg_add_bool(&b, "connections_closed", close_ok && running);
  blobmsg_add_bool(&b, "conntrack_flushed", flushed);
  if (!close_ok)
    blobmsg_add_string(&b, "error", "failed_to_close_connections");
  else if (!flushed)
    blobmsg_add_string(&b, "error", "failed_to_flush_conntrack");
  int rc = ubus_reply_buf(ctx, req, b);
  logger_log(LOG_LEVEL_INFO, kModule, "Connection reset via ubus (sing-box running=%d, close_ret=%d, conntrack_ret=%d)",
             running ? 1 : 0, close_ret, conntrack_ret);
  return rc;
}

int ubus_handle_premium_refresh_rescan(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                                       const blob_attr *msg) {
  const char *iface = string_arg(msg, "interface");
  // The name reaches the Premium state files: only a valid interface name is
  // used; anything else only triggers the rescan.
  if (iface && *iface && strlen(iface) <= 15 && is_valid_interface_name(iface)) {
    int64_t expiry = 0;
    if (amnezia_premium_get_expiry(iface, &expiry) == 1 && premium_status_set_expiry(iface, expiry) != 0)
      logger_log(LOG_LEVEL_WARN, kModule, "Premium interface %s expiry was saved, but runtime status could not be updated",
                 iface);
    premium_refresh_slot_clear(iface);
  }
  if (premium_refresh_worker_active() == 1) premium_refresh_request_stop();
  premium_refresh_rescan_requested.store(1);
  reload_wakeup_notify();
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", true);
  return ubus_reply_buf(ctx, req, b);
}

// Collects the stop/restore worker, or after its poll limit abandons it and
// answers the waiting request with a time-out.
void stop_singbox_poll_cb(uloop_timeout *t) {
  if (stop_restore_complete()) return;
  stop_restore_waiting &w = stop_restore().request_slot;
  if (++w.polls < kStopRestorePollLimit) {
    uloop_timeout_set(t, kStopRestorePollMs);
    return;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "%s worker timeout, detaching", stop_restore_caller(w.mode));
  if (worker_try_abandon(WORKER_STOP_SINGBOX)) {
    worker_slot &slot = worker_slot_of(WORKER_STOP_SINGBOX);
    atomic_store_now(slot.abandoned_at);
    worker_thread_detach(slot.thread);
    slot.done.store(0);
    slot.active.store(0);
    w.polls = 0;
    blob_buf b;
    blobmsg_buf_init(&b);
    blobmsg_add_bool(&b, "success", false);
    blobmsg_add_string(&b, "error", "timeout");
    stop_restore_reply(b);
    return;
  }
  // The worker finished while it was being abandoned.
  if (!stop_restore_complete()) uloop_timeout_set(t, kStopRestorePollMs);
}
