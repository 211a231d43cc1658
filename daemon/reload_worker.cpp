// The reload worker (see reload_worker.h). Module "daemon" unless named.
#include "daemon/reload_worker.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "apply/config_apply_lock.h"
#include "apply/config_reload.h"
#include "apply/config_reload_singbox.h"
#include "apply/config_teardown.h"
#include "apply/engine_reload.h"
#include "apply/http_transport_preflight.h"
#include "apply/singbox_process.h"
#include "apply/singbox_reload.h"
#include "apply/startup_readiness.h"
#include "apply/subscription_reload.h"
#include "components/auto_install.h"
#include "components/premium_refresh.h"
#include "components/singbox_runtime.h"
#include "components/component_versions.h"
#include "config/sections_loader.h"
#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/runtime_state.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_timers.h"
#include "daemon/deferred_internet_detector.h"
#include "daemon/dns_catalog_update.h"
#include "daemon/dns_startup_probe.h"
#include "daemon/empty_baseline.h"
#include "daemon/reload_queue.h"
#include "daemon/settings_snapshot.h"
#include "daemon/startup_component_update.h"
#include "daemon/worker_slot.h"
#include "dns/dns_only_run.h"
#include "dns/dnsmasq_takeover.h"
#include "engine/config_check_cache.h"
#include "engine/soft_matrix_editor.h"
#include "health/failover.h"
#include "lists/community_index.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kReloadModule = "config_reload";
constexpr uint32_t kDiffColdRows = SETTINGS_DIFF_SECTIONS | SETTINGS_DIFF_AUTO_CONFIG | SETTINGS_DIFF_GLOBAL_EXCLUDE_MODE |
                                   SETTINGS_DIFF_EXCLUDED_GEOIP | SETTINGS_DIFF_DOWNLOAD_VIA_PROXY |
                                   SETTINGS_DIFF_AUTO_FALLBACK | SETTINGS_DIFF_API;
constexpr uint32_t kDiffListsReset = SETTINGS_DIFF_ENGINE | SETTINGS_DIFF_SECTIONS | SETTINGS_DIFF_AUTO_CONFIG |
                                     SETTINGS_DIFF_GLOBAL_EXCLUDE_MODE | SETTINGS_DIFF_EXCLUDED_GEOIP |
                                     SETTINGS_DIFF_DOWNLOAD_VIA_PROXY | SETTINGS_DIFF_DOWNLOAD_CIDR |
                                     SETTINGS_DIFF_AUTO_FALLBACK | SETTINGS_DIFF_LISTS_FAILURE_MODE | SETTINGS_DIFF_API;

// What the worker keeps from one run to the next: whether the first apply
// has happened and a cold rebuild put off, whether the runtime still waits
// for a rebuild that a refusal or a rollback left undone (the next full
// rebuild runs even with no change to apply), and whether that was the
// rollback of exhausted recoveries, whose suspension of the health checks
// ends with the runtime running again.
struct worker_memory {
  std::atomic<bool> initial_apply_done{false};
  std::atomic<bool> cold_rebuild_deferred{false};
  std::atomic<bool> rebuild_pending{false};
  std::atomic<bool> rolled_back{false};
};

worker_memory &memory() { return process_wide<worker_memory>(); }

// Lifecycle work that makes the reload wait (abandoned reload, health,
// failover and diagnose workers do not).
bool lifecycle_busy() {
  if (dns_benchmark_is_running() > 0) return true;
  static const int kActive[] = {WORKER_RELOAD,        WORKER_HEALTH,       WORKER_AUTO_INSTALL,
                                WORKER_VERSION_CHECK, WORKER_ZAPRET,       WORKER_STOP_SINGBOX};
  for (int kind : kActive)
    if (worker_slot_of(kind).active.load()) return true;
  static const int kAbandoned[] = {WORKER_AUTO_INSTALL, WORKER_VERSION_CHECK, WORKER_STOP_SINGBOX, WORKER_ZAPRET};
  for (int kind : kAbandoned)
    if (worker_slot_of(kind).abandoned.load() > 0) return true;
  return false;
}

enum class commit_kind { none, full, full_retaken, dns_only, api_only };

struct worker_run {
  uint32_t kind = 0;
  uint32_t mask = 0;
  uint32_t handled = 0;
  bool cold = false;
  int result = -1;
  int changed = 0;
  int mode = RELOAD_MODE_NORMAL;
  commit_kind commit = commit_kind::none;
  bool clear_deferred = false;
  // A run that rebuilt or reloaded the configuration also writes a deferred
  // internet-detector instance; a sing-box reload, the DNS catalog update
  // and a DNS-only repair do not.
  bool check_detector = false;
  bool singbox_absent = false;  // at the start of the run
  bool start_taken = false;     // start_snapshot holds the configuration
  settings_snapshot start_snapshot;
  // Taken right before a full reload read the configuration, with the count
  // of the daemon's own commits at that moment (see commit_snapshot).
  bool before_reload_taken = false;
  settings_snapshot before_reload;
  uint64_t own_commits_before_reload = 0;
};

