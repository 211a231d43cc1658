// Teardowns (see config_teardown.h). They never stop half-way: every step
// runs and the result only summarises.
#include "apply/config_teardown.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "apply/change_fingerprints.h"
#include "apply/config_apply_lock.h"
#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_runtime.h"
#include "apply/helper_launch.h"
#include "apply/reload_stage.h"
#include "apply/singbox_process.h"
#include "core/cron_manager.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "core/process_identity.h"
#include "core/runtime_state.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_backup.h"
#include "dns/dnsmasq_control.h"
#include "dns/dnsmasq_files.h"
#include "dns/dnsmasq_stage.h"
#include "firewall/dnsmasq_nftset_files.h"
#include "firewall/nft_manager.h"
#include "firewall/nft_setup.h"
#include "firewall/policy_routing.h"
#include "lists/list_registries.h"
#include "lists/ruleset_files.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr const char *kFw4Include = "/usr/share/nftables.d/ruleset-post/30-kestrelix.nft";

// Helper process names the verification looks for.
constexpr const char *kHelperProcesses[] = {"xray", "trusttunnel_client", "universal-bypass-tool", "naive",
                                            "fptn-client-cli"};

void stop_engines() {
  config_stop_bootstrap_runtime();
  if (singbox_is_running() != 0) singbox_stop(singbox_kill_timeout_ms());
  dns_recovery_forget_applied_runtime();
}

struct network_result {
  int nft = 0;
  int routing = 0;
};

network_result teardown_network() {
  network_result r;
  r.nft = nft_teardown_tproxy_routing();
  r.routing = routing_teardown_policy(0, ROUTING_TABLE_ID);
  return r;
}

// The restore's result as the error lines of the teardown `label`; true when
// DNS counts as restored (0 to 2).
bool log_dns_restore(int restored, const char *label) {
  if (restored == -1 || restored == -2)
    logger_log(LOG_LEVEL_ERR, kModule, "%s: DNS baseline restore failed", label);
  else if (restored == -3)
    logger_log(LOG_LEVEL_ERR, kModule, "%s: DNS restore completed, but dnsmasq restart failed", label);
  return restored >= 0 && restored <= 2;
}

bool routing_clean() {
  if (nl_rule_exists(AF_INET, 0, ROUTING_TABLE_ID, 0, false) != 0) return false;
  if (nl_table_has_routes(ROUTING_TABLE_ID) != 0) return false;
  if (nl_rule_exists(AF_INET6, 0, ROUTING_TABLE_ID, 0, false) != 0) return false;
  return nl_route6_count_table100() == 0;
}

bool processes_clean() {
  if (singbox_is_running() != 0) return false;
  std::vector<pid_t> pids;
  const std::string dir = env_path(SINGBOX_CONFIG_DIR);
  if (process_find_pids(SINGBOX_PROCESS_NAME, dir.c_str(), "run", &pids) != 0 || !pids.empty()) return false;
  for (const char *name : kHelperProcesses)
    if (process_is_running(name) > 0) return false;
  return true;
}

}  // namespace

void config_forget_applied_runtime_state() {
  config_nftables_reset_inventories();
  runtime_state_set_sections_runtime_enabled(0);
  config_forget_applied_fingerprints();
}

void config_reset_list_statistics() {
  lists_loader_reset_section_stats();
  lists_download_reset_section_stats();
}

void config_stop_bootstrap_runtime() {
  bootstrap_jobs_stop_all();
  bootstrap_runtime_discard_all();
  const int state = http_transport_get_state();
  if (state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK)
    http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
}

int config_remove_wildcard_rulesets() {
  const std::string dir = env_path("/tmp/kestrelix/rulesets");
  return dir_remove_files(dir.c_str(), nullptr, [](const char *name) { return lists_is_wildcard_ruleset_file(name); },
                          nullptr);
}

int config_remove_pc_flush_cron_jobs(const char *label) {
  const cron_set_result r = cron_set_pc_flush_jobs({});
  if (r == CRON_SET_RESTORE_FAILED)
    logger_log(LOG_LEVEL_ERR, "cron_manager", "Failed to restore original crontab after marker removal failure");
  if (r >= 0) return 1;
  logger_log(LOG_LEVEL_ERR, kModule, "%s: failed to remove PC conntrack flush cron jobs", label);
  return 0;
}

int fw4_tproxy_remnants_absent() {
  if (file_exists(env_path(kFw4Include).c_str())) return 0;
  // The whole ruleset, uncut (a long one must never read as clean) but
  // without what other software's sets hold: the hook is a chain and a rule.
  std::string ruleset;
  if (nft_list_ruleset_terse(ruleset) != 0) return 0;
  if (ruleset.find("table inet fw4") == std::string::npos) return 1;
  return ruleset.find("kestrelix-tproxy") == std::string::npos ? 1 : 0;
}

