// The engine reload (see engine_reload.h). Log module "config_reload".
#include "apply/engine_reload.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "apply/apply_dns_step.h"
#include "apply/bootstrap_runtime.h"
#include "apply/change_fingerprints.h"
#include "apply/config_apply_lock.h"
#include "apply/config_cutover.h"
#include "apply/config_teardown.h"
#include "apply/dnsmasq_artifacts.h"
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
#include "core/http_fallback.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/runtime_state.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_artifacts_crc.h"
#include "dns/dns_runtime_record.h"
#include "engine/config_check_cache.h"
#include "firewall/nft_config.h"
#include "firewall/nft_cutover_guard.h"
#include "firewall/nft_setup.h"
#include "firewall/policy_routing.h"
#include "lists/global_excludes.h"

namespace {

constexpr const char *kModule = "config_reload";

enum class engine_mode { start, restart, sighup };

struct engine_run {
  const config_record *config = nullptr;
  apply_build *build = nullptr;  // what this reload produces
  bool running_at_entry = false;
  bool stopped = false;
  uint32_t dns_before = 0;
  helper_plan plan;
  networking_prep prep;
  reload_stage stage;
  bool guard_armed = false;
  bool roll_back = false;
  bool applied = false;
  bool dnsmasq_stopped = false;
  bool dnsmasq_restarted = false;
};

int error(const char *text) {
  logger_log(LOG_LEVEL_ERR, kModule, "%s", text);
  return -1;
}

// Policy routing already in place for this configuration?
bool policy_routing_ready(const config_record *config, bool ipv6_effective) {
  if (config->tproxy_mark == 0) return false;
  if (nl_rule4_exists(config->tproxy_mark, ROUTING_TABLE_ID) != 1) return false;
  if (nl_table_has_routes(ROUTING_TABLE_ID) != 1) return false;
  if (!ipv6_effective) return true;
  return nl_rule_exists(AF_INET6, config->tproxy_mark, ROUTING_TABLE_ID, 0, false) == 1 &&
         nl_route6_count_table100() > 0;
}

int networking(engine_run &run, bool nft_unchanged) {
  const config_record *config = run.config;
  if (!run.prep.ready) return error("Engine reload: networking prep is missing before cutover apply");
  if (config->enable_policy_routing) {
    json_ptr incoming = config_list_to_json(config->source_network_interfaces);
    const bool ipv6 = run.build->global.ipv6_effective;
    if (policy_routing_ready(config, ipv6)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload: existing policy routing is ready, preserving it");
      if (routing_reconcile_incoming_routes(incoming.get()) < 0)
        return error("Failed to reconcile incoming-device source routes before NFT cutover");
    } else if (routing_setup_policy(config->tproxy_mark, ipv6, incoming.get()) != 0) {
      return error("Policy routing setup failed before NFT cutover");
    }
    if (setup_per_section_tproxy_rules(config, *run.build) != 0)
      return error("Failed to setup per-section TPROXY routing rules before NFT cutover");
  } else if (nft_unchanged && routing_teardown_policy(0, ROUTING_TABLE_ID) != 0) {
    return error("Engine reload: failed to disable policy routing");
  }
  if (!nft_unchanged) {
    if (setup_nftables_batch(config, *run.build, &run.prep.exported, 1) != 0) return error("NFT setup failed");
    run.guard_armed = false;
    // What the kernel got, as setup generated it: the prepared hash may
    // predate a change of the generator's inputs (a list file, the routes).
    // None for a table that lacks a refused set's elements.
    config_set_applied_nft_fingerprint(run.build->nft_table_fingerprint);
  } else {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload: prepared NFT batch unchanged (hash %016lx), skipping setup_nftables_batch",
               static_cast<unsigned long>(run.prep.nft_hash));
    if (config_nftables_post_apply(config, *run.build) != 0)
      return error("Engine reload: failed to reconcile nft runtime side effects on skip-path");
  }
  bool changed = false;
  if (dns_artifacts_publish_stage(run.prep.stage, &changed) != 0)
    return error("Engine reload: failed to reconcile managed dnsmasq nftset configs");
  networking_prep_clear(run.prep);
  const uint32_t after = dns_artifacts_live_fingerprint();
  const bool touched = after == run.dns_before ? run.dnsmasq_stopped : true;
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Engine reload DNS artifact decision: before_hash=%08x, after_hash=%08x, nftset_configs_touched=%d",
             run.dns_before, after, touched ? 1 : 0);
  if (config_apply_configure_dns(config, touched, run.dnsmasq_stopped, &run.dnsmasq_restarted,
                                 DNS_STEP_ENGINE_RELOAD_MESSAGES) != 0)
    return -1;
  if (config_finalize_deferred_dnsmasq_set_cleanup("Engine reload", run.dnsmasq_restarted) != 0)
    return error("Engine reload: deferred dnsmasq nft set cleanup failed");
  return 0;
}