// A debug build may hold every run for $KX_TEST_RELOAD_HOLD_MS milliseconds
// (not scaled, shutdown ignored), so tests can watch the daemon deal with a
// worker that does not finish.
void test_hold() {
#ifndef NDEBUG
  const char *text = getenv("KX_TEST_RELOAD_HOLD_MS");
  if (!text || !*text) return;
  char *end = nullptr;
  long ms = strtol(text, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 600000) return;
  // The test waits for this line: the run is past its shutdown check.
  logger_log(LOG_LEVEL_DEBUG, kModule, "Reload worker held for %ld ms (test hold)", ms);
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
#endif
}

// A run that decides by a configuration that does not load keeps the
// runtime as it is (nothing reset, deleted or committed) and fails, so the
// run after the mend compares with the last good snapshot.
void refuse_unloadable(worker_run &run, const std::string &error) {
  settings_log_unloadable("kestrelix", error);
  memory().rebuild_pending.store(true);
  run.result = -1;
}

// The runtime that ran before the recovery rollback runs again: the
// exhausted recoveries are over, and so is the health checks' suspension.
void end_recovery_rollback() {
  if (singbox_is_running() != 1 || !memory().rolled_back.exchange(false)) return;
  runtime_state_clear_recovery_markers(false);
  logger_log(LOG_LEVEL_INFO, kModule, "Runtime runs again after the recovery rollback; health checks resume");
}

// A full rebuild that replaces the whole runtime.
void full_reload(worker_run &run, bool cold) {
  run.own_commits_before_reload = kx_uci_own_package_commits();
  run.before_reload_taken = settings_snapshot_take(&run.before_reload) == 0;
  run.result = cold ? config_reload_cold() : config_reload_warm();
  run.changed = 1;
  run.commit = commit_kind::full_retaken;
  if (run.result != 0) return;
  memory().rebuild_pending.store(false);
  end_recovery_rollback();
}

void lists_outcome(worker_run &run, const lists_update_result &r) {
  run.result = r.result;
  run.changed = r.applied ? 1 : 0;
}

// The owner's way to start a runtime held stopped, said once beside each
// line that tells it stays stopped; a warning, so that the default log
// level (warn) shows it too.
void log_how_to_start(const char *module) {
  logger_log(LOG_LEVEL_WARN, module, "To start sing-box: ubus call kestrelix start_singbox");
}

// The API mode changed: caches of the old mode go and the runtime stays
// stopped until the user starts it. The HTTP cache is kept (its entries are
// per URL, so the old mode's never answer for the new one), and so are
// parsed caches of the new mode: without a network they are what the index
// comes back from. The new mode's index is had before the runtime is
// stopped: when neither the network nor a cache gives it, the running
// runtime (`manual_stop` tells whether the owner had stopped it already) is
// left as it is and the next reload tries the switch again, rather than
// leaving the router unsteered with nothing to start again from.
void api_switch(worker_run &run, bool manual_stop) {
  logger_log(LOG_LEVEL_WARN, kModule, "API version changed - clearing list caches");
  ruleset_discard_caches_of_other_mode();
  fs_remove_tree(env_path("/tmp/kestrelix/geoip").c_str());
  ruleset_clear_community_index();
  logger_log(LOG_LEVEL_INFO, "ruleset_manager", "Community lists index reset for re-download");
  if (run.cold)
    logger_log(LOG_LEVEL_WARN, kModule, "Startup apply (cold start, API switch)");
  else
    logger_log(LOG_LEVEL_WARN, kModule,
               "settings.api changed — stopping runtime, refreshing community index, keeping sing-box stopped");
  run.result = -1;
  if (runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, "") != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist sing-box stopped runtime marker");
    return;
  }
  if (runtime_state_set_marker(RUNTIME_MARKER_API_SWITCH_STOP_ONCE, "") != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist API switch runtime marker");
    runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED);
    return;
  }
  runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
  config_apply_guard lock;
  if (runtime_state_get_marker(RUNTIME_MARKER_API_SWITCH_STOP_ONCE) != 1) {
    logger_log(LOG_LEVEL_ERR, kReloadModule, "API switch prepare: marker absent");
    return;
  }
  logger_log(LOG_LEVEL_WARN, kReloadModule,
             "API switch prepare: stopping runtime, refreshing community index, keeping manual-stop baseline");
  runtime_state_clear_marker(RUNTIME_MARKER_API_SWITCH_STOP_ONCE);
  runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
  const int refreshed = ruleset_refresh_community_index_with_fallback();
  if (refreshed <= 0) {
    logger_log(LOG_LEVEL_ERR, kReloadModule,
               "API switch prepare: failed to refresh community index/resources for new API mode");
    if (!manual_stop) {
      runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED);
      logger_log(LOG_LEVEL_WARN, kReloadModule,
                 "API switch prepare: previous runtime kept running; the switch is retried on the next reload");
    }
    return;
  }
  failover_state_clear();
  if (config_teardown_for_manual_stop(false) != 0) {
    logger_log(LOG_LEVEL_ERR, kReloadModule, "API switch prepare: baseline teardown completed with warnings");
    return;
  }
  logger_log(LOG_LEVEL_INFO, kReloadModule,
             "API switch prepare completed: refreshed %d community lists, runtime remains stopped", refreshed);
  log_how_to_start(kReloadModule);
  run.result = 0;
  run.changed = 1;
  run.commit = commit_kind::api_only;
}

// A retry delay the auto-install pass asked for reaches the completion poll.
void publish_retry_delay(const auto_install_result &r) {
  if (r.retry_delay > 0) reload_outcome().auto_install_retry_ms.store(r.retry_delay * 1000);
}

