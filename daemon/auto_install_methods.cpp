// The manual auto-install (see auto_install_methods.h). The handler and the
// poll run on the loop thread; the worker publishes its outcome under a lock
// for the poll to read once the slot says it is done.
#include "daemon/auto_install_methods.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "apply/bootstrap_runtime.h"
#include "apply/config_reload.h"
#include "apply/http_transport_preflight.h"
#include "components/auto_install.h"
#include "components/auto_install_result.h"
#include "components/auto_install_state.h"
#include "components/awg_detector.h"
#include "components/awg_warp.h"
#include "components/component_versions.h"
#include "core/daemon_state.h"
#include "core/logger.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_timers.h"
#include "daemon/deferred_internet_detector.h"
#include "daemon/empty_baseline.h"
#include "daemon/settings_snapshot.h"
#include "daemon/ubus_reply.h"
#include "daemon/worker_slot.h"
#include "platform/blobmsg.h"
#include "platform/loop.h"
#include "platform/malloc_policy.h"
#include "platform/process_wide.h"
#include "platform/ubus_client.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kStateModule = "auto_install";
constexpr int kPollMs = 1000;
constexpr int kStuckPolls = 300;
constexpr int kPremiumRefreshDelayMs = 100;
constexpr int kMillisPerSecond = 1000;
constexpr const char *kPackage = "kestrelix";
constexpr const char *kAutoConfig = "auto_config";
constexpr const char *kSuppressionOptions[] = {"awg10_suppressed", "opera_suppressed"};

// What one manual run did: the pass's tally and the reload that followed.
struct manual_outcome {
  auto_install_result pass;
  bool reload_attempted = false;
  int reload_result = 0;
  bool baseline = false;
};

struct worker_arg {
  uint32_t generation = 0;
  bool expect_reload = false;
  bool refresh_versions = false;
  bool release_check = false;
};

// The manual run's state.
struct manual_run_state {
  // A reload the manual run could not do yet (the pass deferred, or sing-box
  // is still missing): the next manual run with a reload does it even when
  // that pass changes nothing.
  std::atomic<bool> deferred_reload_pending{false};
  kx_mutex outcome_lock;
  manual_outcome outcome GUARDED_BY(outcome_lock);
  int polls = 0;  // loop thread only
};

manual_run_state &manual_run() { return process_wide<manual_run_state>(); }

void publish(uint32_t generation, const manual_outcome &outcome) {
  kx_lock_guard guard(manual_run().outcome_lock);
  if (worker_slot_of(WORKER_AUTO_INSTALL).generation.load() == generation) manual_run().outcome = outcome;
}

manual_outcome published() {
  kx_lock_guard guard(manual_run().outcome_lock);
  return manual_run().outcome;
}

// Counts the error and keeps the first text.
void outcome_error(manual_outcome &out, const char *text) {
  if (!text || !*text) return;
  ++out.pass.failed;
  if (out.pass.first_error.empty()) out.pass.first_error = std::string(text).substr(0, AUTO_INSTALL_ERROR_MAX);
}

// After a reload (or a baseline that needs none): the pending flags are
// settled and the settings the runtime now matches are recorded, so the
// pass's own configuration writes do not read as an owner's edit later. A
// file that no longer loads is not recorded: the next reload compares with
// the last good snapshot.
void post_apply(manual_outcome &out) {
  manual_run().deferred_reload_pending.store(false);
  if (deferred_internet_detector_apply() < 0) outcome_error(out, "Deferred internet-detector configuration failed");
  settings_snapshot now;
  if (settings_snapshot_take(&now) == 0) settings_snapshot_commit(now);
}

