// Sole-manager reconciles at start-up (see autostart_reconcile.h).
#include "daemon/autostart_reconcile.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "apply/singbox_process.h"
#include "core/bash_executor.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/uci_access.h"
#include "dns/dns_failsafe.h"
#include "dns/dnsmasq_takeover.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int kInitTimeout = 10;
constexpr int kPodkopStopTimeout = 30;
constexpr size_t kOutputMax = 4095;

struct init_scripts {
  const char *singbox_init = "/etc/init.d/sing-box";
  const char *xray_init = "/etc/init.d/xray";
  const char *podkop_init = "/etc/init.d/podkop";
  const char *dnsmasq_init = "/etc/init.d/dnsmasq";
};
const init_scripts kPaths;

struct command_result {
  int status = -1;
  std::string output;  // redacted; "unknown error" when the command said nothing
};

command_result run_captured(const std::string &command, int timeout) {
  command_result r;
  r.status = bash_executor_run_timeout(command, timeout, &r.output, kOutputMax);
  r.output = kx_redact_text(r.output);
  if (r.output.empty()) r.output = "unknown error";
  return r;
}

// Runs "<script> <action> 2>&1"; the script path is fixed, never user input.
command_result run_init(const char *script, const char *action) {
  return run_captured(std::string(script) + " " + action + " 2>&1", kInitTimeout);
}

// Runs a command whose output nobody reads; its exit status.
int run_quiet(const std::string &command, int timeout) {
  std::string discarded;
  return bash_executor_run_timeout(command, timeout, &discarded, 0);
}

bool executable(const char *path) { return access(path, X_OK) == 0; }

void singbox_stop() {
  command_result r = run_init(kPaths.singbox_init, "stop");
  if (r.status == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "sing-box stopped successfully before autostart disable");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to stop sing-box before disabling autostart: %s", r.output.c_str());
}

void singbox_disable() {
  command_result r = run_init(kPaths.singbox_init, "disable");
  if (r.status == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "sing-box autostart disabled successfully");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to disable sing-box autostart: %s", r.output.c_str());
}

void singbox_force_uci_off() {
  if (kx_uci_set("sing-box", "main", "enabled", "0") != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to set sing-box.main.enabled=0");
    return;
  }
  if (kx_uci_commit("sing-box") != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to commit sing-box.main.enabled=0");
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "sing-box.main.enabled forced to 0 successfully");
}

// Stop an init-managed instance (never the daemon's own), disable the script
// unless it already is, force the UCI flag off unless it already is.
void singbox_common_tail(int script_state, int uci_state, bool foreign_alive, int owned) {
  if (foreign_alive && owned == 0)
    singbox_stop();
  else if (foreign_alive && owned > 0)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Not stopping Kestrelix-managed sing-box pid=%d through the init script",
               owned);
  if (script_state != 0) singbox_disable();
  if (uci_state != 0) singbox_force_uci_off();
}

}  // namespace

void singbox_autostart_reconcile() {
  const int s = init_script_is_enabled(kPaths.singbox_init);
  if (s == -1 && !executable(kPaths.singbox_init)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box init script is unavailable, skipping autostart reconcile");
    return;
  }
  const int u = kx_uci_section_enabled("sing-box", "main");
  const bool f_alive = singbox_find_foreign_instance() > 0;
  const int p = singbox_recover_ownership();

  if (s == -1) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to read sing-box autostart state; attempting conservative reconciliation");
    logger_log(LOG_LEVEL_WARN, kModule, "sing-box autostart state is unknown; attempting to disable it");
    singbox_common_tail(s, u, f_alive, p);
    return;
  }
  if (s == 0 && u == 0 && (!f_alive || p > 0)) {
    if (p > 0)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Keeping Kestrelix-managed sing-box pid=%d during daemon startup", p);
    else
      logger_log(LOG_LEVEL_DEBUG, kModule, "sing-box service is already fully disabled");
    return;
  }
  if (s == 1 && f_alive && p > 0) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "sing-box autostart is enabled; disabling autostart without stopping Kestrelix-managed pid=%d", p);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Not stopping Kestrelix-managed sing-box pid=%d through the init script", p);
    singbox_disable();
    if (u != 0) singbox_force_uci_off();
    return;
  }
  if (s == 1) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "sing-box autostart is enabled; stopping any init-managed process and disabling autostart");
    singbox_common_tail(s, u, f_alive, p);
    return;
  }
  // s == 0 from here on.
  if (u == -1) {
    logger_log(LOG_LEVEL_WARN, kModule, "sing-box UCI service state is unknown; forcing sing-box.main.enabled=0");
    singbox_common_tail(s, u, f_alive, p);
    return;
  }
  if (u == 1) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "sing-box service remains enabled in UCI; forcing sing-box.main.enabled=0 so Kestrelix remains the sole "
               "lifecycle manager");
    singbox_common_tail(s, u, f_alive, p);
    return;
  }
  // u == 0 and a foreign instance runs without the daemon owning one.
  if (p < 0) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "sing-box is running with ambiguous main runtime ownership; init-script stop is suppressed");
    return;
  }
  logger_log(LOG_LEVEL_WARN, kModule,
             "sing-box process is already running even though autostart is disabled; stopping init-managed sing-box "
             "before Kestrelix starts its own runtime");
  singbox_common_tail(s, u, f_alive, p);
}

