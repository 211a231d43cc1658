// The configuration apply (see config_apply.h). Log module "config_reload".
#include "apply/config_apply.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "apply/apply_dns_step.h"
#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_prepare.h"
#include "apply/bootstrap_runtime.h"
#include "apply/change_fingerprints.h"
#include "apply/config_cutover.h"
#include "apply/config_teardown.h"
#include "apply/dnsmasq_artifacts.h"
#include "apply/helper_prepare.h"
#include "apply/helper_reconcile.h"
#include "apply/post_apply.h"
#include "apply/reload_stage.h"
#include "apply/section_tproxy.h"
#include "apply/singbox_process.h"
#include "apply/singbox_stage.h"
#include "apply/stage_paths.h"
#include "apply/startup_readiness.h"
#include "config/section_pools.h"
#include "config/section_utils.h"
#include "core/daemon_state.h"
#include "core/dns_servers.h"
#include "core/http_fallback.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_artifacts_crc.h"
#include "dns/dns_main_cycle.h"
#include "dns/dns_only_run.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_runtime_record.h"
#include "dns/dnsmasq_control.h"
#include "dns/dnsmasq_takeover.h"
#include "firewall/endpoint_inventory.h"
#include "firewall/nft_cutover_guard.h"
#include "firewall/nft_setup.h"
#include "firewall/policy_routing.h"
#include "health/dns_recovery_gate.h"
#include "health/dns_runtime_probe.h"
#include "lists/global_excludes.h"

