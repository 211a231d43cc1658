// The subscription reload (see subscription_reload.h). Log module
// "config_reload".
#include "apply/subscription_reload.h"

#include <json-c/json.h>

#include <optional>
#include <string>

#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_policy.h"
#include "apply/bootstrap_prepare.h"
#include "apply/bootstrap_runtime.h"
#include "apply/change_fingerprints.h"
#include "apply/config_cutover.h"
#include "apply/config_teardown.h"
#include "apply/engine_reload.h"
#include "apply/helper_prepare.h"
#include "apply/helper_reconcile.h"
#include "apply/post_apply.h"
#include "apply/reload_stage.h"
#include "apply/section_tproxy.h"
#include "apply/singbox_part_fingerprints.h"
#include "apply/singbox_process.h"
#include "apply/singbox_reload.h"
#include "apply/singbox_stage.h"
#include "apply/stage_paths.h"
#include "config/apply_build.h"
#include "config/config_loader.h"
#include "config/section_pools.h"
#include "config/status_cache.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_runtime_record.h"
#include "firewall/endpoint_inventory.h"
#include "firewall/nft_cutover_guard.h"
#include "firewall/ruleset_items.h"

namespace {

constexpr const char *kModule = "config_reload";

// Everything one reload carries from step to step.
struct subscription_run {
  const config_record *config = nullptr;
  apply_build build;  // what this reload produces
  bool running_at_entry = false;
  bool stopped = false;
  bool whitelist_refreshed = false;
  bool running = false;  // sampled after the foreign instances were cleared
  helper_fingerprints live_helpers;
  singbox_part_crcs live_parts;
  helper_plan plan;
  reload_stage stage;
  uint64_t fingerprint = 0;
  bool unchanged = false;
  bool guard_armed = false;
  bool roll_back = false;
  bool hot_path = false;
  bool emit_event = true;  // an escalated engine reload reports its own; a teardown none
};

int error(const char *text) {
  logger_log(LOG_LEVEL_ERR, kModule, "%s", text);
  return SUBSCRIPTION_RELOAD_FAILED;
}

bool has_subscriptions(const section_record &s, const section_build &b) {
  return b.enabled && !s.subscription_url.empty();
}

int unchanged_proxies(subscription_run &run) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Subscription proxies unchanged after fetch/parse (hash %016lx), skipping cutover",
             static_cast<unsigned long>(run.fingerprint));
  return SUBSCRIPTION_RELOAD_NOTHING;
}

// An engine reload takes the new proxies live (lists already on disk).
int escalate(subscription_run &run) {
  run.emit_event = false;
  // A fresh record: this one went through the helper preparation already.
  const int result = config_reload_engine_load_and_apply(true);
  if (result != 0) return result;
  config_set_applied_subscriptions_fingerprint(run.fingerprint);
  return SUBSCRIPTION_RELOAD_ESCALATED;
}

// No routing section is left: the runtime goes back to the baseline.
int tear_down(subscription_run &run) {
  logger_log(LOG_LEVEL_ERR, kModule, "Subscription reload: no enabled sections remain, tearing down to baseline");
  run.emit_event = false;
  const int torn = run.stopped ? config_teardown_for_manual_stop(false) : config_teardown_to_baseline();
  runtime_state_set_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY, "");
  config_set_applied_subscriptions_fingerprint(run.fingerprint);
  if (run.whitelist_refreshed) bootstrap_runtime_discard();
  if (torn != 0) return error("Subscription reload: baseline teardown completed with warnings");
  bootstrap_rebuild_unblock();
  return SUBSCRIPTION_RELOAD_NOTHING;
}

