// The orderly stop (see daemon_shutdown.h).
#include "daemon/daemon_shutdown.h"

#include <pthread.h>

#include <cstring>

#include "apply/config_apply_lock.h"
#include "apply/config_reload.h"
#include "components/premium_refresh.h"
#include "core/http_client.h"
#include "core/logger.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_lock.h"
#include "core/daemon_state.h"
#include "core/worker_thread.h"
#include "daemon/daemon_timers.h"
#include "daemon/diagnose_methods.h"
#include "daemon/event_loop.h"
#include "daemon/network_monitors.h"
#include "daemon/notification_broker.h"
#include "daemon/status_methods.h"
#include "daemon/ubus_object.h"
#include "daemon/worker_slot.h"
#include "daemon/dns_benchmark_methods.h"
#include "firewall/dscp_capture.h"
#include "daemon/clash_methods.h"
#include "daemon/custom_editor_methods.h"
#include "daemon/soft_matrix_methods.h"
#include "health/clash_api.h"
#include "health/failover.h"
#include "platform/loop.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kWorkerWaitChecks = 30;
constexpr int kDiagWaitChecks = 5;
constexpr int kAbandonedDrainSeconds = 60;

struct lifecycle_lines {
  int kind;
  int stuck_level;
  const char *waiting;
  const char *joined;
  const char *stuck;
  const char *race;
};

// In the order they are waited for.
const lifecycle_lines kLifecycle[] = {
    {WORKER_RELOAD, LOG_LEVEL_CRIT, "Waiting for reload worker...", "Reload worker joined",
     "Reload worker stuck for %ds, detaching", "Reload worker finished during shutdown detach race"},
    {WORKER_HEALTH, LOG_LEVEL_CRIT, "Waiting for health worker...", "Health worker joined",
     "Health worker stuck for %ds, detaching", "Health worker finished during shutdown detach race"},
    {WORKER_FAILOVER, LOG_LEVEL_CRIT, "Waiting for failover worker...", "Failover worker joined",
     "Failover worker stuck for %ds, detaching", "Failover worker finished during shutdown detach race"},
    {WORKER_ZAPRET, LOG_LEVEL_INFO, "Waiting for zapret worker...", "Zapret worker joined",
     "Zapret worker stuck for %ds, detaching", "Zapret worker finished during shutdown detach race"},
    {WORKER_AUTO_INSTALL, LOG_LEVEL_INFO, "Waiting for auto_install worker...", "auto_install worker joined",
     "auto_install worker stuck for %ds, detaching", "auto_install worker finished during shutdown detach race"},
    {WORKER_VERSION_CHECK, LOG_LEVEL_INFO, "Waiting for version_check worker...", "version_check worker joined",
     "version_check worker stuck for %ds, detaching", "version_check worker finished during shutdown detach race"},
    {WORKER_STOP_SINGBOX, LOG_LEVEL_INFO, "Waiting for stop_singbox worker...", "stop_singbox worker joined",
     "stop_singbox worker stuck for %ds, detaching", "stop_singbox worker finished during shutdown detach race"},
};

// Waits for one lifecycle worker; true when it was detached.
bool wait_lifecycle_worker(const lifecycle_lines &w) {
  worker_slot &slot = worker_slot_of(w.kind);
  if (!slot.active.load()) return false;
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s", w.waiting);
  for (int i = 0; i < kWorkerWaitChecks && !slot.done.load(); ++i) daemon_sleep_ms(1000);
  bool detached = false;
  if (slot.done.load()) {
    pthread_join(slot.thread, nullptr);
    slot.done.store(0);
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s", w.joined);
  } else {
    logger_log(w.stuck_level, kModule, w.stuck, kWorkerWaitChecks);
    if (worker_try_abandon(w.kind)) {
      if (w.kind == WORKER_FAILOVER || w.kind == WORKER_VERSION_CHECK) atomic_store_now(slot.abandoned_at);
      worker_thread_detach(slot.thread);
      slot.done.store(0);
      if (w.kind == WORKER_FAILOVER) failover_switch_barrier();
      detached = true;
    } else {
      pthread_join(slot.thread, nullptr);
      slot.done.store(0);
      logger_log(LOG_LEVEL_DEBUG, kModule, "%s", w.race);
    }
  }
  slot.active.store(0);
  return detached;
}