// A settings difference after the loader merged sections reloads the
// runtime; the result of the run is the reload's.
void reload_if_sections_changed(worker_run &run, const char *changed_format, int changed, const char *unchanged) {
  uint32_t diff = 0;
  std::string error;
  if (settings_diff(&diff, &error) != 0) return refuse_unloadable(run, error);
  if (diff == 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "%s", unchanged);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, changed_format, changed);
  full_reload(run, false);
  run.clear_deferred = true;
}

void sections_add_missing(worker_run &run) {
  logger_log(LOG_LEVEL_INFO, kModule, "Sections add-missing (from reload worker)");
  run.result = 0;
  const bool want_awg10 = auto_install_section_seeded(AUTO_INSTALL_SECTION_AWG10) != 1;
  const bool want_opera = auto_install_section_seeded(AUTO_INSTALL_SECTION_OPERA) != 1;
  if (!want_awg10 && !want_opera) {
    logger_log(LOG_LEVEL_INFO, kModule, "Sections add-missing skipped: section presence markers already exist");
    return;
  }
  sections_load_result_t loaded;
  if (sections_loader_add_missing_templates(loaded, want_awg10, want_opera) != 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Sections add-missing: loader failed");
    return;
  }
  auto_install_set_sections_seeded(want_awg10, want_opera, false);
  reload_if_sections_changed(run, "Added/changed %d missing section(s), reloading config", loaded.changed,
                             "Sections add-missing: UCI unchanged");
}

void sections_autoload(worker_run &run) {
  logger_log(LOG_LEVEL_INFO, kModule, "Sections auto-load (from reload worker)");
  sections_load_result_t loaded;
  if (sections_loader_autoload_sections(loaded) != 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Sections auto-load: loader failed");
    return;
  }
  run.result = 0;
  auto_install_check_sections_seeded(loaded.awg10_wanted, loaded.opera_wanted);
  reload_if_sections_changed(run, "Auto-loaded %d changed section(s), reloading config", loaded.changed,
                             "Sections auto-load: UCI unchanged");
}

// Before the first cold-start rebuild: the auto-template sections are
// seeded without package work; without sing-box the rebuild waits for the
// start-up auto-install (true), since nothing could run what it builds.
bool startup_apply_defer_check() {
  // A run that outlived a stop request only lets the reload abort; seeding
  // now would hold the teardown up for nothing.
  if (daemon_shutdown_requested.load()) return false;
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Startup apply: running seed-only auto-config before deferring package installs to startup timer");
  auto_install_seed_sections();
  if (singbox_binary_present() == 1) return false;
  logger_log(LOG_LEVEL_INFO, kModule,
             "Startup apply: sing-box runtime is still absent, deferring first cold-start rebuild until startup "
             "auto-install");
  memory().cold_rebuild_deferred.store(true);
  return true;
}

void auto_install_check(worker_run &run) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Auto-install check");
  worker_memory &m = memory();
  const bool first_rebuild_pending = m.cold_rebuild_deferred.exchange(false) && !m.initial_apply_done.load();
  auto_install_result installed;
  auto_install_reconcile_components(false, false, false, &installed);
  publish_retry_delay(installed);
  run.result = 0;
  if (installed.deferred_retry || installed.singbox_unavailable) {
    if (installed.deferred_retry)
      logger_log(LOG_LEVEL_INFO, kModule, "Auto-install check: waiting for deferred retry before config reload");
    else
      logger_log(LOG_LEVEL_WARN, kModule, "Auto-install check: sing-box runtime is still unavailable, skipping config reload");
    memory().cold_rebuild_deferred.store(true);
    return;
  }
  if (config_is_empty_baseline() == 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Auto-install check: no enabled sections, keeping baseline");
    run.mode = RELOAD_MODE_BASELINE;
    run.commit = commit_kind::full_retaken;
    return;
  }
  if (singbox_auto_install_requeue(run.singbox_absent) == 1) return;
  if (first_rebuild_pending) {
    logger_log(LOG_LEVEL_INFO, kModule, "Auto-install check: applying deferred first cold-start rebuild");
    full_reload(run, true);
  } else if (installed.changed > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Auto-install check: applying pending config reload");
    full_reload(run, false);
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "Auto-install check: no changes detected");
  }
}

// The first rebuild after start-up, once the components are reconciled.
void initial_rebuild(worker_run &run) {
  logger_log(LOG_LEVEL_WARN, kModule, "Start rebuild config (initial)");
  memory().cold_rebuild_deferred.store(false);
  auto_install_result installed;
  auto_install_reconcile_components(false, false, false, &installed);
  publish_retry_delay(installed);
  if (installed.deferred_retry || installed.singbox_unavailable) {
    logger_log(installed.deferred_retry ? LOG_LEVEL_INFO : LOG_LEVEL_WARN, kModule,
               installed.deferred_retry ? "Auto-install deferred: skipping startup config reload until retry"
                                        : "Auto-install: sing-box runtime is still unavailable, skipping startup config reload");
    memory().cold_rebuild_deferred.store(true);
    run.result = 0;
    return;
  }
  if (config_is_empty_baseline() == 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Start rebuild config (initial): no enabled sections, keeping baseline");
    runtime_state_clear_marker(RUNTIME_MARKER_NO_INTERNET);
    runtime_state_clear_marker(RUNTIME_MARKER_STARTUP_DEFERRED);
    run.result = 0;
    run.mode = RELOAD_MODE_BASELINE;
    run.commit = commit_kind::full_retaken;
    return;
  }
  if (singbox_auto_install_requeue(run.singbox_absent) == 1) {
    run.result = 0;
    return;
  }
  full_reload(run, true);
}