// sing-box runs: the staged configuration replaces the live one behind the
// cutover guard, then SIGHUP or a restart takes it in.
int hot_path(subscription_run &run) {
  const config_record *config = run.config;
  if (config_nftables_prepare_endpoint_resolution_cache(config, run.build) != 0)
    return error("Subscription reload: failed to prepare endpoint sets");
  const int needs_restart = config_reload_compare_parts(
      config, run.stage.singbox_dir.c_str(), run.live_parts, config_applied_runtime_globals(),
      dns_recovery_runtime_differs(run.stage.singbox_dir.c_str()));
  int armed = 0;
  if (nft_arm_tproxy_cutover_guard("kestrelix", &armed) != 0)
    return error("Subscription reload: failed to arm cutover guard");
  run.guard_armed = armed != 0;
  bool restore_failed = false;
  if (materialize_singbox_stage_artifacts(run.stage, &restore_failed) != 0) {
    run.roll_back = restore_failed;
    return SUBSCRIPTION_RELOAD_FAILED;
  }
  run.roll_back = true;
  // Old and new endpoints both stay open while sing-box switches.
  if (config_nftables_refresh_endpoint_sets(true) != 0)
    return error("Subscription reload: failed to expand endpoint sets before sing-box cutover");

  const int port = static_cast<int>(config->tproxy_port);
  if (needs_restart) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Subscription reload: staged config requires sing-box restart");
    singbox_stop(singbox_kill_timeout_ms());
    dns_recovery_forget_applied_runtime();
    const int pid = launch_singbox(config);
    if (pid < 1 || wait_for_process_and_port(pid, port, static_cast<int>(config->singbox_startup_timeout)) != 0)
      return error("Subscription reload: sing-box restart failed");
    logger_log(LOG_LEVEL_INFO, kModule, "Subscriptions updated, sing-box restarted");
    // The new engine already carries the traffic: a missing record is not
    // worth tearing it down for.
    if (dns_recovery_record_applied_runtime() != 1)
      logger_log(LOG_LEVEL_WARN, kModule, "Subscription reload: failed to record applied DNS runtime");
  } else {
    const int pid = singbox_send_sighup();
    if (pid < 1 || wait_for_process_and_port(pid, port, static_cast<int>(config->singbox_sighup_wait_timeout)) != 0)
      return error("sing-box SIGHUP failed after subscription update");
    logger_log(LOG_LEVEL_INFO, kModule, "Subscriptions updated, sing-box reloaded");
  }

  if (config_nftables_refresh_endpoint_sets(false) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Subscription reload: endpoint sets remain expanded after successful cutover");
  if (run.guard_armed) {
    if (nft_disarm_tproxy_cutover_guard() != 0) return error("Subscription reload: failed to remove cutover guard");
    run.guard_armed = false;
  }
  runtime_state_set_sections_runtime_enabled(config_count_enabled_sections(config, run.build));
  config_set_applied_subscriptions_fingerprint(run.fingerprint);
  config_reload_trigger_delay_checks(config, run.build);
  reload_stage_publish_status(run.stage);
  run.hot_path = true;
  return SUBSCRIPTION_RELOAD_APPLIED;
}

// Refreshes the whitelist bootstrap subscription through the current
// runtime. An end result when the reload cannot go on without it.
std::optional<int> refresh_whitelist_bootstrap(subscription_run &run, bool any_subscriptions) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Refreshing whitelist bootstrap subscription through the current runtime");
  if (bootstrap_runtime_prepare(run.config, run.build, true) == 0) {
    run.whitelist_refreshed = true;
    run.plan.keep_temporary_bootstrap = true;
    return std::nullopt;
  }
  bootstrap_runtime_discard();
  if (!any_subscriptions) return error("Failed to refresh the whitelist bootstrap subscription");
  logger_log(LOG_LEVEL_ERR, kModule,
             "Whitelist bootstrap subscription refresh failed; keeping the active bootstrap and continuing ordinary "
             "subscription refresh");
  return std::nullopt;
}