namespace {

constexpr const char *kModule = "config_reload";

bool marker_set(int marker) { return runtime_state_get_marker(marker) == 1; }

bool auto_config_enabled() {
  static const char *const kOptions[] = {"sections_auto_load", "awg_auto_config", "opera_auto_config"};
  for (const char *option : kOptions) {
    std::string value;
    if (kx_uci_get("kestrelix", "auto_config", option, value) == 0 && value == "1") return true;
  }
  return false;
}

// Everything one apply carries from step to step.
struct apply_run {
  const config_record *config = nullptr;
  apply_build *build = nullptr;  // what this apply produces
  bool cold = false;
  bool running_at_entry = false;
  bool stopped = false;  // the runtime was stopped by hand: only its files are prepared
  helper_plan plan;
  reload_stage stage;
  networking_prep prep;
  bool guard_armed = false;
  bool chain_touched = false;
  bool dnsmasq_stopped_by_cutover = false;
  bool dnsmasq_restarted = false;
  uint32_t dns_before = 0;
  bool post_cutover_validation = false;
  bool applied = false;
  int enabled_sections = 0;  // of the configuration this apply brings up
  const char *name = "config_apply";
};

// Keeps the stage with its reason and releases it; the start-up stays marked
// deferred when it was.
void record_failure(apply_run &run, const char *reason) {
  reload_report_set_failure(run.stage, reason);
  config_startup_deferred_rearm(&run.plan);
  helper_plan_clear_stage_paths(run.plan);
  reload_stage_cleanup(run.stage);
}

// A teardown after the live chain was touched also drops every bootstrap
// runtime record. The router falls back to plain routing, but the sections
// this configuration enables are still wanted: the count stays theirs, so the
// health worker goes on counting the engine as down (and rolls back after its
// last attempt) instead of reading "no enabled sections" and giving up.
void teardown_after_failure(apply_run &run) {
  config_teardown_to_baseline();
  if (run.chain_touched) bootstrap_runtime_discard_all();
  runtime_state_set_sections_runtime_enabled(run.enabled_sections);
}

int finish(apply_run &run, int result) {
  // Every exit but a completed apply drops the prepared bootstrap runtime.
  if (!run.applied) bootstrap_runtime_discard();
  if (run.guard_armed && nft_disarm_tproxy_cutover_guard() == 0) run.guard_armed = false;
  networking_prep_clear(run.prep);
  endpoint_snapshot_discard_pending();
  config_apply_emit_event(result, run.running_at_entry, run.applied);
  return logger_trace_exit(kModule, run.name, result);
}

int fail(apply_run &run, const char *reason) {
  record_failure(run, reason);
  return finish(run, -1);
}

// The daemon's stop undoes whatever this apply would still build, so the
// apply ends at the next step before its cutover, as a failure. The stage
// goes without a failure record: the configuration did nothing wrong.
bool shutdown_requested() { return daemon_shutdown_requested.load() != 0; }

int abort_for_shutdown(apply_run &run) {
  logger_log(LOG_LEVEL_INFO, kModule, "Shutdown requested, aborting apply");
  helper_plan_clear_stage_paths(run.plan);
  reload_stage_cleanup(run.stage);
  return finish(run, -1);
}

// A debug build with $KX_TEST_REFUSE_ALLOCATION_MID_APPLY set runs the
// process's new-handler once here, in the middle of the cutover (DNS taken
// over, the table and the rule in place, the engine not yet started), as an
// allocation the system refused would: the test sees the apply go on and
// the daemon end through its orderly stop.
void test_refused_allocation() {
#ifndef NDEBUG
  static std::atomic<bool> done{false};
  const char *flag = getenv("KX_TEST_REFUSE_ALLOCATION_MID_APPLY");
  if (!flag || !*flag || done.exchange(true)) return;
  if (const std::new_handler handler = std::get_new_handler()) handler();
#endif
}

// Policy routing, the nft table, the dnsmasq files and the DNS step.
int setup_networking(apply_run &run) {
  const config_record *config = run.config;
  logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 6: setup networking");
  int result = -1;
  do {
    if (!run.prep.ready) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare managed dnsmasq nftset configs, rolling back");
      break;
    }
    if (run.cold) {
      if (!run.dnsmasq_stopped_by_cutover) {
        logger_log(LOG_LEVEL_DEBUG, kModule,
                   "Cold-start clean rebuild: stopping dnsmasq before zero-reuse dnsmasq-backed nft rebuild");
        if (dns_stop_dnsmasq() != 0) {
          logger_log(LOG_LEVEL_ERR, kModule, "Failed to stop dnsmasq for cold-start clean rebuild");
          break;
        }
        run.dnsmasq_stopped_by_cutover = true;
      }
      config_nftables_reset_inventories();
    }
    if (run.prep.nft_hash == 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to hash prepared nft batch, rolling back");
      break;
    }
    if (config->enable_policy_routing) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Setting up policy routing before NFT cutover...");
      if (routing_teardown_policy(0, ROUTING_TABLE_ID) != 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to tear down existing policy routing before rebuild");
        break;
      }
      json_ptr incoming = config_list_to_json(config->source_network_interfaces);
      if (routing_setup_policy(config->tproxy_mark, run.build->global.ipv6_effective, incoming.get()) != 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to setup policy routing, rolling back");
        break;
      }
      logger_log(LOG_LEVEL_DEBUG, kModule, "Policy routing setup completed before NFT cutover (fwmark=0x%x, table=%d)",
                 config->tproxy_mark, static_cast<int>(ROUTING_TABLE_ID));
      if (setup_per_section_tproxy_rules(config, *run.build) != 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to setup per-section TPROXY routing rules, rolling back");
        break;
      }
    } else {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Policy routing setup DISABLED (enable_policy_routing=0)");
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Setting up nftables (batch mode)...");
    if (setup_nftables_batch(config, *run.build, &run.prep.exported, run.cold ? 0 : 1) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to setup nftables, rolling back");
      break;
    }
    // The guard went with the old table.
    run.guard_armed = false;
    // What the kernel got, as setup generated it: the prepared hash may
    // predate a change of the generator's inputs (a list file, the routes).
    // None for a table that lacks a refused set's elements.
    config_set_applied_nft_fingerprint(run.build->nft_table_fingerprint);
    bool changed = false;
    if (dns_artifacts_publish_stage(run.prep.stage, &changed) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to reconcile managed dnsmasq nftset configs, rolling back");
      break;
    }
    const uint32_t after = dns_artifacts_live_fingerprint();
    const bool touched = (!run.cold && after == run.dns_before) ? run.dnsmasq_stopped_by_cutover : true;
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Config apply DNS artifact decision: before_hash=%08x, after_hash=%08x, clean_rebuild=%d, "
               "nftset_configs_touched=%d",
               run.dns_before, after, run.cold ? 1 : 0, touched ? 1 : 0);
    if (config_apply_configure_dns(config, touched, run.dnsmasq_stopped_by_cutover, &run.dnsmasq_restarted,
                                   DNS_STEP_APPLY_MESSAGES) != 0)
      break;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply networking: finalizing deferred dnsmasq nft set cleanup");
    if (config_finalize_deferred_dnsmasq_set_cleanup("Config apply", run.dnsmasq_restarted) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Config apply networking: deferred dnsmasq nft set cleanup failed");
      break;
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply networking: deferred dnsmasq nft set cleanup finalized");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply networking: success path completed, returning to caller");
    result = 0;
  } while (false);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply networking: cleaning precomputed networking prep");
  networking_prep_clear(run.prep);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply networking: precomputed networking prep cleaned");
  logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply networking: returning to caller");
  return result;
}