void reload_after_pass(manual_outcome &out, bool warp_before, bool detector_before, bool reload_was_pending) {
  const bool warp_now = awg_warp_is_configured() == 1;
  const bool detector_now = awg_warp_detector_is_configured() == 1;
  if (warp_now && !detector_now && (!warp_before || !detector_before)) {
    deferred_internet_detector_queue();
    logger_log(LOG_LEVEL_INFO, kModule, "Deferred internet-detector configuration queued for next reload");
  }
  if (out.pass.deferred_retry) {
    logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install: waiting for deferred retry before config reload");
    manual_run().deferred_reload_pending.store(true);
    return;
  }
  if (out.pass.singbox_unavailable) {
    logger_log(LOG_LEVEL_ERR, kModule, "Manual auto_install: sing-box runtime is still unavailable, skipping config reload");
    manual_run().deferred_reload_pending.store(true);
    return;
  }
  if (config_is_empty_baseline() == 1) {
    out.baseline = true;
    post_apply(out);
    logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install completed in baseline (no enabled sections)");
    return;
  }
  if (out.pass.changed <= 0 && !reload_was_pending) return;
  if (out.pass.changed <= 0)
    logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install: applying previously deferred config reload");
  // A stopping daemon is about to tear the runtime down: a reload now would
  // only hold the teardown up. The next start applies the configuration.
  if (daemon_shutdown_requested.load()) {
    manual_run().deferred_reload_pending.store(true);
    return;
  }
  out.reload_attempted = true;
  out.reload_result = config_reload_warm();
  if (out.reload_result != 0) {
    outcome_error(out, "config_reload failed after auto_install");
    logger_log(LOG_LEVEL_ERR, kModule, "Manual auto_install reload failed: %d", out.reload_result);
    return;
  }
  post_apply(out);
  logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install applied config reload");
}

// The component pass and, when asked, the reload after it.
void pass_and_reload(const worker_arg &arg, manual_outcome &out) {
  bool warp_before = false, detector_before = false, reload_was_pending = false;
  if (arg.expect_reload) {
    warp_before = awg_warp_is_configured() == 1;
    detector_before = awg_warp_detector_is_configured() == 1;
    reload_was_pending = manual_run().deferred_reload_pending.exchange(false);
  }
  auto_install_reconcile_components(arg.expect_reload, arg.release_check, arg.release_check, &out.pass);
  publish(arg.generation, out);
  if (!arg.expect_reload) return;
  reload_after_pass(out, warp_before, detector_before, reload_was_pending);
  publish(arg.generation, out);
}

void *auto_install_manual_worker(void *p) {
  std::unique_ptr<worker_arg> arg(static_cast<worker_arg *>(p));
  manual_outcome out;
  publish(arg->generation, out);
  logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install worker started");
  http_transport_preflight("manual auto_install", false);
  // The file may have stopped loading while the preflight ran.
  if (!settings_refuse_unloadable()) pass_and_reload(*arg, out);
  if (arg->refresh_versions) {
    component_versions_refresh();
    logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install refreshed versions cache");
  }
  bootstrap_runtime_discard();
  if (worker_slot_finish(WORKER_AUTO_INSTALL, arg->generation))
    logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install worker completed");
  else
    logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install worker abandoned before completion");
  return nullptr;
}

// "1", "true" or "yes", exactly.
bool flag_text(const blob_attr *attr) {
  if (!attr) return false;
  const char *text = blobmsg_get_string(attr);
  return text && (strcmp(text, "1") == 0 || strcmp(text, "true") == 0 || strcmp(text, "yes") == 0);
}

// Forgets which auto-template sections were seeded and lifts the owner's
// suppression of the WARP and Opera templates, so the pass seeds them again.
bool reset_sections_state() {
  auto_install_state state;
  auto_install_state_load(&state);
  bool seeded = false;
  for (bool &flag : state.section_seeded) {
    seeded = seeded || flag;
    flag = false;
  }
  if (seeded && auto_install_state_save(state) != 1) {
    logger_log(LOG_LEVEL_ERR, kStateModule, "Failed to reset section seeded state");
    return false;
  }
  bool deleted = false;
  for (const char *option : kSuppressionOptions) {
    if (kx_uci_exists(kPackage, kAutoConfig, option) != 1) continue;
    if (kx_uci_delete(kPackage, kAutoConfig, option) != 0) {
      logger_log(LOG_LEVEL_ERR, kStateModule, "Failed to clear auto_config.%s", option);
      kx_uci_discard(kPackage);
      return false;
    }
    deleted = true;
  }
  if (deleted && kx_uci_commit(kPackage) != 0) {
    logger_log(LOG_LEVEL_ERR, kStateModule, "Failed to commit cleared auto-template suppression state");
    kx_uci_discard(kPackage);
    return false;
  }
  return true;
}