// A warm full rebuild: the log says which of the changed rows asked for it.
void full_rebuild_after_change(worker_run &run, uint32_t diff, bool manual_stop) {
  const settings_snapshot stored = settings_snapshot_stored();
  if (diff & SETTINGS_DIFF_DOWNLOAD_VIA_PROXY)
    logger_log(LOG_LEVEL_WARN, kModule, "Start rebuild config (list download path changed: %s -> %s)",
               stored.route_summary.empty() ? "unknown" : stored.route_summary.c_str(),
               run.start_snapshot.route_summary.c_str());
  else if (diff & SETTINGS_DIFF_AUTO_FALLBACK)
    logger_log(LOG_LEVEL_WARN, kModule, "Start rebuild config (bootstrap policy changed: %s -> %s)",
               stored.fallback_summary.empty() ? "unknown" : stored.fallback_summary.c_str(),
               run.start_snapshot.fallback_summary.c_str());
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Start rebuild config (%s)",
               (diff & SETTINGS_DIFF_EXCLUDED_GEOIP)       ? "engine.excluded_geoip changed"
               : (diff & SETTINGS_DIFF_GLOBAL_EXCLUDE_MODE) ? "global_exclude_mode changed"
                                                            : "sections/auto_config changed");
  auto_install_reconcile_components(false, false, false, nullptr);
  if (manual_stop) {
    logger_log(LOG_LEVEL_INFO, kModule,
               "Manual-stop state active — full rebuild will prepare config without starting sing-box");
    log_how_to_start(kModule);
  }
  full_reload(run, false);
}

// An engine, list download CIDR or list failure-mode change rebuilds the engine or the lists only.
void rebuild_engine_or_lists(worker_run &run, uint32_t diff) {
  const bool cold = run.cold;
  if (cold) {
    logger_log(LOG_LEVEL_WARN, kModule, "Startup apply (cold start, clean full rebuild)");
    if (startup_apply_defer_check()) {
      // An engine change waits for the deferred rebuild; the list rows keep
      // their new settings.
      run.result = 0;
      if (!(diff & SETTINGS_DIFF_ENGINE)) run.commit = commit_kind::full;
      return;
    }
    run.result = config_reload_cold();
    run.changed = 1;
    run.commit = commit_kind::full;
    return;
  }
  if (diff & SETTINGS_DIFF_ENGINE) {
    logger_log(LOG_LEVEL_WARN, kModule, "Start rebuild config (engine changed)");
    run.result = config_reload_engine();
    run.changed = 1;
  } else {
    if (diff & SETTINGS_DIFF_DOWNLOAD_CIDR) {
      logger_log(LOG_LEVEL_WARN, kModule, "download_cidr changed - running config_reload_lists()");
    } else {
      const settings_snapshot stored = settings_snapshot_stored();
      logger_log(LOG_LEVEL_WARN, kModule, "list download policy changed (%s -> %s) — running config_reload_lists()",
                 stored.failure_mode_summary.empty() ? "unknown" : stored.failure_mode_summary.c_str(),
                 run.start_snapshot.failure_mode_summary.c_str());
    }
    lists_outcome(run, config_reload_lists());
  }
  run.commit = commit_kind::full;
}

// The full rebuild decision of kind 0x1: what changed decides how much of
// the runtime is rebuilt; a run the start-up component pass joined is the
// initial rebuild.
void full_rebuild(worker_run &run) {
  if (run.handled & RELOAD_REASON_AUTO_INSTALL) {
    initial_rebuild(run);
    return;
  }
  uint32_t diff = 0;
  std::string error;
  if (settings_diff(&diff, &error) != 0) return refuse_unloadable(run, error);
  if (diff & kDiffListsReset) lists_update_state_reset();
  logger_log(LOG_LEVEL_INFO, kModule, run.cold ? "Startup apply: diff=0x%x" : "SIGHUP reload: diff=0x%x", diff);
  const bool manual_stop = runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1;
  const bool cold = run.cold;
  if (diff & SETTINGS_DIFF_API) {
    api_switch(run, manual_stop);
    return;
  }
  if (diff == 0 && !cold && memory().rebuild_pending.load()) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Start rebuild config (a refused or rolled-back run left the runtime to rebuild)");
    full_reload(run, false);
    run.clear_deferred = true;
    return;
  }
  if (diff == 0) {
    if (!cold) {
      logger_log(LOG_LEVEL_INFO, kModule, "No UCI changes, skipping reload");
      run.result = 0;
      return;
    }
    logger_log(LOG_LEVEL_WARN, kModule, "Startup apply (cold start, no UCI diff) - forcing full rebuild");
    if (startup_apply_defer_check()) {
      run.result = 0;
      return;
    }
    full_reload(run, true);
    run.clear_deferred = true;
    return;
  }
  if (diff & kDiffColdRows) {
    if (cold) {
      logger_log(LOG_LEVEL_WARN, kModule, "Startup apply (cold start)");
      if (startup_apply_defer_check()) {
        run.result = 0;
        return;
      }
      if (manual_stop) {
        logger_log(LOG_LEVEL_INFO, kModule,
                   "Manual-stop state active — cold-start full rebuild will prepare config without starting sing-box");
        log_how_to_start(kModule);
      }
      full_reload(run, true);
    } else {
      full_rebuild_after_change(run, diff, manual_stop);
    }
    run.clear_deferred = true;
    return;
  }
  if ((diff & SETTINGS_DIFF_ENGINE) && config_is_empty_baseline() == 1) {
    logger_log(LOG_LEVEL_INFO, kModule,
               cold ? "Startup apply (cold start, no enabled sections) — keeping baseline"
                    : "Start rebuild config (engine changed, no enabled sections) — keeping baseline");
    run.result = 0;
    run.mode = RELOAD_MODE_BASELINE;
    run.commit = commit_kind::full;
    return;
  }
  if (diff & (SETTINGS_DIFF_ENGINE | SETTINGS_DIFF_DOWNLOAD_CIDR | SETTINGS_DIFF_LISTS_FAILURE_MODE)) {
    rebuild_engine_or_lists(run, diff);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule,
             cold ? "Startup apply (cold start, settings-only refresh)"
                  : "Settings only -> daemon_reload_settings in main thread");
  run.result = 0;
  run.commit = commit_kind::full;
}