// After the cutover: is DNS answering through the new runtime, at every
// link of its chain? A failure never rolls the runtime back; it queues a
// DNS-only recovery of the broken link. -1 only when a shutdown cut the
// probe short.
int post_cutover_dns_probe() {
  dns_runtime_probe_result result;
  const int rc = health_dns_runtime_probe(7, &result);
  if (rc < 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Post-cutover DNS validation interrupted during shutdown");
    return -1;
  }
  const bool recovery = dns_recovery_enabled();
  if (rc == 1) {
    if (!recovery || dns_recovery_attribute_health_result(&result) == 1) {
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 "Configured outbound DNS is healthy after post-cutover validation - clearing protection");
      system_dns_clear_broken();
      runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
      if (!recovery) {
        runtime_state_clear_main_cycle();
        runtime_state_clear_engine_backup();
      }
    } else if (dns_recovery_main_retry_due() > 0) {
      logger_log(LOG_LEVEL_WARN, kModule,
                 "Post-cutover DNS probe belongs to the preserved previous runtime; background retry remains scheduled");
    } else {
      logger_log(LOG_LEVEL_WARN, kModule, "Post-cutover DNS is healthy, but pending recovery state still requires reload");
      dns_recovery_request(DNS_CAUSE_MAIN);
    }
    return 0;
  }
  // An upstream that answers directly is not what recovery should replace.
  const uint32_t failed = static_cast<uint32_t>(result.failed_final & ~(result.direct_ok & 3)) & 7;
  uint32_t causes = 0;
  if (failed & 1) causes |= DNS_CAUSE_BOOTSTRAP;
  if (failed & 2) causes |= DNS_CAUSE_MAIN;
  if (result.failed_final & 4) causes |= DNS_CAUSE_DNSMASQ;
  const dns_probe_classification classified = health_dns_probe_classify(&result);
  if (causes == 0) {
    if (classified.level == 3) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Post-cutover DNS runtime path failed while configured upstream works directly; DNS recovery "
                 "suppressed");
      system_dns_clear_broken();
      runtime_state_set_flag(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false);
      runtime_state_clear_engine_backup();
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Post-cutover DNS failure could not be classified; runtime left intact");
    }
    return 0;
  }
  if (health_dns_recovery_should_defer(classified.level, "Post-cutover DNS recovery")) {
    dns_report_resolution_failure("post-cutover DNS recovery");
  } else if (recovery) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Post-cutover DNS validation failed; queueing DNS-only recovery (levels=0x%x, causes=0x%x)", failed,
               causes);
    dns_recovery_request(causes);
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "Post-cutover DNS validation failed (levels=0x%x); automatic DNS recovery is disabled",
               failed);
  }
  return 0;
}

