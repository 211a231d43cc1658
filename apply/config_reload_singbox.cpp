// The sing-box reload (see config_reload_singbox.h). Log module
// "config_reload".
#include "apply/config_reload_singbox.h"

#include <string>

#include "apply/bootstrap_runtime.h"
#include "apply/change_fingerprints.h"
#include "apply/config_apply_lock.h"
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
#include "config/section_utils.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_runtime_record.h"
#include "engine/config_check_cache.h"
#include "firewall/nft_cutover_guard.h"
#include "firewall/ruleset_items.h"
#include "lists/global_excludes.h"

namespace {

constexpr const char *kModule = "config_reload";

struct singbox_reload_run {
  config_record_ptr config;
  apply_build build;  // what this reload produces
  bool stopped = false;      // the owner stopped sing-box; files only
  bool running = false;      // sing-box ran when the reload began
  helper_fingerprints live_helpers;
  helper_plan plan;
  reload_stage stage;
  bool guard_armed = false;
  bool cut_over = false;     // live files replaced: a failure rolls back
  bool runtime_set = false;  // the engine now runs with (or, stopped, holds) this configuration's settings
};

int error(const char *text) {
  logger_log(LOG_LEVEL_ERR, kModule, "%s", text);
  return SINGBOX_CONFIG_RELOAD_FAILED;
}

// The configuration record and every helper file built into the stage, as
// the apply builds them, so the same settings give the same engine files.
int build_into_stage(singbox_reload_run &run) {
  const config_record *config = run.config.get();
  config_lists_apply_global_excludes(config, run.build);
  sections_force_disable_fakeip_for_geoip(config, run.build);
  config_disable_sections_with_unresolved_exclusions(config, run.build);

  const int prepared = config_prepare_xray(config, run.build, &run.plan);
  if (prepared == CONFIG_PROXIES_BOOTSTRAP_FAILED) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "sing-box reload: bootstrap transport failed during proxy parsing, keeping current runtime unchanged");
    return prepared;
  }
  if (prepared != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box reload: failed to prepare proxy runtime");
    return prepared;
  }
  config_prepare_trusttunnel(config, run.build, &run.plan);
  openflux_assign_ports(config, run.build, &run.plan);
  config_prepare_naive(config, run.build, &run.plan);
  if (config_prepare_fptn(config, run.build, &run.plan) != 0) return SINGBOX_CONFIG_RELOAD_FAILED;
  bootstrap_runtime_release_temporary();
  config_assign_tproxy_ports(config, run.build);
  return singbox_regenerate_config_to_dir(config, run.build, run.stage.singbox_dir.c_str(), run.stage.rulesets_dir.c_str(),
                                          run.stage.status.c_str());
}

// The runtime stays stopped: its files are put in place and the status of
// what they hold is published.
int materialize_for_manual_stop(singbox_reload_run &run) {
  bool torn_down = false, live_changed = false;
  const int r = materialize_manual_stop_stage_artifacts(run.stage, true, &torn_down, &live_changed, nullptr);
  run.cut_over = live_changed;
  if (r == 1) return SINGBOX_CONFIG_RELOAD_FAILED;
  if (r == 2) return error("sing-box reload: manual-stop baseline teardown completed with warnings");
  logger_log(LOG_LEVEL_INFO, kModule, "sing-box reload skipped: sing-box manually stopped");
  status_publish_from_stage(run.stage);
  run.runtime_set = true;
  return SINGBOX_CONFIG_RELOAD_NOTHING;
}

