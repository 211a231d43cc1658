// Reload variants and the stop (see config_reload.h).
#include "apply/config_reload.h"

#include <fcntl.h>
#include <unistd.h>


#include "apply/bootstrap_runtime.h"
#include "apply/change_fingerprints.h"
#include "apply/config_apply.h"
#include "apply/config_apply_lock.h"
#include "apply/config_teardown.h"
#include "apply/engine_reload.h"
#include "apply/helper_launch.h"
#include "apply/reload_stage.h"
#include "apply/singbox_process.h"
#include "config/config_loader.h"
#include "config/runtime_snapshot.h"
#include "config/section_utils.h"
#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/http_fallback.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_backup.h"
#include "dns/dnsmasq_control.h"
#include "dns/dnsmasq_files.h"
#include "engine/config_check_cache.h"
#include "firewall/nft_setup.h"
#include "firewall/policy_routing.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr const char *kBannerLine = "========================================================================";

// engine.tproxy_mark as stored now (any base); 0x10000 when missing or not
// above 0.
uint32_t live_tproxy_mark() {
  std::string text;
  if (kx_uci_get("kestrelix", "engine", "tproxy_mark", text) != 0 || text.empty()) return 0x10000;
  char *end = nullptr;
  const unsigned long value = strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || value == 0 || value > 0xffffffffUL) return 0x10000;
  return static_cast<uint32_t>(value);
}

// The DNS share of the stop: the number of errors it counts.
int stop_restore_dns() {
  logger_log(LOG_LEVEL_DEBUG, kModule, "Restoring DNS configuration...");
  const int r = dns_auto_restore(false);
  if (r == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping extra dnsmasq restart: restore path already restarted it");
    logger_log(LOG_LEVEL_DEBUG, kModule, "DNS configuration restored");
    return 0;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Restarting dnsmasq after restore cleanup");
  if (dns_restart_dnsmasq() == 0) {
    dns_clear_completed_backups();
    switch (r) {
      case 0:
        logger_log(LOG_LEVEL_DEBUG, kModule, "No DNS backup found; cleanup restart handled dnsmasq state");
        return 0;
      case -3:
        logger_log(LOG_LEVEL_DEBUG, kModule, "DNS configuration restored after cleanup restart retry");
        return 0;
      case 2:
        logger_log(LOG_LEVEL_DEBUG, kModule, "DNS configuration restored");
        return 0;
      default:
        logger_log(LOG_LEVEL_ERR, kModule, "DNS configuration restore failed");
        return 1;
    }
  }
  // dnsmasq did not come back: DNS is broken whatever the restore did.
  logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq restart after restore cleanup failed");
  switch (r) {
    case 0:
      logger_log(LOG_LEVEL_ERR, kModule, "No DNS backup found, and cleanup dnsmasq restart failed");
      break;
    case -3:
      logger_log(LOG_LEVEL_ERR, kModule, "DNS restore completed, but dnsmasq restart failed");
      break;
    case 2:
      logger_log(LOG_LEVEL_DEBUG, kModule, "DNS configuration restored");
      break;
    default:
      logger_log(LOG_LEVEL_ERR, kModule, "DNS configuration restore failed");
      break;
  }
  return 1;
}

}  // namespace

int config_reload(bool clean_rebuild) {
  const char *name = clean_rebuild ? "config_reload[cold_start]" : "config_reload";
  logger_trace_enter(kModule, name);
  if (daemon_shutdown_requested.load()) {
    logger_log(LOG_LEVEL_INFO, kModule, "Shutdown requested, aborting reload");
    return -1;
  }
  config_record_ptr config = config_load_from_uci();
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to load config");
    if (runtime_state_get_marker(RUNTIME_MARKER_CONFIG_INVALID) == 1 &&
        runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED) != 1) {
      logger_log(LOG_LEVEL_ERR, kModule, "Config invalid: tearing down sing-box+nft to surface error");
      config_apply_guard lock;
      if (config_teardown_to_baseline() != 0)
        logger_log(LOG_LEVEL_ERR, kModule, "Config invalid teardown completed with warnings");
    }
    return -1;
  }
  if (daemon_shutdown_requested.load()) return -1;
  apply_build_ptr build(new apply_build(*config));
  int result;
  {
    config_apply_guard lock;
    config_check_cache_batch_begin();
    result = config_apply(config.get(), *build, clean_rebuild);
    config_check_cache_batch_end(result == 0);
    // The finished configuration and what the apply built for it become the
    // runtime view the workers read.
    if (result == 0) runtime_snapshot_publish(std::move(config), std::move(build));
  }
  // The apply's working memory (documents, batches, element lists) is handed
  // back by the caller once its thread has ended: only then is the rest of
  // the run's memory free too.
  return logger_trace_exit(kModule, name, result);
}

lists_update_result config_reload_lists() {
  config_apply_guard lock;
  config_check_cache_batch_begin();
  lists_update_result r = config_reload_lists_locked(false);
  config_check_cache_batch_end(r.result >= 0);
  return r;
}