void manual_stop_reset_applied_state() {
  config_forget_applied_fingerprints();
  status_live_remove();
}

// ---- the steps ----------------------------------------------------------------
// Each step either lets the apply go on (none) or ends it with the apply's
// result, finish() having run.
using step_outcome = std::optional<int>;
constexpr step_outcome kGoOn = std::nullopt;

// A cold start finds dnsmasq pointed at a dead listener.
step_outcome recover_stale_dns(apply_run &run) {
  run.plan.singbox_wanted_not_running = !run.stopped && !run.running_at_entry;
  run.plan.keep_temporary_bootstrap = true;
  if (run.plan.singbox_wanted_not_running && dns_dnsmasq_points_to_dead_listener() == 1) {
    logger_log(LOG_LEVEL_WARN, kModule, "Startup stale DNS detected before readiness check — restoring baseline DNS first");
    const int r = dns_recover_stale_dnsmasq("Config apply stale DNS recovery");
    if (r == -1 || r == -2)
      logger_log(LOG_LEVEL_ERR, kModule, "Config apply stale DNS recovery failed");
    else if (r == -3)
      logger_log(LOG_LEVEL_ERR, kModule, "Config apply stale DNS recovery restored baseline DNS, but dnsmasq restart failed");
  }
  return kGoOn;
}

step_outcome pass_readiness_gate(apply_run &run) {
  if (config_startup_readiness_gate(run.config, &run.plan, &run.post_cutover_validation) != 0) return finish(run, -1);
  runtime_state_clear_marker(RUNTIME_MARKER_NO_INTERNET);
  return kGoOn;
}

// No sections at all: the baseline, unless auto-configuration brings some.
step_outcome tear_down_empty_configuration(apply_run &run) {
  if (!run.config->sections.empty()) return kGoOn;
  if (auto_config_enabled()) {
    logger_log(LOG_LEVEL_INFO, kModule, "No sections yet, but auto-config enabled - continuing startup");
    return kGoOn;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "No enabled sections configured - tearing down to baseline");
  runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
  runtime_state_clear_marker(RUNTIME_MARKER_STARTUP_DEFERRED);
  if (config_teardown_to_baseline() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Baseline teardown for empty config completed with warnings");
    return finish(run, -1);
  }
  bootstrap_rebuild_unblock();
  return finish(run, 0);
}

// The bootstrap runtime this apply will promote.
step_outcome prepare_bootstrap(apply_run &run) {
  const int bootstrap = bootstrap_runtime_prepare(run.config, *run.build, false);
  if (bootstrap == -2 && run.plan.singbox_wanted_not_running) {
    config_startup_readiness_defer(&run.plan, "Via Section bootstrap");
    logger_log(LOG_LEVEL_WARN, kModule, "Via Section bootstrap is temporarily unavailable; cold start deferred");
    return finish(run, -1);
  }
  if (bootstrap != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare bootstrap runtime");
    return finish(run, -1);
  }
  return kGoOn;
}

// Skipped when nothing list-affecting changed since the last apply.
step_outcome refresh_lists(apply_run &run) {
  const uint64_t inputs = lists_input_fingerprint(run.config, *run.build);
  const uint64_t applied_inputs = config_applied_lists_fingerprint();
  if (applied_inputs != 0 && applied_inputs == inputs) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Lists pre-apply refresh skipped: list-affecting inputs unchanged");
  } else {
    const int downloaded = config_lists_download_noted(run.config, *run.build, false);
    if (downloaded == HTTP_FALLBACK_BOOTSTRAP_ABORT) {
      logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap transport failed during lists download, aborting rebuild");
      return finish(run, -1);
    }
    if (downloaded > 0 && run.plan.singbox_wanted_not_running) run.plan.startup_deferred = true;
  }
  if (shutdown_requested()) return abort_for_shutdown(run);
  return kGoOn;
}