int start_engine(engine_run &run, engine_mode mode) {
  const config_record *config = run.config;
  const int port = static_cast<int>(config->tproxy_port);
  if (mode == engine_mode::sighup) {
    if (singbox_reload_runtime(*config, false) != SINGBOX_RELOAD_APPLIED)
      return error("Engine reload: sing-box SIGHUP failed, port not ready");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload: sing-box hot-reloaded via SIGHUP");
    return 0;
  }
  if (mode == engine_mode::restart) {
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Engine reload: runtime environment changed, restarting sing-box before helper reconciliation");
    singbox_stop(singbox_kill_timeout_ms());
    dns_recovery_forget_applied_runtime();
  } else {
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Engine reload: starting sing-box after networking cutover and before helper reconciliation");
  }
  const int pid = launch_singbox(config);
  if (pid < 1 || wait_for_process_and_port(pid, port, static_cast<int>(config->singbox_startup_timeout)) != 0)
    return error(mode == engine_mode::restart ? "Engine reload: sing-box restart failed"
                                              : "Engine reload: failed to start sing-box");
  if (mode == engine_mode::restart) logger_log(LOG_LEVEL_INFO, kModule, "Engine reload: sing-box restarted successfully");
  return 0;
}

// The live runtime stopped if foreign, a fresh stage, and the checksums of
// the live configuration parts.
int open_stage(engine_run &run, singbox_part_crcs *live_crcs) {
  const config_record *config = run.config;
  if (!run.stopped &&
      stop_foreign_singbox("Engine reload", static_cast<int>(config->foreign_singbox_stop_timeout)) != 0)
    return -1;
  if (reload_stage_create(run.stage) != 0) return -1;
  helper_plan_point_at_stage(run.plan, run.stage);
  const std::string live_dir = env_path(SINGBOX_CONFIG_DIR);
  *live_crcs = singbox_part_crcs_take(live_dir.c_str());
  return 0;
}

// The lists (downloaded unless pre-fetched) with what they disable, the
// TPROXY ports, and the proxies with their helpers.
int prepare_lists_and_proxies(engine_run &run, bool use_prefetched_lists) {
  const config_record *config = run.config;
  if (use_prefetched_lists) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload: using pre-fetched list artifacts");
  } else if (config_lists_download_noted(config, *run.build, false) == HTTP_FALLBACK_BOOTSTRAP_ABORT) {
    return error("Engine reload: bootstrap transport failed during lists download");
  }
  config_lists_apply_global_excludes(config, *run.build);
  sections_force_disable_fakeip_for_geoip(config, *run.build);
  config_disable_sections_with_unresolved_exclusions(config, *run.build);
  config_assign_tproxy_ports(config, *run.build);

  const int prepared = config_prepare_xray(config, *run.build, &run.plan);
  if (prepared == CONFIG_PROXIES_BOOTSTRAP_FAILED) return error("Engine reload: bootstrap transport failed during proxy parsing");
  if (prepared != 0) return -1;
  config_prepare_trusttunnel(config, *run.build, &run.plan);
  openflux_assign_ports(config, *run.build, &run.plan);
  config_prepare_naive(config, *run.build, &run.plan);
  config_prepare_fptn(config, *run.build, &run.plan);
  bootstrap_runtime_release_temporary();
  return 0;
}