lists_update_result config_reload_lists_locked(bool force) {
  lists_update_result out;
  config_record_ptr config = config_load_from_uci();
  if (!config) return out;
  apply_build build(*config);  // what the download and the apply produce
  const uint64_t applied_artifacts = config_applied_lists_artifacts();
  const uint64_t applied_inputs = config_applied_lists_fingerprint();
  const int downloaded = config_lists_download_noted(config.get(), build, force);
  if (downloaded == HTTP_FALLBACK_BOOTSTRAP_ABORT) {
    logger_log(LOG_LEVEL_ERR, kModule, "Lists update: bootstrap transport failed, keeping current runtime unchanged");
    return out;
  }
  const int errors = downloaded > 0 ? downloaded : 0;
  out.download_errors = errors;
  out.had_download_errors = errors > 0;
  const uint64_t artifacts_after = lists_artifacts_fingerprint();
  const uint64_t inputs = lists_input_fingerprint(config.get(), build);
  const std::string old_label = config_applied_lists_label();
  const std::string new_label = lists_runtime_state_label(config.get(), build);
  const bool inputs_same = applied_inputs != 0 && applied_inputs == inputs;
  const bool artifacts_same = applied_artifacts != 0 && applied_artifacts == artifacts_after;
  if (inputs_same && artifacts_same) {
    if (errors == 0) {
      logger_log(LOG_LEVEL_WARN, kModule, "Lists update: artifacts and runtime state unchanged, skipping apply");
      bootstrap_rebuild_unblock();
      out.result = 0;
    } else {
      logger_log(LOG_LEVEL_WARN, kModule, "Lists update: %d list download error(s), artifacts and runtime unchanged",
                 errors);
      out.result = 1;
    }
    return out;
  }
  const char *from = old_label.empty() ? "baseline" : old_label.c_str();
  const char *to = new_label.empty() ? "unknown" : new_label.c_str();
  if (!artifacts_same && !inputs_same)
    logger_log(LOG_LEVEL_WARN, kModule, "Lists update: artifacts changed and runtime state changed (%s -> %s), applying",
               from, to);
  else if (!inputs_same)
    logger_log(LOG_LEVEL_WARN, kModule, "Lists update: runtime state changed (%s -> %s), applying", from, to);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Lists update: artifacts changed, applying");
  if (config_reload_engine_apply_loaded_config(config.get(), build, true, true) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Lists update: engine apply failed");
    return out;
  }
  out.applied = true;
  if (errors == 0) {
    bootstrap_rebuild_unblock();
    out.result = 0;
  } else {
    logger_log(LOG_LEVEL_WARN, kModule, "Lists update applied with %d list download error(s)", errors);
    out.result = 1;
  }
  return out;
}

int config_stop() {
  logger_trace_enter(kModule, "config_stop");
  config_apply_guard lock;
  int errors = 0;
  http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
  config_forget_applied_runtime_state();
  config_reset_list_statistics();

  logger_log(LOG_LEVEL_INFO, kModule, "%s", kBannerLine);
  logger_log(LOG_LEVEL_INFO, kModule, "         STOPPING KESTRELIX AND CLEANING UP");
  logger_log(LOG_LEVEL_INFO, kModule, "%s", kBannerLine);

  logger_log(LOG_LEVEL_DEBUG, kModule, "Cleaning up dnsmasq configs...");
  dnsmasq_files_remove_own();
  errors += stop_restore_dns();

  logger_log(LOG_LEVEL_DEBUG, kModule, "Removing nftables rules...");
  if (nft_teardown_tproxy_routing() == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "nftables rules removed");
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove nftables rules");
    ++errors;
  }

  logger_log(LOG_LEVEL_INFO, kModule, "Stopping sing-box...");
  if (singbox_is_running() == 1) {
    if (singbox_stop(singbox_kill_timeout_ms()) == 0) {
      logger_log(LOG_LEVEL_INFO, kModule, "sing-box stopped");
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to stop sing-box");
      ++errors;
    }
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "sing-box was not running");
  }
  dns_recovery_forget_applied_runtime();
  config_stop_bootstrap_runtime();
  helpers_stop_all();

  logger_log(LOG_LEVEL_DEBUG, kModule, "Removing policy routing...");
  const uint32_t fwmark = live_tproxy_mark();
  if (routing_teardown_policy(fwmark, ROUTING_TABLE_ID) == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Policy routing removed (fwmark=0x%x)", fwmark);
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove policy routing");
    ++errors;
  }

  // FakeIP routes of the main table; absent ones are no error.
  nl_route4_delete("198.18.0.0", 15, 254);
  nl_route6_delete("2001:2::", 48, 254);
  nl_route6_delete("fc00::", 18, 254);

  if (config_remove_pc_flush_cron_jobs("Stop teardown") != 1) ++errors;
  unlink(status_live_path().c_str());
  runtime_state_clear_marker(RUNTIME_MARKER_CONFIG_INVALID);

  if (errors == 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "%s", kBannerLine);
    logger_log(LOG_LEVEL_INFO, kModule, "         KESTRELIX STOPPED SUCCESSFULLY");
    logger_log(LOG_LEVEL_INFO, kModule, "%s", kBannerLine);
  } else {
    logger_log(LOG_LEVEL_WARN, kModule, "%s", kBannerLine);
    logger_log(LOG_LEVEL_ERR, kModule, "         KESTRELIX STOPPED WITH %d ERRORS", errors);
    logger_log(LOG_LEVEL_WARN, kModule, "%s", kBannerLine);
  }
  return logger_trace_exit(kModule, "config_stop", errors == 0 ? 0 : -1);
}