step_outcome apply_list_exclusions(apply_run &run) {
  config_lists_apply_global_excludes(run.config, *run.build);
  sections_force_disable_fakeip_for_geoip(run.config, *run.build);
  config_disable_sections_with_unresolved_exclusions(run.config, *run.build);
  return kGoOn;
}

step_outcome create_stage(apply_run &run) {
  if (reload_stage_create(run.stage) != 0) {
    config_startup_deferred_rearm(&run.plan);
    return finish(run, -1);
  }
  helper_plan_point_at_stage(run.plan, run.stage);
  return kGoOn;
}

// The helpers' configurations into the stage, then the sections' TPROXY ports.
step_outcome prepare_helpers(apply_run &run) {
  const config_record *config = run.config;
  const int prepared = config_prepare_xray(config, *run.build, &run.plan);
  if (prepared == CONFIG_PROXIES_BOOTSTRAP_FAILED) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap transport failed during staged proxy parsing, aborting rebuild");
    return fail(run, "bootstrap_transport_failed_during_proxy_parse");
  }
  if (shutdown_requested()) return abort_for_shutdown(run);
  if (prepared != 0) return fail(run, "config_prepare_xray failed");
  if (run.plan.xray_needed) logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 3: xray prepared");
  config_prepare_trusttunnel(config, *run.build, &run.plan);
  openflux_assign_ports(config, *run.build, &run.plan);
  if (run.plan.trusttunnel_active) logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 4: trusttunnel prepared");
  config_prepare_naive(config, *run.build, &run.plan);
  if (run.plan.naive_active) logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 4.3: naive prepared");
  config_prepare_fptn(config, *run.build, &run.plan);
  if (run.plan.fptn_active) logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 4.4: FPTN prepared");

  logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 4.6: assign tproxy ports");
  config_assign_tproxy_ports(config, *run.build);
  return kGoOn;
}

// Every section disabled (a failed subscription, or UCI): the baseline,
// marked for a retry.
step_outcome tear_down_all_disabled(apply_run &run) {
  const int enabled = config_count_enabled_sections(run.config, *run.build);
  run.enabled_sections = run.stopped ? 0 : enabled;
  runtime_state_set_sections_runtime_enabled(run.enabled_sections);
  if (enabled != 0) return kGoOn;
  logger_log(LOG_LEVEL_ERR, kModule, "All sections disabled (subscription failed or UCI disabled), tearing down and waiting for retry");
  const int torn = run.stopped ? config_teardown_for_manual_stop(false) : config_teardown_to_baseline();
  config_record_applied_lists_state(run.config, *run.build);
  runtime_state_set_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY, "");
  config_startup_deferred_rearm(&run.plan);
  helper_plan_clear_stage_paths(run.plan);
  reload_stage_cleanup(run.stage);
  if (torn != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Baseline teardown for disabled sections completed with warnings");
    return finish(run, -1);
  }
  bootstrap_rebuild_unblock();
  return finish(run, 0);
}

// A sing-box its own init script started.
step_outcome stop_foreign_engine(apply_run &run) {
  if (!run.stopped &&
      stop_foreign_singbox("Config apply", static_cast<int>(run.config->foreign_singbox_stop_timeout)) != 0) {
    helper_plan_clear_stage_paths(run.plan);
    reload_stage_cleanup(run.stage);
    return finish(run, -1);
  }
  return kGoOn;
}

// The engine's configuration into the stage.
step_outcome generate_engine_config(apply_run &run) {
  runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
  const int generated = singbox_regenerate_config_to_dir(run.config, *run.build, run.stage.singbox_dir.c_str(),
                                                         run.stage.rulesets_dir.c_str(), run.stage.status.c_str());
  if (shutdown_requested()) return abort_for_shutdown(run);
  if (generated != 0) return fail(run, "singbox_regenerate_config_to_dir failed");
  return kGoOn;
}

step_outcome capture_live_dns_state(apply_run &run) {
  if (run.cold) {
    config_nftables_reset_inventories();
  } else if (capture_live_dnsmasq_set_snapshot("Config apply") != 0) {
    return fail(run, "capture_live_dnsmasq_set_snapshot failed");
  }
  run.dns_before = dns_artifacts_live_fingerprint();
  return kGoOn;
}