// A recovery whose causes are all DNS causes repairs only the engine's DNS;
// a run that cannot confirm the runtime falls back to a full rebuild.
void dns_only_recovery(worker_run &run) {
  const uint32_t causes = (run.mask >> RELOAD_CAUSE_SHIFT) & RELOAD_CAUSE_DNS;
  logger_log(LOG_LEVEL_WARN, kModule, "DNS-only recovery started (causes=0x%x)", causes);
  run.result = dns_recovery_run_dns_only(causes);
  if (run.result == -2) {
    logger_log(LOG_LEVEL_WARN, kModule, "DNS recovery requires a full config rebuild");
    run.check_detector = true;
    full_reload(run, false);
    return;
  }
  if (run.result < 0) return;
  if (run.result == 1) daemon_request_dns_recovery(causes);
  run.changed = 1;
  run.commit = commit_kind::dns_only;
}

// The outcome of a reload that changes only part of the runtime (sing-box
// or subscriptions): positive changed it; 2 means it handed over to the
// engine reload, which succeeded and applied the whole configuration (so the
// snapshot of this run is committed).
static_assert(SINGBOX_CONFIG_RELOAD_ESCALATED == SUBSCRIPTION_RELOAD_ESCALATED);
void lighter_reload_outcome(worker_run &run, int result) {
  run.result = result;
  run.changed = result > 0 ? 1 : 0;
  if (result != SINGBOX_CONFIG_RELOAD_ESCALATED) return;
  run.mode = RELOAD_MODE_ESCALATED;
  run.result = 0;
  run.commit = commit_kind::full;
}

void run_kind(worker_run &run) {
  run.check_detector = run.kind != RELOAD_REASON_SINGBOX && run.kind != RELOAD_REASON_DNS_CATALOG &&
                       !(run.kind == RELOAD_REASON_RECOVERY && reload_worker_dns_only(run.mask));
  switch (run.kind) {
    case RELOAD_REASON_ROLLBACK: {
      logger_log(LOG_LEVEL_ERR, kModule, "Rollback requested - tearing down to baseline");
      run.result = config_rollback().ok ? 0 : -1;
      run.changed = 1;
      // Not a manual stop: the next rebuild starts the runtime again.
      memory().rebuild_pending.store(true);
      memory().rolled_back.store(true);
      const uint32_t absorbed = reload_worker_requeue_bits(run.mask, RELOAD_REASON_ROLLBACK);
      if (absorbed & RELOAD_REASON_KINDS) {
        reload_reason_mask().fetch_or(absorbed);
        logger_log(LOG_LEVEL_WARN, kModule, "Rollback absorbed reasons 0x%x; re-queued for next tick",
                   absorbed & RELOAD_REASON_KINDS);
      }
      break;
    }
    case RELOAD_REASON_FORCED_FULL:
      logger_log(LOG_LEVEL_WARN, kModule, "Forced full apply requested");
      full_reload(run, false);
      run.clear_deferred = true;
      break;
    case RELOAD_REASON_RECOVERY:
      if (reload_worker_dns_only(run.mask)) {
        dns_only_recovery(run);
        break;
      }
      if (runtime_state_get_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY) == 1)
        logger_log(LOG_LEVEL_INFO, kModule, "Empty-config retry (subscription/sections may have recovered)");
      else
        logger_log(LOG_LEVEL_WARN, kModule, "Recovery reload (bad interface / sing-box crash / DNS broken)");
      full_reload(run, false);
      break;
    case RELOAD_REASON_FORCE_LISTS: {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Force lists update started - revalidating all list sources without clearing cache fallback");
      config_apply_guard lock;
      config_check_cache_batch_begin();
      const lists_update_result r = config_reload_lists_locked(true);
      config_check_cache_batch_end(r.result >= 0);
      lists_outcome(run, r);
      break;
    }
    case RELOAD_REASON_FULL:
      full_rebuild(run);
      break;
    case RELOAD_REASON_ENGINE:
      logger_log(LOG_LEVEL_INFO, kModule, "ubus engine reload");
      run.result = config_reload_engine();
      run.changed = 1;
      run.commit = commit_kind::full;
      break;
    case RELOAD_REASON_LISTS:
      logger_log(LOG_LEVEL_WARN, kModule, "Starting lists update");
      lists_outcome(run, config_reload_lists());
      break;
    case RELOAD_REASON_DNS_CATALOG:
      run.result = dns_catalog_update_run();
      break;
    case RELOAD_REASON_SECTIONS_MISSING:
      sections_add_missing(run);
      break;
    case RELOAD_REASON_SECTIONS_AUTOLOAD:
      sections_autoload(run);
      break;
    case RELOAD_REASON_SUBSCRIPTIONS: {
      logger_log(LOG_LEVEL_WARN, kModule, "Starting subscription update");
      config_apply_guard lock;
      config_check_cache_batch_begin();
      const int result = config_reload_subscriptions_locked();
      config_check_cache_batch_end(result >= 0);
      lighter_reload_outcome(run, result);
      break;
    }
    case RELOAD_REASON_SINGBOX:
      lighter_reload_outcome(run, config_reload_singbox());
      break;
    case RELOAD_REASON_AUTO_INSTALL:
      auto_install_check(run);
      break;
    default:
      run.result = -1;
      break;
  }
}