// No enabled section is left: the baseline, with the empty-configuration
// retry armed unless sing-box is manually stopped.
int settle_without_sections(engine_run &run, bool record_lists_state) {
  const config_record *config = run.config;
  if (!run.stopped) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Engine reload: no enabled sections remain, tearing down to baseline and arming empty-config retry");
    const int torn = config_teardown_to_baseline();
    if (record_lists_state) config_record_applied_lists_state(config, *run.build);
    runtime_state_set_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY, "");
    if (torn != 0)
      return error("Engine reload: baseline teardown with empty-config retry completed with warnings");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload completed (baseline teardown with empty-config retry)");
    return 0;
  }
  logger_log(LOG_LEVEL_WARN, kModule,
             "Engine reload: no enabled sections remain, but sing-box is manually stopped; keeping manual-stop baseline");
  runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
  const int torn = config_teardown_for_manual_stop(false);
  if (record_lists_state) config_record_applied_lists_state(config, *run.build);
  if (torn != 0) return error("Engine reload: manual-stop baseline teardown completed with warnings");
  logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload completed (manual-stop baseline)");
  return 0;
}

// Manually stopped: the staged configuration goes to disk only.
int materialize_while_stopped(engine_run &run, bool record_lists_state) {
  bool torn_down = false, live_changed = false;
  const int r = materialize_manual_stop_stage_artifacts(run.stage, true, &torn_down, &live_changed, nullptr);
  run.roll_back = live_changed;
  if (r == 1) return -1;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload: sing-box manually stopped, materialized config on disk");
  if (record_lists_state) config_record_applied_lists_state(run.config, *run.build);
  if (r == 2) return error("Engine reload: manual-stop baseline teardown completed with warnings");
  status_publish_from_stage(run.stage);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload completed (manual-stop baseline)");
  return 0;
}

// The staged sing-box files go live: behind the cutover guard when the
// NFT batch is unchanged (then SIGHUP or restart), else after the runtime
// chain stops (then a fresh start). `mode` says how sing-box takes them in.
int prepare_cutover(engine_run &run, const singbox_part_crcs &live_crcs, bool nft_unchanged, engine_mode *mode) {
  const config_record *config = run.config;
  bool restore_failed = false;
  if (nft_unchanged) {
    const int needs_restart =
        config_reload_compare_parts(config, run.stage.singbox_dir.c_str(), live_crcs, config_applied_runtime_globals(),
                                    dns_recovery_runtime_differs(run.stage.singbox_dir.c_str()));
    logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload: prepared NFT batch unchanged, preserving sing-box SIGHUP/restart path");
    int armed = 0;
    if (nft_arm_tproxy_cutover_guard("kestrelix", &armed) != 0)
      return error("Engine reload: failed to arm cutover guard on unchanged NFT path");
    run.guard_armed = armed != 0;
    if (materialize_singbox_stage_artifacts(run.stage, &restore_failed) != 0) {
      run.roll_back = restore_failed;
      return -1;
    }
    run.roll_back = true;
    if (singbox_is_running() == 1) {
      *mode = needs_restart ? engine_mode::restart : engine_mode::sighup;
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Engine reload: sing-box not running, cold-starting");
      *mode = engine_mode::start;
    }
    return 0;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Engine reload: stopping runtime chain for cutover");
  bool touched = false;
  const int rc = config_stop_runtime_chain_for_cutover("Engine reload", false, &run.dnsmasq_stopped,
                                                       &run.guard_armed, &touched);
  run.roll_back = touched;
  if (rc != 0) return -1;
  if (run.dnsmasq_stopped) config_nftables_reset_inventories();
  if (materialize_singbox_stage_artifacts(run.stage, &restore_failed) != 0) return -1;
  *mode = engine_mode::start;
  return 0;
}

// Networking, sing-box and the helpers up, then the cutover guard off.
int activate_runtime(engine_run &run, bool nft_unchanged, engine_mode mode) {
  if (networking(run, nft_unchanged) != 0) return -1;
  if (start_engine(run, mode) != 0) return -1;
  if (config_reconcile_helpers(run.config, *run.build, &run.plan) != 0)
    return error("Engine reload: helper reconcile failed after sing-box activation");
  if (!run.plan.helpers_verified) return error("Engine reload: helper readiness was not verified after sing-box activation");
  if (run.guard_armed) {
    if (nft_disarm_tproxy_cutover_guard() != 0)
      return error("Engine reload: failed to remove cutover guard after runtime activation");
    run.guard_armed = false;
  }
  if (mode != engine_mode::sighup && dns_recovery_record_applied_runtime() != 1)
    logger_log(LOG_LEVEL_WARN, kModule, "Engine reload: failed to record applied DNS runtime");
  return 0;
}

// What the running engine now carries, for the status and the next reload.
void publish_applied(engine_run &run, int enabled, bool record_lists_state) {
  const config_record *config = run.config;
  config_publish_runtime_globals(config);
  runtime_state_set_sections_runtime_enabled(enabled);
  if (record_lists_state) config_record_applied_lists_state(config, *run.build);
  logger_log(LOG_LEVEL_INFO, kModule, "Engine reload completed");
  config_reload_trigger_delay_checks(config, *run.build);
  reload_stage_publish_status(run.stage);
  run.applied = true;
}

// Steps from the stage to the running engine; -1 on any failure.
int rebuild(engine_run &run, bool use_prefetched_lists, bool record_lists_state) {
  const config_record *config = run.config;
  singbox_part_crcs live_crcs;
  if (open_stage(run, &live_crcs) != 0) return -1;
  if (prepare_lists_and_proxies(run, use_prefetched_lists) != 0) return -1;

  const int enabled = config_count_enabled_sections(config, *run.build);
  if (enabled == 0) return settle_without_sections(run, record_lists_state);

  runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
  if (capture_live_dnsmasq_set_snapshot("Engine reload") != 0) return -1;
  if (singbox_regenerate_config_to_dir(config, *run.build, run.stage.singbox_dir.c_str(), run.stage.rulesets_dir.c_str(),
                                       run.stage.status.c_str()) != 0)
    return -1;
  if (run.stopped) return materialize_while_stopped(run, record_lists_state);

  if (config_apply_prepare_networking_prep(config, *run.build, false, run.dns_before, run.prep) != 0)
    return error("Engine reload: failed to prepare managed dnsmasq/nft artifacts before cutover");
  const bool nft_unchanged = config_applied_nft_unchanged(run.prep.nft_hash);
  engine_mode mode = engine_mode::start;
  if (prepare_cutover(run, live_crcs, nft_unchanged, &mode) != 0) return -1;
  if (activate_runtime(run, nft_unchanged, mode) != 0) return -1;
  publish_applied(run, enabled, record_lists_state);
  return 0;
}

}  // namespace