// The live runtime as found (unless manually stopped) and a fresh stage.
std::optional<int> open_stage(subscription_run &run) {
  const config_record *config = run.config;
  if (!run.stopped) {
    if (stop_foreign_singbox("Subscription reload", static_cast<int>(config->foreign_singbox_stop_timeout)) != 0)
      return SUBSCRIPTION_RELOAD_FAILED;
    run.running = singbox_is_running() == 1;
    if (run.running) run.live_helpers = helper_configs_fingerprint();
  }
  if (reload_stage_create(run.stage) != 0) return SUBSCRIPTION_RELOAD_FAILED;
  helper_plan_point_at_stage(run.plan, run.stage);
  run.live_parts = singbox_part_crcs_take(env_path(SINGBOX_CONFIG_DIR).c_str());
  return std::nullopt;
}

// Fetches and parses the proxies, prepares the helpers and compares the
// result with the proxies applied last.
std::optional<int> prepare_proxies(subscription_run &run) {
  const config_record *config = run.config;
  const int prepared = config_prepare_xray(config, run.build, &run.plan);
  if (prepared == CONFIG_PROXIES_BOOTSTRAP_FAILED) return error("Subscription reload: bootstrap transport failed during proxy parsing");
  if (prepared != 0) return SUBSCRIPTION_RELOAD_FAILED;
  config_prepare_trusttunnel(config, run.build, &run.plan);
  openflux_assign_ports(config, run.build, &run.plan);
  config_prepare_naive(config, run.build, &run.plan);
  config_prepare_fptn(config, run.build, &run.plan);
  if (run.whitelist_refreshed)
    bootstrap_runtime_detach_prepared_carrier();
  else
    bootstrap_runtime_release_temporary();

  run.fingerprint = subscription_proxies_fingerprint(config, run.build);
  const uint64_t applied = config_applied_subscriptions_fingerprint();
  run.unchanged = run.fingerprint != 0 && run.fingerprint == applied;
  config_assign_tproxy_ports(config, run.build);
  return std::nullopt;
}

// With sing-box running: changed helpers take a full engine reload;
// unchanged proxies only refresh the endpoint sets.
std::optional<int> settle_with_live_helpers(subscription_run &run) {
  const config_record *config = run.config;
  char reason[HELPER_REASON_MAX] = "";
  const int helpers = helper_configs_changed(config, run.build, &run.plan, run.live_helpers, reason);
  if (helpers < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Subscription reload: helper staging failed (%s)", *reason ? reason : "unknown");
    return SUBSCRIPTION_RELOAD_FAILED;
  }
  if (helpers > 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Subscription reload requires helper runtime changes (%s); switching to full engine reload",
               *reason ? reason : "helper_change");
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Subscription reload escalation: reason=helper_runtime_change, detail=%s, skip_lists_download=1",
               *reason ? reason : "helper_change");
    return escalate(run);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Subscription reload: helper runtime unchanged, keeping live helpers");
  if (run.unchanged) {
    if (config_nftables_prepare_endpoint_resolution_cache(config, run.build) != 0 ||
        endpoint_snapshot_copy(endpoint_snapshot_applied(), endpoint_snapshot_pending()) != 0 ||
        config_nftables_refresh_endpoint_sets(true) != 0)
      return error("Subscription reload: failed to refresh endpoint sets for unchanged proxies");
    logger_log(LOG_LEVEL_DEBUG, "config_nftables", "Runtime endpoint sets refreshed without sing-box cutover");
    return unchanged_proxies(run);
  }
  return std::nullopt;
}

// Manually stopped: the new configuration goes to disk, the runtime stays
// down.
int prepare_while_stopped(subscription_run &run) {
  bool torn_down = false, live_changed = false;
  const int r = materialize_manual_stop_stage_artifacts(run.stage, true, &torn_down, &live_changed, nullptr);
  run.roll_back = live_changed;
  if (r == 2) return error("Subscription reload: manual-stop baseline teardown completed with warnings");
  if (r != 0) return SUBSCRIPTION_RELOAD_FAILED;
  config_set_applied_subscriptions_fingerprint(run.fingerprint);
  status_publish_from_stage(run.stage);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Subscription reload: prepared config on disk, runtime remains manually stopped");
  return SUBSCRIPTION_RELOAD_NOTHING;
}