// Start-up readiness before the first apply: an uplink must exist when the
// owner asked to wait for one. false ends the run.
bool default_route_ready() {
  if (kx_uci_get_bool("kestrelix", "settings", "wait_for_default_route", 0) != 1) return true;
  char names[4][NL_IFNAME_SIZE] = {};
  const int found = nl_default_route_ifaces(names, 4, 254);
  if (found == 0) {
    direct_internet_set_state(DIRECT_INTERNET_UNREACHABLE);
    http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
    logger_log(LOG_LEVEL_WARN, kReloadModule, "Startup readiness: default route in table main is not available; waiting for uplink");
    config_startup_readiness_defer(nullptr, "default route");
    return false;
  }
  if (found < 0)
    logger_log(LOG_LEVEL_WARN, kReloadModule,
               "Startup readiness: failed to inspect table main default route; continuing with network probes");
  else
    logger_log(LOG_LEVEL_DEBUG, kReloadModule, "Startup readiness: table main default route is available via %s",
               names[0]);
  return true;
}

// How the daemon's own requests leave the router for this run's network
// work. Without sing-box no carrier can be started: direct until the
// component is installed.
void transport_preflight(const worker_run &run) {
  if (run.kind == RELOAD_REASON_ROLLBACK) return;
  std::string binary;
  if (singbox_binary_path(binary) != 1) {
    http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
    direct_internet_set_state(DIRECT_INTERNET_UNKNOWN);
    logger_log(LOG_LEVEL_INFO, kReloadModule,
               "HTTP transport preflight skipped until mandatory sing-box auto-install; using direct package transport");
    return;
  }
  http_transport_preflight(reload_reason_name(run.kind), run.cold);
}

// A snapshot that cannot be taken (the file no longer loads) is not
// committed: the next run compares with the last good one.
void commit_snapshot(worker_run &run) {
  settings_snapshot now;
  switch (run.commit) {
    case commit_kind::none:
      return;
    case commit_kind::full:
      if (!run.start_taken) return;
      settings_snapshot_commit(run.start_snapshot);
      break;
    case commit_kind::full_retaken: {
      // The configuration as the reload read it, unless the daemon wrote
      // its own configuration meanwhile (then the file as it is now, so
      // that write does not count as an edit). Taking the file as it is now
      // in every case would swallow an edit the owner made while the reload
      // ran: the next SIGHUP would find nothing changed.
      if (run.before_reload_taken && kx_uci_own_package_commits() == run.own_commits_before_reload) {
        settings_snapshot_commit(run.before_reload);
        break;
      }
      if (settings_snapshot_take(&now) != 0) return;
      settings_snapshot_commit(now);
      break;
    }
    case commit_kind::dns_only: {
      // A configuration reload queued meanwhile compares against the whole
      // stored snapshot; it must still see the DNS options as changed.
      const uint32_t queued = (reload_reason_mask().load() | reload_worker_requeue_bits(run.mask, run.handled)) &
                              RELOAD_REASON_KINDS;
      if (queued & ~RELOAD_REASON_RECOVERY) {
        logger_log(LOG_LEVEL_INFO, kModule, "DNS-only snapshot commit deferred to queued config reload (reasons=0x%x)",
                   queued);
        return;
      }
      if (settings_snapshot_take(&now) != 0) return;
      settings_snapshot_commit_dns(now.dns_options);
      break;
    }
    case commit_kind::api_only:
      if (settings_snapshot_take(&now) != 0) return;
      settings_snapshot_commit_api(now.api);
      break;
  }
  memory().initial_apply_done.store(true);
}

}  // namespace

int singbox_binary_present() {
  std::string path;
  return singbox_binary_path(path) == 1 ? 1 : 0;
}

int singbox_auto_install_requeue(bool was_absent) {
  if (!was_absent || singbox_binary_present() != 1) return 0;
  reload_reason_mask().fetch_or(memory().initial_apply_done.load() ? RELOAD_REASON_FORCED_FULL : RELOAD_REASON_FULL);
  logger_log(LOG_LEVEL_INFO, kModule, "sing-box auto-install completed; queued a fresh reload with normal startup checks");
  return 1;
}

