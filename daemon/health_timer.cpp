// The health timer and the DNS-verification watch (see health_timer.h).
#include "daemon/health_timer.h"

#include <mutex>
#include <new>
#include <string>

#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_runtime.h"
#include "apply/http_transport_preflight.h"
#include "apply/singbox_process.h"
#include "components/amnezia_premium.h"
#include "components/premium_refresh.h"
#include "config/status_cache.h"
#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timers.h"
#include "daemon/dns_startup_probe.h"
#include "daemon/loop_wakeup.h"
#include "daemon/notification_broker.h"
#include "daemon/reload_queue.h"
#include "daemon/worker_slot.h"
#include "dns/dns_recovery.h"
#include "health/health_checks.h"
#include "health/health_worker.h"
#include "health/interface_recovery.h"
#include "lists/list_registries.h"
#include "platform/json_ptr.h"
#include "platform/loop.h"
#include "platform/malloc_policy.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kBusyRetryMs = 10000;
constexpr int kPostReloadRetryMs = 10000;
constexpr int kVerificationRecheckMs = 1000;
constexpr int kVerificationWakeMs = 100;
constexpr int kVerificationWatchMs = 30000;

bool lifecycle_busy() {
  return dns_benchmark_is_running() == 1 || lifecycle_work_running();
}

bool marker_set(int marker) { return runtime_state_get_marker(marker) > 0; }

void start_worker(bool post_reload) {
  const uint32_t generation = worker_slot_begin(WORKER_HEALTH);
  auto *start = new (std::nothrow) health_worker_start_t{generation, post_reload ? 1 : 0};
  int rc = -1;
  if (!start) {
    logger_log(LOG_LEVEL_ERR, kModule, "calloc for health worker ctx failed");
  } else if ((rc = worker_thread_create(&worker_slot_of(WORKER_HEALTH).thread, WORKER_STACK_1M, health_worker_main,
                                        start)) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "pthread_create for health failed: %d", rc);
    delete start;
  }
  if (start && rc == 0) {
    daemon_timer_set(&daemon_timers().health_poll, 1000);
    return;
  }
  worker_slot_begin_failed(WORKER_HEALTH);
  if (post_reload) {
    health_timer_arm(kPostReloadRetryMs, true, true);
    return;
  }
  const bool force = !daemon_settings().health_enabled.load() && dns_verification_pending();
  health_timer_arm(daemon_settings().health_interval_ms.load(), false, force);
}

// The URL lists a lists update could not fetch since the last status save
// (after an apply they show up in the status document instead).
void add_failed_downloads(lists_missing_hash *hash) {
  std::lock_guard<std::mutex> lock(lists_download_registry_mutex());
  const int slots = lists_download_registry_count();
  for (int slot = 0; slot < slots; ++slot)
    lists_missing_hash_add(hash, lists_download_registry_section(slot), lists_download_registry_failed(slot));
}

}  // namespace

void health_timer_cb(uloop_timeout *) {
  const bool post_reload = health_post_reload_check().load() != 0;
  workers_clear_stale_abandoned();
  if (!daemon_settings().health_enabled.load() && !post_reload && !dns_verification_pending()) {
    runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
    runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_INCIDENT);
    health_post_reload_check().store(0);
    return;
  }
  if (lifecycle_busy()) {
    daemon_timer_set(&daemon_timers().health, kBusyRetryMs);
    return;
  }
  if (marker_set(RUNTIME_MARKER_SINGBOX_STOPPED)) {
    if (singbox_is_running() != 1) {
      runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
      health_summary_publish("stopped by user");
      health_last_collected_at().store(daemon_now());
      health_post_reload_check().store(0);
      health_timer_arm(daemon_settings().health_interval_ms.load(), false, false);
      return;
    }
    health_resume_actions();
  }
  start_worker(post_reload);
}

bool health_consume_dns_verification_marker() {
  if (health_discard_curl_verification() != 1) return false;
  logger_log(LOG_LEVEL_INFO, kModule, "Discarded curl-triggered DNS verification request because the configuration is invalid");
  return true;
}

