// WARP and Opera proxy checks and recovery (see component_checks.h). Log
// module "health_monitor".
#include "health/component_checks.h"

#include <atomic>
#include <string>

#include "components/awg_warp.h"
#include "components/installed_packages.h"
#include "components/opera_proxy_manager.h"
#include "components/warp_fetch.h"
#include "core/device_identity.h"
#include "core/environment.h"
#include "core/http_client.h"
#include "core/http_transport_state.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "health_monitor";
constexpr const char *kWarpIface = "awg10";
constexpr const char *kWarpDns = "1.1.1.1";
constexpr const char *kOperaProxyHost = "127.0.0.1";
constexpr const char *kOperaPackage = "opera-proxy";
constexpr int kWarpConfirmCount = 4;
constexpr int kWarpConfirmTimeoutS = 6;
constexpr int kOperaProbeTimeoutS = 10;
constexpr int kIfaceBounceMs = 1000;
constexpr int kIfaceUpWaitS = 15;
constexpr int kOperaSettleMs = 10000;
constexpr int kIncidentSeverity = 1;
constexpr size_t kMacSize = 32;
constexpr size_t kProtoMax = 31;

// Touched by the health worker thread only (and the tests).
health_component_counters g_counters;
std::atomic<bool> g_opera_reset_pending{false};

void report_warp(int state, const char *reason) {
  const health_hooks &h = health_hooks_get();
  if (h.report_incident) h.report_incident("interface.health", kWarpIface, kWarpIface, kIncidentSeverity, state, reason);
}

// One reconfiguration of WARP; true when it works again. Every failure
// puts the interface's previous configuration back.
bool warp_reconfigure(std::string *endpoint) {
  awg_network_saved saved;
  if (awg_network_backup(&saved) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "WARP (AmneziaWG) recovery failed");
    return false;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Requesting new WARP config from server...");
  char mac[kMacSize] = {};
  wg_config config;
  int status = device_mac(mac, sizeof mac) ? warp_fetch_config(mac, &config, WARP_FETCH_RECOVERY_ATTEMPTS)
                                           : WARP_FETCH_ERROR;
  const char *failure = nullptr;
  std::string detail;
  if (status != WARP_FETCH_OK) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to get WARP config: %s", warp_fetch_status_text(status));
    failure = "";
  } else {
    logger_log(LOG_LEVEL_INFO, kModule, "Got config, reconfiguring interface...");
    config.dns = kWarpDns;
    int rc = awg_configure_interface(kWarpIface, config);
    if (rc != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to reconfigure: %s",
                 rc == AWG_WARP_BAD_ARGUMENTS ? "invalid interface configuration" : "network commit failed");
      failure = "";
    }
  }
  if (!failure) {
    network_ifdown(kWarpIface);
    env_sleep_ms(kIfaceBounceMs);
    network_ifup(kWarpIface);
    if (network_wait_for_interface(kWarpIface, kIfaceUpWaitS) != 0)
      failure = "Interface did not come up after reconfiguration";
    else if (health_check_warp() != 1)
      failure = "WARP connectivity check failed after reconfiguration";
    if (failure) logger_log(LOG_LEVEL_ERR, kModule, "%s", failure);
  }
  if (failure) {
    awg_network_restore(saved);
    logger_log(LOG_LEVEL_ERR, kModule, "WARP (AmneziaWG) recovery failed");
    return false;
  }
  *endpoint = config.endpoint;
  return true;
}

void warp_recovery_step(health_results *r) {
  health_component_counters &c = g_counters;
  if (direct_internet_get_state() == DIRECT_INTERNET_UNREACHABLE) {
    if (!c.warp_deferred)
      logger_log(LOG_LEVEL_WARN, kModule, "WARP (AmneziaWG) recovery deferred: direct internet is unavailable");
    c.warp_deferred = true;
    return;
  }
  c.warp_deferred = false;
  if (c.warp_attempts < HEALTH_COMPONENT_ATTEMPTS_MAX) {
    c.warp_attempts++;
    logger_log(LOG_LEVEL_INFO, kModule, "WARP (AmneziaWG): recovery attempt %d/%d", c.warp_attempts,
               HEALTH_COMPONENT_ATTEMPTS_MAX);
    logger_log(LOG_LEVEL_WARN, kModule, "Recovering WARP (AmneziaWG) - restart + reconfigure");
    logger_log(LOG_LEVEL_WARN, kModule, "Attempting WARP (AmneziaWG) recovery");
    std::string endpoint;
    if (!warp_reconfigure(&endpoint)) return;
    logger_log(LOG_LEVEL_WARN, kModule, "WARP (AmneziaWG) recovered - endpoint: %s", endpoint.c_str());
    r->warp_status = HEALTH_STATUS_RECOVERED;
    r->warp_text = "recovered";
    report_warp(1, "recovered");
    logger_log(LOG_LEVEL_WARN, kModule, "WARP (AmneziaWG) recovered");
    return;
  }
  c.warp_ticks++;
  logger_log(LOG_LEVEL_WARN, kModule, "WARP (AmneziaWG): max recovery attempts (%d) reached, cooldown tick %d/%d",
             HEALTH_COMPONENT_ATTEMPTS_MAX, c.warp_ticks, HEALTH_COMPONENT_COOLDOWN_TICKS);
}