// Swaps sing-box's files behind the guard and restarts or hot-reloads it.
int take_live(singbox_reload_run &run, const singbox_part_crcs &live_parts) {
  const config_record *config = run.config.get();
  const int restart =
      config_reload_compare_parts(config, run.stage.singbox_dir.c_str(), live_parts, config_applied_runtime_globals(),
                                  dns_recovery_runtime_differs(run.stage.singbox_dir.c_str()));
  int armed = 0;
  if (nft_arm_tproxy_cutover_guard("kestrelix", &armed) != 0)
    return error("sing-box reload: failed to arm cutover guard");
  run.guard_armed = armed != 0;
  bool restore_failed = false;
  if (materialize_singbox_stage_artifacts(run.stage, &restore_failed) != 0) {
    run.cut_over = restore_failed;
    return SINGBOX_CONFIG_RELOAD_FAILED;
  }
  run.cut_over = true;
  // The proxies now live are this build's, not the ones a subscription
  // reload last applied.
  config_set_applied_subscriptions_fingerprint(0);

  if (restart) {
    dns_recovery_forget_applied_runtime();
    if (singbox_reload_runtime(*config, true) != SINGBOX_RELOAD_APPLIED) return SINGBOX_CONFIG_RELOAD_FAILED;
    if (dns_recovery_record_applied_runtime() != 1)
      return error("sing-box reload: failed to record applied DNS runtime");
  } else if (singbox_reload_runtime(*config, false) != SINGBOX_RELOAD_APPLIED) {
    // sing-box keeps serving what it had; the next reload tries again.
    return SINGBOX_CONFIG_RELOAD_NOTHING;
  }
  run.runtime_set = true;

  if (run.guard_armed) {
    if (nft_disarm_tproxy_cutover_guard() != 0) return error("sing-box reload: failed to remove cutover guard");
    run.guard_armed = false;
  }
  config_reload_trigger_delay_checks(config, run.build);
  reload_stage_publish_status(run.stage);
  return SINGBOX_CONFIG_RELOAD_APPLIED;
}

// Steps after the configuration is loaded; the caller cleans up.
int reload(singbox_reload_run &run) {
  const config_record *config = run.config.get();
  run.stopped = runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1;
  if (!run.stopped) {
    if (stop_foreign_singbox("sing-box reload", static_cast<int>(config->foreign_singbox_stop_timeout)) != 0)
      return SINGBOX_CONFIG_RELOAD_FAILED;
    run.running = singbox_is_running() == 1;
  }
  const std::string live_dir = env_path(SINGBOX_CONFIG_DIR);
  const singbox_part_crcs live_parts = singbox_part_crcs_take(live_dir.c_str());
  if (run.running) run.live_helpers = helper_configs_fingerprint();
  if (reload_stage_create(run.stage) != 0) return SINGBOX_CONFIG_RELOAD_FAILED;
  helper_plan_point_at_stage(run.plan, run.stage);

  const int built = build_into_stage(run);
  if (built != 0) return built;
  if (run.stopped) return materialize_for_manual_stop(run);
  if (!run.running) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box reload failed: sing-box is not running; start it explicitly");
    return SINGBOX_CONFIG_RELOAD_NOTHING;
  }

  char reason[HELPER_REASON_MAX] = "";
  const int helpers = helper_configs_changed(config, run.build, &run.plan, run.live_helpers, reason);
  if (helpers < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box reload: helper staging failed (%s)", *reason ? reason : "unknown");
    return SINGBOX_CONFIG_RELOAD_NOTHING;
  }
  if (helpers > 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "sing-box reload requires helper runtime changes or ready helpers (%s); switching to full engine reload",
               *reason ? reason : "helper_change");
    const int engine = config_reload_engine_load_and_apply(true);
    return engine != 0 ? engine : SINGBOX_CONFIG_RELOAD_ESCALATED;
  }
  return take_live(run, live_parts);
}

int reload_locked() {
  singbox_reload_run run;
  run.config = config_load_from_uci();
  if (!run.config) return SINGBOX_CONFIG_RELOAD_FAILED;
  run.build = apply_build(*run.config);
  const int result = reload(run);

  const config_record *config = run.config.get();
  bootstrap_runtime_release_temporary();
  if (result >= 0) {
    // Only settings the engine really runs with count as applied: a later
    // reload compares against them to decide whether a restart is needed.
    if (run.runtime_set) config_publish_runtime_globals(config);
    bootstrap_rebuild_unblock();
    if (run.running) config_reload_gc_subscription_cache(config, run.build, "sing-box reload");
  } else if (run.cut_over) {
    config_rollback();
  }
  if (run.guard_armed && nft_disarm_tproxy_cutover_guard() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box reload: failed to remove cutover guard during cleanup");
  if (result < 0) reload_report_set_failure(run.stage, "config_reload_singbox_locked failed");
  helper_plan_clear_stage_paths(run.plan);
  reload_stage_cleanup(run.stage);
  run.config.reset();
  ruleset_items_cache_clear();
  return result;
}

}  // namespace

int config_reload_singbox() {
  logger_log(LOG_LEVEL_INFO, "daemon", "ubus singbox reload");
  config_apply_guard lock;
  config_check_cache_batch_begin();
  ruleset_items_cache_clear();
  const int result = reload_locked();
  config_check_cache_batch_end(result >= 0);
  return result;
}