void health_dns_verification_watch(uloop_timeout *t) {
  daemon_timer_set(t, kVerificationWatchMs);
  if (!dns_recovery_enabled()) {
    dns_recovery_discard_when_disabled();
    return;
  }
  if (!dns_verification_pending()) return;
  const bool requested = runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1;
  const bool needs = runtime_state_get_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY) == 1;
  if (requested) {
    if (health_consume_dns_verification_marker()) {
      if (!needs) return;
    } else if (singbox_is_running() != 1 && !needs) {
      runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false);
      logger_log(LOG_LEVEL_INFO, kModule,
                 "Discarded curl-triggered DNS verification request because the runtime is unavailable");
      return;
    }
  }
  if (daemon_runtime_paused()) {
    if (requested && !needs) runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false);
    return;
  }
  if (worker_slot_active(WORKER_HEALTH) || worker_slot_active(WORKER_RELOAD) || premium_refresh_worker_active() == 1 ||
      reload_reason_mask().load() != 0) {
    if (premium_refresh_worker_active() == 1) premium_refresh_request_stop();
    daemon_timer_set(t, kVerificationRecheckMs);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "DNS verification/recovery request detected, waking health_worker");
  health_post_reload_check().store(0);
  health_timer_arm(kVerificationWakeMs, false, true);
}

namespace {

// An exhausted Premium interface's one configuration refresh: its slot in
// the refresh scheduler, due at once, and the loop woken to scan.
void install_interface_recovery_hooks() {
  interface_recovery_hooks h;
  h.premium_has_source = [](const char *iface) {
    std::string source;
    return amnezia_premium_get_source(iface, &source) == 0 && !source.empty() ? 1 : 0;
  };
  h.premium_queue_refresh = [](const char *iface) {
    if (amnezia_premium_state_exists(iface) != 1 || premium_refresh_queue_now(iface) != 0) return -1;
    reload_wakeup_notify();
    return 0;
  };
  interface_recovery_install_hooks(h);
}

}  // namespace

void health_install_daemon_hooks() {
  health_hooks h;
  h.engine_running = singbox_is_running;
  h.engine_stop = [] {
    const int rc = singbox_stop(singbox_kill_timeout_ms());
    dns_recovery_forget_applied_runtime();
    return rc;
  };
  h.request_reload = daemon_request_reload;
  h.request_dns_recovery = daemon_request_dns_recovery;
  h.report_incident = notification_report_incident;
  h.worker_finish = health_worker_finish;
  h.resolver_probe = daemon_dns_resolver_probe;
  h.bootstrap_pending = [] {
    std::optional<bootstrap_runtime> r = bootstrap_runtime_current();
    return r && r->active && !bootstrap_runtime_confirmed() ? 1 : 0;
  };
  h.bootstrap_mode = []() -> const char * {
    if (bootstrap_via_section_configured(nullptr) == 1) return "via_section";
    return bootstrap_whitelist_configured() == 1 ? "whitelist" : "";
  };
  h.bootstrap_confirm = bootstrap_runtime_confirm;
  h.bootstrap_mark_failed = bootstrap_runtime_mark_transport_failed;
  h.bootstrap_block_rebuild = bootstrap_rebuild_blocked;
  h.missing_lists_note = [] {
    lists_missing_hash hash;
    json_ptr status;
    // A document that cannot be read says nothing about the lists, nor does
    // a hash the memory refused its set of keys: the incident, or its
    // absence, stays as it was.
    const status_doc_read read = status_document_read(status_live_document_path(), status);
    if (read == status_doc_read::unreadable || !hash.seen) return HEALTH_MISSING_LISTS_UNKNOWN;
    if (status) lists_missing_hash_add_status(&hash, status.get());
    add_failed_downloads(&hash);
    const uint64_t value = lists_missing_hash_value(&hash);
    if (value == 0) {
      lists_update_state_reset();
      return -1;
    }
    uint64_t last = lists_update_missing_hash().load();
    while (last != value)
      if (lists_update_missing_hash().compare_exchange_weak(last, value)) return 1;
    return 0;
  };
  health_install_hooks(h);
  install_interface_recovery_hooks();
}

void health_poll_cb(uloop_timeout *) {
  worker_slot &slot = worker_slot_of(WORKER_HEALTH);
  if (!slot.done.load()) {
    daemon_timer_set(&daemon_timers().health_poll, 1000);
    return;
  }
  pthread_join(slot.thread, nullptr);
  slot.done.store(0);
  slot.active.store(0);
  // A cycle's probes and replies are free once its thread has ended.
  malloc_policy_release();
  health_last_collected_at().store(daemon_now());
  if (reload_reason_mask().load() != 0) reload_timer_arm(RELOAD_DELAY_YIELD);
  health_timer_arm(daemon_settings().health_interval_ms.load(), false, false);
  if (health_dns_failure_deferred.exchange(0) && dns_verification_pending())
    daemon_timer_set(&daemon_timers().dns_verification_watch, 300000);
  daemon_timer_set(&daemon_timers().premium_refresh_scan, 100);
}
