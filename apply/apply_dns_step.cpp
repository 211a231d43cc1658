// The DNS step (see apply_dns_step.h).
#include "apply/apply_dns_step.h"

#include <string>
#include <vector>

#include "core/logger.h"
#include "core/uci_access.h"
#include "dns/dns_backup.h"
#include "dns/dns_direct_mode.h"
#include "dns/dns_failsafe.h"
#include "dns/dnsmasq_control.h"
#include "dns/dnsmasq_takeover.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_sets.h"
#include "firewall/nft_setup.h"
#include "lists/list_names.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr const char *kNftModule = "config_nftables";

int start_or_restart(bool stopped, const dns_step_messages &m) {
  logger_log(LOG_LEVEL_DEBUG, kModule, m.restart_after_restore, stopped ? m.gerund_start : m.gerund_restart);
  const int rc = stopped ? dns_start_dnsmasq() : dns_restart_dnsmasq();
  if (rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, m.restart_after_restore_failed, stopped ? m.verb_start : m.verb_restart);
    return -1;
  }
  return 0;
}

// Asked for the set alone: a listing would fetch every element it holds.
bool set_exists(const std::string &name) { return nft_set_exists(NFT_TABLE, name.c_str()) == 1; }

}  // namespace

const dns_step_messages DNS_STEP_APPLY_MESSAGES = {
    "Configuring dns-failsafe-proxy...",
    "Configuring dnsmasq forward...",
    "DNS configuration failed, rolling back",
    "DNS configuration completed successfully",
    "Skipping extra dnsmasq restart: restore path already restarted it",
    "DNS baseline restore failed, rolling back",
    "%s dnsmasq after restore cleanup",
    "dnsmasq %s after restore cleanup failed, rolling back",
    "Starting",
    "Restarting",
    "start",
    "restart",
};

const dns_step_messages DNS_STEP_ENGINE_RELOAD_MESSAGES = {
    "Configuring dns-failsafe-proxy (engine reload)...",
    "Configuring dnsmasq forward (engine reload)...",
    "DNS configuration failed during engine reload",
    "",
    "Engine reload: skipping extra dnsmasq restart after restore",
    "Engine reload: DNS baseline restore failed",
    "Engine reload: %s dnsmasq after restore cleanup",
    "Engine reload: dnsmasq %s after restore cleanup failed",
    "starting",
    "restarting",
    "start",
    "restart",
};

int config_apply_configure_dns(const config_record *config, bool force_restart, bool dnsmasq_stopped,
                               bool *restarted, const dns_step_messages &m) {
  bool dummy = false;
  if (!restarted) restarted = &dummy;
  *restarted = false;
  if (!config) return -1;
  if (config->use_kestrelix_dns_directly) {
    if (kx_uci_get_bool("kestrelix", "engine", "use_kestrelix_dns_directly", 0) == 1 && dns_set_direct_mode(true) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Direct DNS mode: failed to disable external DNS services before DNS transition");
      return -1;
    }
  } else if (dns_set_direct_mode(false) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Normal DNS mode: failed to restore external DNS services before DNS transition");
    return -1;
  }

  if (config->dont_touch_dhcp) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Restoring DNS configuration (dont_touch_dhcp=1)");
    const int r = dns_auto_restore(dnsmasq_stopped);
    if (r == 1) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "%s", m.restore_restarted);
      *restarted = true;
      return 0;
    }
    if (start_or_restart(dnsmasq_stopped, m) != 0) return -1;
    dns_clear_completed_backups();
    *restarted = true;
    // A failed restore leaves DNS on the fallback baseline: the step fails
    // whichever way it failed.
    if (r == -1 || r == -2) {
      logger_log(LOG_LEVEL_ERR, kModule, "%s", m.restore_failed);
      return -1;
    }
    return 0;
  }

  logger_log(LOG_LEVEL_DEBUG, kModule, "%s", dns_failsafe_running() ? m.progress_failsafe : m.progress_forward);
  dns_auto_backup();
  if (dns_auto_configure(force_restart, dnsmasq_stopped, restarted) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s", m.failure);
    return -1;
  }
  if (m.success && *m.success) logger_log(LOG_LEVEL_INFO, kModule, "%s", m.success);
  return 0;
}

int capture_live_dnsmasq_set_snapshot(const char *label) {
  std::vector<std::string> names;
  config_nftables_set_dnsmasq_snapshot({});
  if (dnsmasq_scan_live_nftsets(names) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to capture pre-cleanup dnsmasq nft set snapshot", label);
    return -1;
  }
  if (!names.empty())
    logger_log(LOG_LEVEL_DEBUG, kNftModule, "Captured pre-cleanup dnsmasq nft set snapshot (%zu set refs)",
               names.size());
  config_nftables_set_dnsmasq_snapshot(std::move(names));
  return 0;
}

int config_finalize_deferred_dnsmasq_set_cleanup(const char *label, bool dnsmasq_restarted) {
  const std::vector<nft_deferred_set_action> actions = config_nftables_deferred_actions();
  if (actions.empty()) return 0;
  if (!dnsmasq_restarted) {
    // A set goes only once the dnsmasq that fed it is gone.
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "%s: skipping deferred dnsmasq nft set cleanup (dnsmasq was not restarted in this path)", label);
    config_nftables_finish_deferred_cleanup({});
    return 0;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: cleaning up deferred dnsmasq orphan nft sets", label);
  const int table = nft_table_exists("kestrelix");
  if (table < 0) {
    logger_log(LOG_LEVEL_ERR, kNftModule, "Deferred dnsmasq nft set cleanup: failed to query live table");
    return 0;
  }
  if (table == 0) {
    config_nftables_finish_deferred_cleanup({});
    return 0;
  }
  std::vector<nft_deferred_set_action> kept;
  int removed = 0, flushed = 0;
  for (const nft_deferred_set_action &action : actions) {
    if (action.set.empty() || !set_exists(action.set)) continue;
    const int rc = action.flush ? nft_flush_set(action.set.c_str()) : nft_delete_set(action.set.c_str());
    if (rc == 0) {
      (action.flush ? flushed : removed)++;
      continue;
    }
    bool already = false;
    for (const auto &k : kept) already = already || k.set == action.set;
    if (!already) kept.push_back(action);
    logger_log(LOG_LEVEL_ERR, kNftModule, "Deferred dnsmasq nft set cleanup failed for %s (%s)", action.set.c_str(),
               action.flush ? "flush" : "delete");
  }
  if (removed) logger_log(LOG_LEVEL_DEBUG, kNftModule, "Deferred dnsmasq nft set cleanup removed %d orphan set(s)", removed);
  if (flushed) logger_log(LOG_LEVEL_DEBUG, kNftModule, "Deferred dnsmasq nft set cleanup flushed %d orphan set(s)", flushed);
  const int left = static_cast<int>(kept.size());
  config_nftables_finish_deferred_cleanup(std::move(kept));
  if (left > 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: deferred dnsmasq nft set cleanup left %d orphan set(s); forcing recovery",
               label, left);
    return -1;
  }
  return 0;
}