// A manually stopped runtime only gets its files.
step_outcome prepare_manual_stop_on_disk(apply_run &run) {
  if (!run.stopped) return kGoOn;
  bool torn_down = false, live_changed = false;
  const int r = materialize_manual_stop_stage_artifacts(run.stage, false, &torn_down, &live_changed,
                                                        manual_stop_reset_applied_state);
  if (r == 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to materialize prepared artifacts for manual-stop state");
    if (torn_down) bootstrap_runtime_discard_all();
    return fail(run, "materialize_manual_stop_stage_artifacts failed");
  }
  if (r == 2) {
    logger_log(LOG_LEVEL_ERR, kModule, "Manual-stop baseline teardown completed with warnings");
    config_rollback();
    return fail(run, "config_teardown_for_manual_stop(true) failed");
  }
  config_record_applied_lists_state(run.config, *run.build);
  config_publish_runtime_globals(run.config);
  status_publish_from_stage(run.stage);
  runtime_state_clear_marker(RUNTIME_MARKER_STARTUP_DEFERRED);
  helper_plan_clear_stage_paths(run.plan);
  reload_stage_cleanup(run.stage);
  bootstrap_rebuild_unblock();
  logger_log(LOG_LEVEL_DEBUG, kModule, "Configuration prepared on disk; runtime remains manually stopped");
  return finish(run, 0);
}

// The proxy and helper endpoints resolved once, before the cutover, so the
// batch and the later set refills use the same addresses.
step_outcome resolve_endpoints(apply_run &run) {
  if (config_nftables_prepare_endpoint_resolution_cache(run.config, *run.build) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare endpoint exclusion snapshot before cutover");
    return fail(run, "config_nftables_prepare_endpoint_resolution_cache failed");
  }
  return kGoOn;
}

// dnsmasq files and nft batch prepared before anything live changes.
step_outcome prepare_networking(apply_run &run) {
  if (config_apply_prepare_networking_prep(run.config, *run.build, run.cold, run.dns_before, run.prep) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare managed dnsmasq/nft artifacts before cutover");
    return fail(run, "config_apply_prepare_networking_prep failed");
  }
  return kGoOn;
}

// The cutover begins here, never for a daemon that stops.
step_outcome stop_runtime_chain(apply_run &run) {
  if (shutdown_requested()) return abort_for_shutdown(run);
  logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 5: stop runtime chain");
  if (config_stop_runtime_chain_for_cutover("Config apply", run.cold, &run.dnsmasq_stopped_by_cutover,
                                            &run.guard_armed, &run.chain_touched) != 0) {
    if (run.chain_touched) teardown_after_failure(run);
    return fail(run, "config_stop_runtime_chain_for_cutover failed");
  }
  return kGoOn;
}

step_outcome materialize_engine_files(apply_run &run) {
  if (run.dnsmasq_stopped_by_cutover) config_nftables_reset_inventories();
  bool restore_failed = false;
  if (materialize_singbox_stage_artifacts(run.stage, &restore_failed) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to materialize staged sing-box artifacts after cutover stop");
    teardown_after_failure(run);
    return fail(run, "materialize_singbox_stage_artifacts failed");
  }
  return kGoOn;
}