// Starts the worker: nullptr, or the refusal code.
const char *start_worker(bool expect_reload, bool reset) {
  worker_slot &slot = worker_slot_of(WORKER_AUTO_INSTALL);
  const uint32_t generation = worker_slot_begin(WORKER_AUTO_INSTALL);
  manual_run().polls = 0;
  logger_log(LOG_LEVEL_INFO, kModule, "Manual auto_install request accepted");
  auto *arg = new (std::nothrow) worker_arg{generation, expect_reload, !expect_reload, true};
  if (!arg) {
    logger_log(LOG_LEVEL_ERR, kModule, "calloc for auto_install worker ctx failed");
    worker_slot_begin_failed(WORKER_AUTO_INSTALL);
    return "no_memory";
  }
  logger_log(LOG_LEVEL_INFO, kModule,
             "Manual auto_install request: expect_reload=%d reset_sections_state=%d refresh_versions=%d "
             "defer_internet_detector=%d github_update_check=%d",
             expect_reload, reset, !expect_reload, expect_reload, 1);
  if (const int rc = worker_thread_create(&slot.thread, WORKER_STACK_2M, auto_install_manual_worker, arg)) {
    delete arg;
    logger_log(LOG_LEVEL_ERR, kModule, "pthread_create for auto_install failed: %d", rc);
    worker_slot_begin_failed(WORKER_AUTO_INSTALL);
    return "thread_create_failed";
  }
  uloop_timeout_set(&daemon_timers().auto_install_poll, kPollMs);
  return nullptr;
}

// Collects a finished worker: false while it still runs.
bool auto_install_complete() {
  worker_slot &slot = worker_slot_of(WORKER_AUTO_INSTALL);
  if (!slot.done.load() && slot.state.load() != WORKER_STATE_FINISHED) return false;
  pthread_join(slot.thread, nullptr);
  slot.done.store(0);
  slot.active.store(0);
  // A pass's package indexes and downloads are free once its thread has ended.
  malloc_policy_release();
  manual_run().polls = 0;
  daemon_timer_set(&daemon_timers().premium_refresh_scan, kPremiumRefreshDelayMs);
  const int retry = published().pass.retry_delay;
  if (retry > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Manual auto-install: scheduling deferred retry in %d sec", retry);
    daemon_timer_set(&daemon_timers().startup_auto_install, retry * kMillisPerSecond);
  }
  return true;
}

}  // namespace

int ubus_handle_auto_install(ubus_context *ctx, ubus_object *, ubus_request_data *req, const char *,
                             const blob_attr *msg) {
  static const blobmsg_policy policy[] = {{"expect_reload", BLOBMSG_TYPE_STRING},
                                          {"reset_sections_state", BLOBMSG_TYPE_STRING}};
  const blob_attr *tb[2] = {};
  if (msg) blobmsg_parse(policy, 2, tb, blob_data(msg), blob_len(msg));
  const bool expect_reload = flag_text(tb[0]);
  const bool reset = flag_text(tb[1]);
  workers_clear_stale_abandoned();
  if (failover_worker_abort("auto_install", false) != 1) {
    logger_log(LOG_LEVEL_WARN, kModule, "Manual auto_install request rejected: failover busy");
    return ubus_reply_refusal(ctx, req, "failover_busy");
  }
  if (lifecycle_work_running()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Manual auto_install request rejected: daemon busy");
    return ubus_reply_refusal(ctx, req, "busy");
  }
  // The pass would read every auto_config option of a file that does not
  // load as missing, and install or remove by that.
  if (settings_refuse_unloadable()) return ubus_reply_refusal(ctx, req, "config_unloadable");
  if (reset && !reset_sections_state()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Manual auto_install request rejected: failed to reset section state");
    return ubus_reply_refusal(ctx, req, "reset_sections_state_failed");
  }
  if (const char *code = start_worker(expect_reload, reset)) return ubus_reply_refusal(ctx, req, code);
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_bool(&b, "success", true);
  blobmsg_add_bool(&b, "accepted", true);
  return ubus_reply_buf(ctx, req, b);
}

void auto_install_poll_cb(uloop_timeout *t) {
  worker_slot &slot = worker_slot_of(WORKER_AUTO_INSTALL);
  if (!slot.active.load()) return;
  if (auto_install_complete()) return;
  if (++manual_run().polls < kStuckPolls) {
    uloop_timeout_set(t, kPollMs);
    return;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "auto_install worker timeout, detaching");
  if (worker_try_abandon(WORKER_AUTO_INSTALL) == 1) {
    atomic_store_now(slot.abandoned_at);
    worker_thread_detach(slot.thread);
    slot.done.store(0);
    slot.active.store(0);
    manual_run().polls = 0;
    return;
  }
  auto_install_complete();  // it finished in the race
}