int config_reload_engine() {
  config_apply_guard lock;
  config_check_cache_batch_begin();
  const int result = config_reload_engine_load_and_apply(false);
  config_check_cache_batch_end(result == 0);
  return result;
}

int config_reload_engine_load_and_apply(bool use_prefetched_lists) {
  config_record_ptr config = config_load_from_uci();
  if (!config) return -1;
  apply_build build(*config);
  return config_reload_engine_apply_loaded_config(config.get(), build, use_prefetched_lists, !use_prefetched_lists);
}

int config_reload_engine_apply_loaded_config(const config_record *config, apply_build &build, bool use_prefetched_lists,
                                             bool record_lists_state) {
  if (!config) return -1;
  // The proxies this reload builds are not the ones a subscription reload
  // last applied; an escalated subscription reload records them afterwards.
  config_set_applied_subscriptions_fingerprint(0);
  engine_run run;
  run.config = config;
  run.build = &build;
  run.running_at_entry = singbox_is_running() == 1;
  run.stopped = runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) == 1;
  run.dns_before = dns_artifacts_live_fingerprint();

  const int result = rebuild(run, use_prefetched_lists, record_lists_state);
  bootstrap_runtime_release_temporary();
  if (result != 0) {
    config_nftables_reset_inventories();
    if (run.roll_back) {
      logger_log(LOG_LEVEL_ERR, kModule, "Engine reload failed, rolling back");
      config_rollback();
    }
    reload_report_set_failure(run.stage, "config_reload_engine_apply_loaded_config failed");
  } else {
    bootstrap_rebuild_unblock();
    if (run.applied) config_reload_gc_subscription_cache(config, *run.build, "Engine reload");
  }
  if (run.guard_armed && nft_disarm_tproxy_cutover_guard() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Engine reload: failed to remove cutover guard during cleanup");
  helper_plan_clear_stage_paths(run.plan);
  reload_stage_cleanup(run.stage);
  networking_prep_clear(run.prep);
  config_apply_emit_event(result, run.running_at_entry, run.applied);
  return result;
}