config_rollback_status config_rollback() {
  config_apply_guard lock;
  config_rollback_status st;
  http_transport_set_state(HTTP_TRANSPORT_UNAVAILABLE);
  config_forget_applied_runtime_state();
  status_live_remove();
  // The managed files and wildcard rule sets first, so the count the cleanup
  // logs is of them; then kestrelix.conf and leftover temporaries.
  disable_fakeip_cleanup_files();
  dnsmasq_files_remove_own();

  const int restored = dns_auto_restore_with_retry("Rollback");
  if (restored == -1 || restored == -2)
    logger_log(LOG_LEVEL_ERR, kModule, "Rollback: DNS baseline restore failed");
  else if (restored == -3)
    logger_log(LOG_LEVEL_ERR, kModule, "Rollback: DNS restore completed, but dnsmasq restart failed");

  const network_result net = teardown_network();
  stop_engines();
  helpers_stop_all();
  const int cron_ok = config_remove_pc_flush_cron_jobs("Rollback");

  st.dns_ok = restored >= 0 && restored <= 2;
  st.nft_ok = net.nft == 0 && nft_table_exists("kestrelix") == 0 && fw4_tproxy_remnants_absent() == 1;
  st.routing_ok = net.routing == 0 && routing_clean();
  st.processes_ok = cron_ok == 1 && processes_clean();
  st.ok = st.dns_ok && st.nft_ok && st.routing_ok && st.processes_ok;
  if (st.ok) {
    logger_log(LOG_LEVEL_INFO, kModule, "Rollback completed successfully");
  } else {
    std::string failed;
    auto add = [&failed](bool ok, const char *name) {
      if (ok) return;
      if (!failed.empty()) failed += ",";
      failed += name;
    };
    add(st.dns_ok, "dns");
    add(st.nft_ok, "nft");
    add(st.routing_ok, "routing");
    add(st.processes_ok, "processes");
    logger_log(LOG_LEVEL_ERR, kModule, "Rollback completed with partial failures: %s",
               failed.empty() ? "unknown" : failed.c_str());
  }
  return st;
}

int config_teardown_to_baseline() {
  config_forget_applied_runtime_state();
  status_live_remove();
  config_reset_list_statistics();
  runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
  runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_INCIDENT);
  logger_log(LOG_LEVEL_ERR, kModule, "Baseline teardown: stopping runtime and restoring default routing and DNS");
  dnsmasq_files_remove_own();
  dns_restart_dnsmasq();
  const network_result net = teardown_network();
  stop_engines();
  helpers_stop_all();
  const int cron_ok = config_remove_pc_flush_cron_jobs("Empty config teardown");
  const int restored = dns_auto_restore_with_retry("Empty config teardown");
  const int result = (net.nft == 0 && net.routing == 0 && cron_ok == 1) ? 0 : -1;
  const bool dns_ok = log_dns_restore(restored, "Empty config teardown");
  if (result == 0 && dns_ok)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Baseline teardown completed");
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Baseline teardown completed with warnings");
  return result;
}

int config_teardown_for_manual_stop(bool keep) {
  config_forget_applied_runtime_state();
  config_reset_list_statistics();
  if (!keep) status_live_remove();
  logger_log(LOG_LEVEL_INFO, kModule, "Manual-stop baseline teardown: keeping runtime stopped");
  // The managed dnsmasq files go in both cases, through the removal that
  // names and counts one that stays (dnsmasq would load it again on the
  // restart below); then kestrelix.conf, leftover temporaries and whatever
  // that removal stopped before. Without `keep` the engine's wildcard rule
  // sets go too.
  bool files_ok = dns_artifacts_remove_live() >= 0;
  dnsmasq_files_remove_own();
  if (!keep && config_remove_wildcard_rulesets() != 0) files_ok = false;
  dns_restart_dnsmasq();
  const network_result net = teardown_network();
  stop_engines();
  // A later start rebuilds the helper files anyway, so the helpers go the
  // same way in both cases.
  helpers_stop_all();
  const int cron_ok = config_remove_pc_flush_cron_jobs("Manual stop teardown");
  const int restored = dns_auto_restore_with_retry("Manual stop teardown");
  int result = 0;
  if (cron_ok != 1 || net.nft != 0 || !files_ok || net.routing != 0) result = -1;
  const bool dns_ok = log_dns_restore(restored, "Manual stop teardown");
  if (result == 0 && dns_ok)
    logger_log(LOG_LEVEL_INFO, kModule, "Manual-stop baseline teardown completed");
  else
    logger_log(LOG_LEVEL_WARN, kModule, "Manual-stop baseline teardown completed with warnings");
  return result;
}