// From the fetched proxies to the running engine.
int reload(subscription_run &run) {
  const config_record *config = run.config;
  if (config->sections.empty()) {
    logger_log(LOG_LEVEL_INFO, kModule, "No sections, skipping subscription reload");
    return SUBSCRIPTION_RELOAD_NOTHING;
  }
  bool any_subscriptions = false;
  for (auto [s, b] : sections_with_builds(*config, run.build))
    if (s && has_subscriptions(*s, b)) any_subscriptions = true;
  const bool whitelist_subscription = bootstrap_whitelist_uses_subscription(config) == 1;
  if (!any_subscriptions && !whitelist_subscription) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "No sections with subscriptions, skipping");
    return SUBSCRIPTION_RELOAD_NOTHING;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Reloading subscriptions...");

  if (whitelist_subscription) {
    if (std::optional<int> ended = refresh_whitelist_bootstrap(run, any_subscriptions)) return *ended;
  }
  if (std::optional<int> ended = open_stage(run)) return *ended;
  if (std::optional<int> ended = prepare_proxies(run)) return *ended;

  if (config_count_enabled_sections(config, run.build) == 0) return tear_down(run);
  runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);

  if (!run.running && run.unchanged) return unchanged_proxies(run);
  if (run.running) {
    if (std::optional<int> ended = settle_with_live_helpers(run)) return *ended;
  }

  if (singbox_regenerate_config_to_dir(config, run.build, run.stage.singbox_dir.c_str(), run.stage.rulesets_dir.c_str(),
                                       run.stage.status.c_str()) != 0)
    return error("Failed to regenerate staged config after subscription update");

  if (run.stopped) return prepare_while_stopped(run);
  if (run.running) return hot_path(run);
  logger_log(LOG_LEVEL_WARN, kModule, "Subscription reload: sing-box is not running, switching to full engine reload");
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Subscription reload escalation: reason=singbox_not_running, skip_lists_download=1");
  return escalate(run);
}

// A refreshed whitelist bootstrap becomes the active one once the runtime
// that carries it runs; otherwise its pending record goes.
void bootstrap_follow_up(const subscription_run &run, int result) {
  if (!run.whitelist_refreshed) return;
  if (result < 0 || run.stopped || singbox_is_running() != 1) {
    bootstrap_runtime_discard();
    return;
  }
  bootstrap_runtime_detach_prepared_carrier();
  bootstrap_runtime_promote();
  config_confirm_whitelist_subscription_cache(run.config);
  bootstrap_jobs_stop_all();
  // Without a cutover no build wrote the bootstrap entry: refresh it alone.
  if (!run.hot_path && result != SUBSCRIPTION_RELOAD_ESCALATED && status_cache_load()) {
    status_cache_record_bootstrap();
    status_cache_save();
  }
}

}  // namespace

int config_reload_subscriptions_locked() {
  ruleset_items_cache_clear();
  config_record_ptr config = config_load_from_uci();
  if (!config) return SUBSCRIPTION_RELOAD_FAILED;
  subscription_run run;
  run.config = config.get();
  run.build = apply_build(*config);
  run.running_at_entry = singbox_is_running() == 1;
  run.stopped = runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1;

  const int result = reload(run);
  bootstrap_follow_up(run, result);

  bootstrap_runtime_release_temporary();
  if (result >= 0) {
    bootstrap_rebuild_unblock();
    if (run.hot_path) config_reload_gc_subscription_cache(run.config, run.build, "Subscription reload");
  } else if (run.roll_back) {
    config_rollback();
  }
  if (run.guard_armed && nft_disarm_tproxy_cutover_guard() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Subscription reload: failed to remove cutover guard during cleanup");
  if (result < 0) reload_report_set_failure(run.stage, "config_reload_subscriptions_locked failed");
  helper_plan_clear_stage_paths(run.plan);
  reload_stage_cleanup(run.stage);
  endpoint_snapshot_discard_pending();
  ruleset_items_cache_clear();
  if (run.emit_event) config_apply_emit_event(result, run.running_at_entry, run.hot_path);
  return result;
}
