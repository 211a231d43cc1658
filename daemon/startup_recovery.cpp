// Start-up repairs (see startup_recovery.h).
#include "daemon/startup_recovery.h"

#include <string>

#include "apply/config_reload.h"
#include "apply/singbox_process.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "daemon/daemon_clock.h"
#include "daemon/startup_probe.h"
#include "dns/dns_failsafe.h"
#include "dns/dnsmasq_takeover.h"
#include "health/badiface_state.h"

namespace {

constexpr const char *kModule = "daemon";

void log_recovery_result(int rc, const char *failed, const char *restart_failed) {
  if (rc == -1 || rc == -2)
    logger_log(LOG_LEVEL_ERR, kModule, "%s", failed);
  else if (rc == -3)
    logger_log(LOG_LEVEL_ERR, kModule, "%s", restart_failed);
}

void recover_dirty_dns() {
  log_recovery_result(dns_recover_stale_dnsmasq("Dirty DNS recovery"), "Dirty DNS recovery failed",
                      "Dirty DNS recovery restored baseline DNS, but dnsmasq restart failed");
}

}  // namespace

void startup_repair_interrupted_dns_return() {
  runtime_state_txn txn;
  if (!txn.ok()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Interrupted temporary DNS return state could not be recovered");
    return;
  }
  bool changed = false;
  for (const char *which : {"main", "bootstrap"}) {
    json_object *record = runtime_state_dns_return_object(which, false);
    const char *phase = json_get_string(record, "phase");
    if (!phase || std::string(phase) != "return_applying") continue;
    json_object_object_add(record, "phase", json_object_new_string("fallback_active"));
    json_object_object_add(record, "last_probe_at", json_object_new_int64(daemon_now()));
    json_object_object_add(record, "last_probe_result", json_object_new_string("return_interrupted"));
    changed = true;
  }
  if (changed && txn.save() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Interrupted temporary DNS return state could not be recovered");
}

void startup_recover_stale_dns() {
  // Only what the probes established counts; an answer that cannot tell repairs nothing.
  const bool backup = dns_dnsmasq_backup_exists() > 0 || dns_failsafe_backup_exists() > 0;
  if (!((backup && singbox_is_running() == 0) || dns_dnsmasq_points_to_dead_listener() > 0)) return;
  logger_log(LOG_LEVEL_WARN, kModule, "Stale DNS detected before first reload - restoring baseline DNS");
  log_recovery_result(dns_recover_stale_dnsmasq("Startup stale DNS recovery"), "Startup stale DNS recovery failed",
                      "Startup stale DNS recovery restored baseline DNS, but dnsmasq restart failed");
  if (dns_wait_dnsmasq_port() != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq not ready after restore - continuing anyway");
}

void startup_clear_previous_run_state() {
  runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED);
  runtime_state_clear_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED);
  runtime_state_clear_marker(RUNTIME_MARKER_BADIFACE_RECOVERY_FAILED);
  badiface_state_reset_incidents();
  runtime_state_set_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false);
  runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false);
  runtime_state_clear_marker(RUNTIME_MARKER_HEALTH_SUSPENDED);
  runtime_state_clear_marker(RUNTIME_MARKER_HEALTH_ROLLBACK_DONE);
}

void startup_wait_for_dnsmasq() {
  if (tcp_port_listening(nullptr, 53)) return;
  logger_log(LOG_LEVEL_INFO, kModule, "Waiting for dnsmasq port 53...");
  if (dns_wait_dnsmasq_port() == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "dnsmasq ready");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq not ready after 6s, continuing anyway");
}

void startup_teardown_dirty_state(const startup_probe_record &p) {
  const bool wait_needed = p.nft_table == 1 || p.singbox == 1 || p.xray || p.trusttunnel || p.dns_dirty == 1;
  if (p.anything_alive() && p.nft_table == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Dirty state: processes alive, nft missing. Cleaning up.");
    config_stop();
  } else if (p.nft_table == 1 && p.singbox == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Dirty state: sing-box dead, nft stale. Cleaning up.");
    config_stop();
    startup_wait_for_dnsmasq();
    return;
  } else if (p.dns_backup == 1 && p.singbox == 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Dirty DNS: backup exists but sing-box not running. Restoring DNS.");
    recover_dirty_dns();
  } else if (p.dns_dead_listener == 1) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "Dirty DNS: dnsmasq points to dead Kestrelix listener without usable backup. Restoring DNS fallback "
               "baseline.");
    recover_dirty_dns();
  }
  if (wait_needed) startup_wait_for_dnsmasq();
}