// Stops the diagnose worker; true when it was detached.
bool wait_diag_worker() {
  diag_context *ctx = diag_slot_context().load();
  if (!diag_slot_active().load() || !ctx) return false;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Waiting for diag worker...");
  ctx->worker.stop.store(1);
  for (int i = 0; i < kDiagWaitChecks && ctx->worker.state.load() == WORKER_STATE_RUNNING; ++i)
    daemon_sleep_ms(1000);
  bool detached = false;
  if (ctx->worker.state.load() != WORKER_STATE_RUNNING) {
    pthread_join(ctx->worker.thread, nullptr);
    diag_slot_context().store(nullptr);
    delete ctx;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Diag worker joined");
  } else if (diag_worker_try_abandon(&ctx->worker)) {
    logger_log(LOG_LEVEL_INFO, kModule, "Diag worker stuck during shutdown, detaching for self-cleanup");
    worker_thread_detach(ctx->worker.thread);
    // The worker frees its own context now.
    diag_slot_context().store(nullptr);
    detached = true;
  } else {
    pthread_join(ctx->worker.thread, nullptr);
    diag_slot_context().store(nullptr);
    delete ctx;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Diag worker finished while shutdown was abandoning it");
  }
  diag_slot_active().store(0);
  return detached;
}

void log_abandoned(int level, const char *prefix, const std::array<int32_t, WORKER_ABANDONED_COUNT> &c) {
  logger_log(level, kModule,
             "%s reload=%d health=%d failover=%d zapret=%d auto_install=%d version_check=%d stop_singbox=%d diag=%d",
             prefix, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
}

// True when no abandoned worker is left (at once or within 60 s).
bool drain_abandoned() {
  auto counts = worker_abandoned_snapshot();
  int32_t total = worker_abandoned_total(counts);
  if (total <= 0) return true;
  logger_log(LOG_LEVEL_INFO, kModule, "Waiting up to %ds for %d abandoned worker(s) to drain before teardown",
             kAbandonedDrainSeconds, total);
  log_abandoned(LOG_LEVEL_INFO, "Abandoned workers pending:", counts);
  for (int waited = 1; waited <= kAbandonedDrainSeconds; ++waited) {
    daemon_sleep_ms(1000);
    counts = worker_abandoned_snapshot();
    total = worker_abandoned_total(counts);
    if (total <= 0) {
      logger_log(LOG_LEVEL_INFO, kModule, "All abandoned workers drained after %ds", waited);
      return true;
    }
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Abandoned workers did not drain within %ds (%d still running)",
             kAbandonedDrainSeconds, total);
  log_abandoned(LOG_LEVEL_ERR, "Abandoned workers still pending:", counts);
  logger_log(LOG_LEVEL_CRIT, kModule, "Skipping config_stop/http_client_cleanup: abandoned workers still running");
  return false;
}

}  // namespace

void daemon_shutdown() {
  daemon_shutdown_requested.store(1);
  notification_broker_stop();
  daemon_signals_ignore();

  daemon_timers_cancel_before_monitors();
  premium_refresh_request_stop();
  route_monitor_close();
  nft_monitor_close();
  daemon_timers_cancel_after_monitors();
  clash_cache_shutdown();

  dns_benchmark_stop();
  // Every deferred request still under way is answered now: none waits for
  // the work queued before it.
  custom_editor_requests_close();
  soft_matrix_requests_close();
  ubus_log_requests_close();
  ubus_proxy_requests_close();

  if (premium_refresh_worker_active()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Waiting for Premium refresh worker...");
    premium_refresh_join();
    logger_log(LOG_LEVEL_DEBUG, kModule, "Premium refresh worker joined");
  }
  if (wan_reconcile_worker_active()) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Waiting for WAN reconciliation worker...");
    int rc = wan_reconcile_join();
    if (rc != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to join WAN reconciliation worker: %s", strerror(rc));
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "WAN reconciliation worker joined");
  }

  bool detached = false;
  for (const lifecycle_lines &w : kLifecycle) detached = wait_lifecycle_worker(w) || detached;
  detached = wait_diag_worker() || detached;
  dscp_capture_stop();
  if (detached)
    logger_log(LOG_LEVEL_INFO, kModule,
               "Shutdown detached worker(s); waiting for abandoned workers to drain before teardown");

  if (drain_abandoned()) {
    logger_log(LOG_LEVEL_INFO, kModule, "Stopping Kestrelix...");
    int rc;
    {
      config_apply_guard guard;
      rc = config_stop();
    }
    if (rc == 0) {
      clash_api_cleanup();
      http_global_cleanup();
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "config_stop failed during shutdown");
      logger_log(LOG_LEVEL_CRIT, kModule, "Skipping clash_api/http_client cleanup after config_stop failure");
    }
  }

  daemon_ubus_free();
  logger_log(LOG_LEVEL_DEBUG, kModule, "Releasing daemon lock...");
  daemon_release_lock();
  logger_log(LOG_LEVEL_DEBUG, kModule, "Daemon lock released");
  daemon_event_loop_close_pipes();
  logger_log(LOG_LEVEL_WARN, kModule, "Kestrelix daemon stopped");
  uloop_end();
}