void opera_recovery_step(health_results *r) {
  health_component_counters &c = g_counters;
  if (c.opera_attempts >= HEALTH_COMPONENT_ATTEMPTS_MAX) {
    c.opera_ticks++;
    logger_log(LOG_LEVEL_WARN, kModule, "Opera Proxy: max recovery attempts (%d) reached, cooldown tick %d/%d",
               HEALTH_COMPONENT_ATTEMPTS_MAX, c.opera_ticks, HEALTH_COMPONENT_COOLDOWN_TICKS);
    return;
  }
  c.opera_attempts++;
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy: recovery attempt %d/%d", c.opera_attempts,
             HEALTH_COMPONENT_ATTEMPTS_MAX);
  logger_log(LOG_LEVEL_WARN, kModule, "Recovering Opera Proxy - restart");
  logger_log(LOG_LEVEL_WARN, kModule, "Attempting Opera Proxy recovery");
  int installed = opkg_is_installed(kOperaPackage);
  if (installed < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine whether opera-proxy is installed");
    logger_log(LOG_LEVEL_ERR, kModule, "Opera Proxy recovery failed");
    return;
  }
  // The command's own status says little: the check that follows decides.
  if (installed == 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "opera-proxy installed, restarting service");
    opera_proxy_restart();
  } else {
    logger_log(LOG_LEVEL_WARN, kModule, "opera-proxy not installed, installing...");
    opera_proxy_install_or_update();
  }
  env_sleep_ms(kOperaSettleMs);
  if (health_check_opera() == 1) {
    logger_log(LOG_LEVEL_WARN, kModule, "Opera Proxy recovered");
    logger_log(LOG_LEVEL_WARN, kModule, "Opera Proxy recovered");
    r->opera_status = HEALTH_STATUS_RECOVERED;
    r->opera_text = "recovered";
    return;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to recover Opera Proxy");
  logger_log(LOG_LEVEL_ERR, kModule, "Opera Proxy recovery failed");
}

// The end of a recovery step: a healthy (or unwatched) component starts
// over; a failing one starts over once its cooldown is done.
void settle_counters(bool failing, int &attempts, int &ticks, const char *who) {
  if (!failing) {
    attempts = ticks = 0;
    return;
  }
  if (attempts >= HEALTH_COMPONENT_ATTEMPTS_MAX && ticks >= HEALTH_COMPONENT_COOLDOWN_TICKS) {
    logger_log(LOG_LEVEL_WARN, kModule, "%s: recovery cooldown complete after %d tick(s), resetting counter", who, ticks);
    attempts = ticks = 0;
  }
}

}  // namespace

int health_check_warp() {
  const health_settings s = health_settings_get();
  int winner = -1;
  bool confirmed = false;
  if (health_ping_targets(kWarpIface, s, kWarpConfirmCount, kWarpConfirmTimeoutS, &winner, &confirmed) == 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "WARP is working (ping to %s successful%s)", s.ping_targets[winner].c_str(),
               confirmed ? " after confirmation" : "");
    return 1;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "WARP is not working (all ping targets failed)");
  return 0;
}