void xray_autostart_reconcile() {
  if (kx_uci_get_bool("kestrelix", "settings", "manage_xray", 1) != 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "settings.manage_xray=0, skipping xray autostart reconcile");
    return;
  }
  const int s = init_script_is_enabled(kPaths.xray_init);
  if (s == -1 && !executable(kPaths.xray_init)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "xray init script is unavailable, skipping autostart reconcile");
    return;
  }
  if (s == 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "xray autostart is already disabled");
    return;
  }
  if (s == -1)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to read xray autostart state; attempting conservative reconciliation");
  logger_log(LOG_LEVEL_WARN, kModule,
             "xray autostart is enabled; stopping it and disabling autostart because settings.manage_xray=1 and "
             "Kestrelix manages xray lifecycle");
  command_result stop = run_init(kPaths.xray_init, "stop");
  if (stop.status == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "xray stopped successfully before autostart disable");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to stop xray before disabling autostart: %s", stop.output.c_str());
  command_result disable = run_init(kPaths.xray_init, "disable");
  if (disable.status == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "xray autostart disabled successfully");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to disable xray autostart: %s", disable.output.c_str());
}

void podkop_conflict_cleanup(bool verbose) {
  if (!file_exists(kPaths.podkop_init)) return;
  logger_log(LOG_LEVEL_ERR, kModule,
             "podkop detected at /etc/init.d/podkop - conflicts with Kestrelix routing/nftables. Stopping and "
             "disabling it.");
  if (verbose) {
    printf("WARNING: podkop detected \xe2\x80\x94 conflicts with Kestrelix routing.\n");
    printf("  Stopping and disabling podkop automatically...\n");
  }
  int stop = run_quiet(std::string(kPaths.podkop_init) + " stop", kPodkopStopTimeout);
  int disable = run_quiet(std::string(kPaths.podkop_init) + " disable", kInitTimeout);
  if (stop == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "podkop stopped");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "podkop stop returned exit=%d (may already be inactive)", stop);
  if (disable == 0)
    logger_log(LOG_LEVEL_INFO, kModule, "podkop autostart disabled");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "podkop disable returned exit=%d", disable);
  if (verbose) {
    printf("  Re-enable manually if you switch back: /etc/init.d/podkop enable && /etc/init.d/podkop start\n");
    fflush(stdout);
  }

  const std::string restart = std::string(kPaths.dnsmasq_init) + " restart";
  if (dns_failsafe_running() > 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Restoring dnsmasq upstream to 127.0.0.1#5359 after podkop");
    dns_failsafe_point_dnsmasq_to_listener_internal(false);
    run_quiet(restart, kInitTimeout);
    if (dns_wait_dnsmasq_port() != 0) logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq not ready after podkop cleanup");
  } else if (dns_failsafe_installed() > 0) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "dns-failsafe-proxy installed but not running after podkop cleanup, restoring dnsmasq flow");
    if (dns_restore_dnsmasq_flow() != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore dnsmasq flow after podkop cleanup");
    run_quiet(restart, kInitTimeout);
    if (dns_wait_dnsmasq_port() != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "dnsmasq not ready after podkop dnsmasq fallback");
  }
}