step_outcome cut_over_networking(apply_run &run) {
  if (setup_networking(run) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Networking setup failed after runtime-chain stop - rolling back to baseline");
    if (run.chain_touched) teardown_after_failure(run);
    return fail(run, "config_setup_networking_ex failed");
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply: returned from config_setup_networking_ex()");
  bootstrap_runtime_detach_prepared_carrier();
  test_refused_allocation();
  return kGoOn;
}

step_outcome start_engine(apply_run &run) {
  const config_record *config = run.config;
  logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 7: start sing-box");
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Config apply: launching sing-box after networking cutover and before helper reconciliation");
  const int pid = launch_singbox(config);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply: launch_singbox() returned, waiting for port readiness");
  if (pid < 1 || wait_for_process_and_port(pid, static_cast<int>(config->tproxy_port),
                                           static_cast<int>(config->singbox_startup_timeout)) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box failed to start within timeout");
    teardown_after_failure(run);
    return fail(run, "wait_for_process_and_port(startup) failed");
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Config apply: sing-box reported ready after cutover");
  return kGoOn;
}

step_outcome reconcile_helpers(apply_run &run) {
  logger_log(LOG_LEVEL_DEBUG, kModule, "STEP 7.5: reconcile helper runtime");
  if (config_reconcile_helpers(run.config, *run.build, &run.plan) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Helper reconcile failed after sing-box activation - rolling back to baseline");
    teardown_after_failure(run);
    return fail(run, "config_reconcile_helpers failed");
  }
  return kGoOn;
}

// The runtime is live from here on; a failure to remember its DNS part only
// costs the recovery a comparison, so the apply still completes and
// publishes what is running.
step_outcome record_dns_runtime(apply_run &) {
  if (dns_recovery_record_applied_runtime() != 1)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to record the applied DNS runtime; DNS recovery will re-read it");
  return kGoOn;
}

step_outcome validate_dns_after_cutover(apply_run &run) {
  if (run.post_cutover_validation && post_cutover_dns_probe() < 0) {
    config_teardown_to_baseline();
    return fail(run, "post_cutover_dns_probe interrupted");
  }
  return kGoOn;
}

// The prepared bootstrap runtime becomes the active one and everything the
// apply brought up is recorded as applied.
int complete(apply_run &run) {
  const config_record *config = run.config;
  bootstrap_runtime_promote();
  config_confirm_whitelist_subscription_cache(config);
  bootstrap_jobs_stop_all();
  config_publish_runtime_globals(config);
  config_record_applied_lists_state(config, *run.build);
  runtime_state_clear_marker(RUNTIME_MARKER_STARTUP_DEFERRED);
  reload_stage_publish_status(run.stage);
  helper_plan_clear_stage_paths(run.plan);
  reload_stage_cleanup(run.stage);
  bootstrap_rebuild_unblock();
  logger_log(LOG_LEVEL_INFO, kModule, "Configuration applied successfully");
  run.applied = true;
  const int result = finish(run, 0);
  config_reload_gc_subscription_cache(config, *run.build, "Config apply");
  return result;
}

// The apply up to its completion, in order.
constexpr step_outcome (*kSteps[])(apply_run &) = {
    recover_stale_dns,
    pass_readiness_gate,
    tear_down_empty_configuration,
    prepare_bootstrap,
    refresh_lists,
    apply_list_exclusions,
    create_stage,
    prepare_helpers,
    tear_down_all_disabled,
    stop_foreign_engine,
    generate_engine_config,
    capture_live_dns_state,
    prepare_manual_stop_on_disk,
    resolve_endpoints,
    prepare_networking,
    stop_runtime_chain,
    materialize_engine_files,
    cut_over_networking,
    start_engine,
    reconcile_helpers,
    record_dns_runtime,
    validate_dns_after_cutover,
};

}  // namespace

int config_apply(const config_record *config, apply_build &build, bool clean_rebuild) {
  apply_run run;
  run.cold = clean_rebuild;
  run.name = clean_rebuild ? "config_apply[cold_start]" : "config_apply";
  logger_trace_enter(kModule, run.name);
  // Whatever proxies this apply builds, a later subscription reload must not
  // take them for the ones it last applied.
  config_set_applied_subscriptions_fingerprint(0);
  run.running_at_entry = singbox_is_running() == 1;
  endpoint_snapshot_discard_pending();
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return finish(run, -1);
  }
  run.config = config;
  run.build = &build;
  run.stopped = marker_set(RUNTIME_MARKER_SINGBOX_STOPPED);
  for (const auto step : kSteps)
    if (const step_outcome end = step(run)) return *end;
  return complete(run);
}