int health_check_opera() {
  const health_settings s = health_settings_get();
  for (int i = 0; i < s.opera_count; ++i) {
    const std::string &host = s.opera_hosts[i];
    logger_log(LOG_LEVEL_INFO, kModule, "Checking Opera Proxy via %s:%d -> http://%s", kOperaProxyHost,
               HEALTH_OPERA_PROXY_PORT, host.c_str());
    // Succeeds only for a 2xx or 3xx answer.
    http_error_info_t failure;
    if (http_probe_via_proxy(kOperaProxyHost, HEALTH_OPERA_PROXY_PORT, ("http://" + host).c_str(), kOperaProbeTimeoutS,
                             &failure) == 0) {
      logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is working (via %s)", host.c_str());
      return 1;
    }
    // Tells a proxy that is not there from one whose relay fails (its own
    // error answer) and from a far site that does not answer.
    logger_log(LOG_LEVEL_DEBUG, kModule, "Opera Proxy check via %s failed: %s", host.c_str(), failure.message.c_str());
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Opera Proxy is not working (all targets failed)");
  return 0;
}

int health_warp_configured(health_results *r, int *present, int *auto_config) {
  std::string proto;
  const bool is_awg = kx_uci_get("network", kWarpIface, "proto", proto) == 0 && proto.substr(0, kProtoMax) == "amneziawg";
  const bool automatic = kx_uci_get_bool("kestrelix", "auto_config", "awg_auto_config", 0) == 1;
  if (present) *present = is_awg ? 1 : 0;
  if (auto_config) *auto_config = automatic ? 1 : 0;
  if (is_awg && automatic) return 1;
  if (r) health_warp_mark_skipped(is_awg ? 1 : 0, r);
  return 0;
}

void health_warp_mark_skipped(int present, health_results *r) {
  r->warp_status = HEALTH_STATUS_SKIPPED;
  r->warp_text = present ? "skipped (awg_auto_config=0)" : "skipped (not configured)";
  g_counters.warp_attempts = g_counters.warp_ticks = 0;
  g_counters.warp_deferred = false;
}

void health_opera_recovery_request_reset() { g_opera_reset_pending.store(true); }

bool health_opera_recovery_reset_pending() { return g_opera_reset_pending.load(); }

void health_opera_recovery_reset_pending_set(bool pending) { g_opera_reset_pending.store(pending); }

void health_opera_recovery_reset() {
  if (!g_opera_reset_pending.exchange(false)) return;
  g_counters.opera_attempts = g_counters.opera_ticks = 0;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Opera recovery state reset because health_opera=0");
}

void health_components_check(health_results *r, bool warp_monitored, bool opera_monitored) {
  if (warp_monitored && awg_warp_is_configured() == 1) {
    const bool ok = health_check_warp() == 1;
    r->warp_status = ok ? HEALTH_STATUS_OK : HEALTH_STATUS_FAILED;
    r->warp_text = ok ? "ok" : "failed";
    report_warp(ok ? 1 : 0, ok ? "recovered" : "unavailable");
    logger_log(LOG_LEVEL_INFO, kModule, "WARP (AmneziaWG): %s", r->warp_text.c_str());
  } else {
    logger_log(LOG_LEVEL_DEBUG, kModule, "WARP (AmneziaWG): %s", r->warp_text.c_str());
  }
  if (!opera_monitored) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Opera Proxy: %s", r->opera_text.c_str());
  } else if (kx_uci_get_bool("kestrelix", "settings", "health_opera", 1) != 1) {
    r->opera_status = HEALTH_STATUS_SKIPPED;
    r->opera_text = "skipped (health_opera=0)";
    logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy: %s", "skipped");
  } else {
    const bool ok = health_check_opera() == 1;
    r->opera_status = ok ? HEALTH_STATUS_OK : HEALTH_STATUS_FAILED;
    r->opera_text = ok ? "ok" : "failed";
    logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy: %s", r->opera_text.c_str());
  }
}

void health_components_recover(health_results *r, bool warp_monitored, bool opera_monitored) {
  health_component_counters &c = g_counters;
  bool warp_failing = warp_monitored && r->warp_status == HEALTH_STATUS_FAILED;
  if (warp_failing && health_warp_configured(nullptr, nullptr, nullptr) == 1) warp_recovery_step(r);
  warp_failing = warp_monitored && r->warp_status == HEALTH_STATUS_FAILED;
  settle_counters(warp_failing, c.warp_attempts, c.warp_ticks, "WARP (AmneziaWG)");
  if (!warp_failing) c.warp_deferred = false;
  bool opera_failing = opera_monitored && r->opera_status == HEALTH_STATUS_FAILED;
  if (opera_failing) opera_recovery_step(r);
  opera_failing = opera_monitored && r->opera_status == HEALTH_STATUS_FAILED;
  settle_counters(opera_failing, c.opera_attempts, c.opera_ticks, "Opera Proxy");
}

health_component_counters health_component_counters_get() { return g_counters; }

void health_component_counters_set(const health_component_counters &counters) { g_counters = counters; }

void health_component_counters_reset() {
  g_counters = health_component_counters{};
  g_opera_reset_pending.store(false);
}