bool reload_worker_initial_apply_done() { return memory().initial_apply_done.load(); }

void reload_worker_reset_for_tests() {
  worker_memory &m = memory();
  m.initial_apply_done.store(false);
  m.cold_rebuild_deferred.store(false);
  m.rebuild_pending.store(false);
  m.rolled_back.store(false);
  deferred_internet_detector_reset_for_tests();
  startup_component_update_reset_for_tests();
}

bool reload_worker_dns_only(uint32_t mask) {
  const uint32_t causes = (mask >> RELOAD_CAUSE_SHIFT) & RELOAD_CAUSE_ALL;
  return (mask & RELOAD_REASON_RECOVERY) && (causes & RELOAD_CAUSE_DNS) && !(causes & ~RELOAD_CAUSE_DNS);
}

uint32_t reload_worker_requeue_bits(uint32_t taken, uint32_t kind) {
  uint32_t remaining = taken & RELOAD_REASON_KINDS & ~kind;
  if (remaining & RELOAD_REASON_RECOVERY) remaining |= taken & (RELOAD_CAUSE_ALL << RELOAD_CAUSE_SHIFT);
  return remaining;
}

namespace {

// Kinds whose run decides by the configuration: all but the two that must
// go on whatever the file holds, a rollback and a DNS-only repair (the
// fail-safe DNS path), which read the last good load of a file that stopped
// loading.
bool reads_configuration(const worker_run &run) {
  if (run.kind == RELOAD_REASON_ROLLBACK) return false;
  return run.kind != RELOAD_REASON_RECOVERY || !reload_worker_dns_only(run.mask);
}

// A recovery that is refused because a file does not load still brings back
// an engine that died under a runtime in place: on the files it last ran,
// without reading the configuration, or else DNS goes back to the owner's
// servers at once, rather than only once the recoveries run out.
void recover_engine_unread(const worker_run &run) {
  if (run.kind != RELOAD_REASON_RECOVERY || runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1 ||
      runtime_state_get_sections_runtime_enabled() <= 0 || singbox_is_running() == 1)
    return;
  if (singbox_restart_as_applied() == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Recovery reload: sing-box restarted on its last applied configuration");
    return;
  }
  dns_recover_stale_dnsmasq("Recovery reload stale DNS recovery");
}

// What a reader sees of the run while it is in progress.
void reset_outcome(const worker_run &run) {
  const uint32_t causes = (run.mask >> RELOAD_CAUSE_SHIFT) & RELOAD_CAUSE_ALL;
  reload_causes_in_flight().store(run.kind == RELOAD_REASON_RECOVERY ? (causes & RELOAD_CAUSE_DNS) : 0);
  reload_outcome().runtime_changed.store(0);
  reload_outcome().kind.store(run.kind);
  reload_outcome().cancelled.store(0);
  reload_outcome().result.store(-1);
  reload_outcome().mode.store(RELOAD_MODE_NORMAL);
}

// False, with the run finished, when it must not apply: a shutdown, no
// ownership of the live main sing-box, or a cold start without a default
// route yet.
bool may_apply(worker_run &run, uint32_t generation, bool *cold_start) {
  if (daemon_shutdown_requested.load()) {
    reload_outcome().cancelled.store(1);
    reload_worker_finish(generation, 0);
    return false;
  }
  test_hold();
  if (singbox_recover_ownership() < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Reload worker cannot establish ownership of the live main sing-box runtime");
    reload_worker_finish(generation, -1);
    return false;
  }
  run.cold = !memory().initial_apply_done.load();
  *cold_start = run.cold && runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) != 1 && singbox_is_running() != 1;
  if (*cold_start && !default_route_ready()) {
    reload_worker_finish(generation, -1);
    return false;
  }
  return true;
}

// The revisions of the soft matrices this reload sees; published only
// when it succeeds with a full commit, so the editor can tell whether a
// save is in effect. Both empty when either cannot be read.
struct soft_matrix_revisions {
  std::string decision, routing;
};

soft_matrix_revisions current_soft_matrix_revisions() {
  soft_matrix_revisions pending;
  std::lock_guard<std::mutex> lock(soft_matrix_editor_file_mutex());
  if (soft_matrix_current_revision(*soft_matrix_descriptor("decision"), &pending.decision) != 0 ||
      soft_matrix_current_revision(*soft_matrix_descriptor("routing"), &pending.routing) != 0) {
    pending.decision.clear();
    pending.routing.clear();
  }
  return pending;
}

void prepare_run(worker_run &run, bool cold_start) {
  run.singbox_absent = singbox_binary_present() != 1;
  if (!(run.kind == RELOAD_REASON_RECOVERY && reload_worker_dns_only(run.mask)))
    reload_worker_dns_startup_probe(cold_start);
  transport_preflight(run);
  startup_component_update_once(run.kind, !run.cold);
}

// A run that applied the configured DNS ends a temporary DNS recovery;
// false (the run then failed) when its state cannot be cleared.
bool end_dns_recovery(worker_run &run, bool dns_return_pending) {
  if (!dns_return_pending || run.kind == RELOAD_REASON_ROLLBACK || settings_dns_return_pending() != 1 ||
      (run.changed != 1 && run.mode != RELOAD_MODE_BASELINE))
    return true;
  if (runtime_state_clear_dns_recovery() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear temporary DNS Recovery state after applying UCI DNS");
    run.result = -1;
    run.changed = 0;
    return false;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Applied configured UCI DNS and cleared temporary DNS Recovery state");
  return true;
}

void commit_run(worker_run &run, bool dns_return_pending, const soft_matrix_revisions &pending) {
  if (run.result < 0) {
    run.changed = 0;
    return;
  }
  if (!end_dns_recovery(run, dns_return_pending)) return;
  if (run.clear_deferred) memory().cold_rebuild_deferred.store(false);
  const bool full = run.commit == commit_kind::full || run.commit == commit_kind::full_retaken;
  commit_snapshot(run);
  if (run.changed == 1 && full && !pending.decision.empty() && !pending.routing.empty())
    soft_matrix_applied_revisions_set(pending.routing, pending.decision);
}

// The reasons queued with this run that it did not handle run next.
void requeue_remaining(const worker_run &run) {
  if (run.kind == RELOAD_REASON_ROLLBACK) return;
  const uint32_t requeue = reload_worker_requeue_bits(run.mask, run.handled);
  if (!(requeue & RELOAD_REASON_KINDS)) return;
  reload_reason_mask().fetch_or(requeue);
  logger_log(LOG_LEVEL_INFO, kModule, "Reload reason 0x%x processed; re-queued remaining reasons 0x%x", run.kind,
             requeue & RELOAD_REASON_KINDS);
}

}  // namespace

void *reload_worker_main(void *p) {
  std::unique_ptr<reload_worker_arg> arg(static_cast<reload_worker_arg *>(p));
  const uint32_t generation = arg ? arg->generation : 0;
  worker_run run;
  run.mask = arg ? arg->mask : 0;
  arg.reset();

  run.kind = reload_reason_primary(run.mask);
  run.handled = run.kind;
  reset_outcome(run);
  bool cold_start = false;
  if (!may_apply(run, generation, &cold_start)) return nullptr;
  // The start-up component pass joins only the first rebuild; once a
  // configuration is applied, a pass that meets an owner's edit runs after
  // it as its own kind, or the edit (an API switch above all) would be
  // applied as a cold start without its own preparation.
  if (run.kind == RELOAD_REASON_FULL && (run.mask & RELOAD_REASON_AUTO_INSTALL) && run.cold)
    run.handled |= RELOAD_REASON_AUTO_INSTALL;
  if (reads_configuration(run) && settings_refuse_unloadable()) {
    // Nothing of the preamble runs on what cannot be read.
    memory().rebuild_pending.store(true);
    recover_engine_unread(run);
    run.result = -1;
    requeue_remaining(run);
    reload_worker_finish(generation, run.result);
    return nullptr;
  }
  const soft_matrix_revisions pending = current_soft_matrix_revisions();
  prepare_run(run, cold_start);
  std::string unloadable;
  run.start_taken = settings_snapshot_take(&run.start_snapshot, &unloadable) == 0;
  const bool dns_return_pending = settings_dns_return_pending() == 1;

  if (!run.start_taken && reads_configuration(run))
    refuse_unloadable(run, unloadable);
  else
    run_kind(run);

  commit_run(run, dns_return_pending, pending);
  requeue_remaining(run);
  if (run.result >= 0 && run.check_detector && deferred_internet_detector_apply() > 0) run.changed = 1;
  reload_outcome().runtime_changed.store(run.changed);
  reload_outcome().mode.store(run.mode);
  component_versions_refresh();
  reload_worker_finish(generation, run.result);
  return nullptr;
}

void reload_timer_cb(uloop_timeout *) {
  workers_clear_stale_abandoned();
  if (premium_refresh_worker_active()) {
    premium_refresh_request_stop();
    reload_timer_arm(RELOAD_DELAY_YIELD);
    return;
  }
  if (worker_slot_of(WORKER_FAILOVER).active.load() && !failover_worker_abort("reload", false)) {
    reload_timer_arm(RELOAD_DELAY_YIELD);
    return;
  }
  if (lifecycle_busy()) {
    reload_timer_arm(RELOAD_DELAY_BUSY);
    return;
  }
  uint32_t mask = reload_reason_mask().exchange(0);
  if (mask == 0) return;

  worker_slot &slot = worker_slot_of(WORKER_RELOAD);
  auto *arg = new (std::nothrow) reload_worker_arg;
  if (!arg) {
    logger_log(LOG_LEVEL_ERR, kModule, "calloc for reload worker ctx failed, retrying reload in 30s");
    reload_reason_mask().fetch_or(mask);
    reload_timer_arm(RELOAD_DELAY_START_FAILED);
    return;
  }
  arg->generation = worker_slot_begin(WORKER_RELOAD);
  arg->mask = mask;
  int rc = worker_thread_create(&slot.thread, WORKER_STACK_2M, reload_worker_main, arg);
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "pthread_create failed: %d, retrying reload in 30s", rc);
    delete arg;
    worker_slot_begin_failed(WORKER_RELOAD);
    reload_reason_mask().fetch_or(mask);
    reload_timer_arm(RELOAD_DELAY_START_FAILED);
    return;
  }
  daemon_timer_set(&daemon_timers().reload_completion_poll, RELOAD_COMPLETION_POLL_MS);
}
