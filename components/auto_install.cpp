// The component installers and the generic managed-package flow (see
// auto_install.h). The installers print their progress for a person at a
// console besides logging under "auto_install"; the generic flow logs under
// "kestrelix".
#include "components/auto_install.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "components/awg_packages.h"
#include "components/awg_warp.h"
#include "components/installed_packages.h"
#include "components/opera_proxy_manager.h"
#include "components/package_manager.h"
#include "components/zapret2_manager.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/icmp_ping.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "auto_install";
constexpr const char *kFlowModule = "kestrelix";
constexpr const char *kPkg = "kestrelix";
constexpr const char *kAutoConfig = "auto_config";
constexpr size_t kOutputLogMax = 512;
constexpr int kSmallBannerWidth = 40;

// Interfaces and probes of the AmneziaWG WARP installer.
constexpr const char *kWarpInterface = "awg10";
constexpr const char *kWarpPingHost = "1.1.1.1";
constexpr int kWarpSettleMs = 2000;
constexpr int kWarpUpWaitSeconds = 5;
constexpr int kWarpPingTimeoutSeconds = 4;

// Init script commands and their time-outs.
constexpr int kEnableTimeoutMs = 10000;
constexpr int kStartStopTimeoutMs = 30000;
constexpr int kBackgroundTimeoutMs = 5000;
constexpr int kZapret2StartWaitMs = 10000;
constexpr size_t kCommandOutputMax = 511;

// ------------------------------------------------------------ helpers

void say(const char *text) {
  printf("%s\n", text);
  fflush(stdout);
}

template <typename... Args>
void sayf(const char *format, Args... args) {
  printf(format, args...);
  fflush(stdout);
}

bool run_command(const std::vector<std::string> &argv, int timeout_ms) {
  std::string out;
  return command_run_argv_timeout(argv, timeout_ms, &out, kCommandOutputMax) == 0;
}

std::string init_script(const char *name) { return env_path(std::string("/etc/init.d/") + name); }

// ------------------------------------------------- the generic flow

enum class managed_verb { none, update, install };

managed_verb managed_verb_of(const auto_install_managed_request &r) {
  if (r.installed && r.want_update) return managed_verb::update;
  if (!r.installed && r.want_install) return managed_verb::install;
  return managed_verb::none;
}

bool refresh_lists(const auto_install_managed_request &r, const char *verb, auto_install_result *out) {
  if (r.lists_refreshed) return true;
  logger_log(LOG_LEVEL_DEBUG, kFlowModule, "Refreshing package repositories before managed %s check", r.display_name);
  opkg_result result;
  if (opkg_update(&result) == OPKG_SUCCESS) return true;
  logger_log(LOG_LEVEL_ERR, kFlowModule, "%s %s failed: package repository refresh failed", r.display_name, verb);
  if (!result.output.empty())
    logger_log(LOG_LEVEL_WARN, kFlowModule, "%s: %.*s", "Managed package repository refresh output",
               static_cast<int>(kOutputLogMax), opkg_output_shown(result).c_str());
  auto_install_result_add_safe(out, false, false, "Failed to refresh package repositories");
  return false;
}

void run_release_fallback(const auto_install_managed_request &r, const char *verb, auto_install_result *out) {
  logger_log(LOG_LEVEL_INFO, kFlowModule, "Running configured Git release fallback for managed %s", r.display_name);
  auto_install_step step;
  bool changed = false;
  int rc = r.fallback(&step, &changed);
  if (rc == 0) {
    auto_install_log_completion(r.display_name, verb, "Git release fallback", changed);
    auto_install_result_add_safe(out, true, changed, nullptr);
    return;
  }
  logger_log(LOG_LEVEL_ERR, kFlowModule, "%s %s failed via Git release fallback: %s", r.display_name, verb,
             step.message.empty() ? auto_install_status_name(rc) : step.message.c_str());
  auto_install_result_add_safe(out, false, false,
                               step.message.empty() ? "Managed package Git release fallback failed"
                                                    : step.message.c_str());
}

// Step 4 to 6: true when the repositories offer the package; otherwise the
// outcome is tallied. The release fallback runs only after a confirmed
// absence, never after a failed query.
bool package_offered(const auto_install_managed_request &r, const char *verb, auto_install_result *out) {
  std::string version;
  int rc = opkg_get_available_version(r.package, &version);
  if (rc == OPKG_NOT_FOUND) {
    logger_log(LOG_LEVEL_INFO, kFlowModule, "Managed %s package is absent from refreshed %s repositories",
               r.display_name, opkg_manager_name());
    if (r.fallback) {
      run_release_fallback(r, verb, out);
    } else {
      logger_log(LOG_LEVEL_ERR, kFlowModule, "%s %s failed: package is absent from repositories", r.display_name, verb);
      auto_install_result_add_safe(out, false, false, "Managed package is absent from repositories");
    }
    return false;
  }
  if (rc != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kFlowModule,
               "%s %s failed: cannot query refreshed %s repositories; Git fallback is not allowed without confirmed "
               "package absence",
               r.display_name, verb, opkg_manager_name());
    auto_install_result_add_safe(out, false, false, "Failed to query package repositories");
    return false;
  }
  logger_log(LOG_LEVEL_DEBUG, kFlowModule, "Managed %s package is available from %s repositories: %s", r.display_name,
             opkg_manager_name(), version.c_str());
  return true;
}

}  // namespace

void auto_install_managed_package(const auto_install_managed_request &r, auto_install_result *out) {
  const managed_verb kind = managed_verb_of(r);
  if (kind == managed_verb::none) return;
  const bool update = kind == managed_verb::update;
  const char *verb = update ? "auto-update" : "auto-install";
  logger_log(LOG_LEVEL_DEBUG, kFlowModule, "Running %s %s...", r.display_name, verb);
  if (r.banner) auto_install_banner(r.display_name, update ? "AUTO-UPDATE" : "AUTO-INSTALLATION");
  if (!refresh_lists(r, verb, out) || !package_offered(r, verb, out)) return;

  opkg_result result;
  int rc;
  if (update) {
    int upgradable = opkg_is_upgradable(r.package);
    if (upgradable < 0) {
      logger_log(LOG_LEVEL_ERR, kFlowModule, "%s %s failed: cannot check package update", r.display_name, verb);
      auto_install_result_add_safe(out, false, false, "Failed to check managed package update");
      return;
    }
    if (upgradable == 0) {
      logger_log(LOG_LEVEL_DEBUG, kFlowModule, "%s %s completed without changes: package is already up to date",
                 r.display_name, verb);
      auto_install_result_add_safe(out, true, false, nullptr);
      return;
    }
    rc = opkg_upgrade(r.package, &result);
  } else {
    rc = opkg_install(r.package, &result);
  }
  if (rc == OPKG_SUCCESS) {
    if (opkg_is_installed(r.package) == 1 && auto_install_mark_owned(r.index) == 1) {
      auto_install_log_completion(r.display_name, verb, opkg_manager_name(), true);
      auto_install_result_add_safe(out, true, true, nullptr);
      return;
    }
    auto_install_set_repair_pending(r.index);
  }
  const std::string shown = opkg_output_shown(result);
  logger_log(LOG_LEVEL_ERR, kFlowModule, "%s %s failed via %s repository: %s", r.display_name, verb,
             opkg_manager_name(), !shown.empty() ? shown.c_str() : opkg_result_name(rc));
  auto_install_result_add_safe(out, false, false,
                               !shown.empty() ? shown.c_str() : "Managed package repository operation failed");
}

int auto_install_component_enabled(const char *option, int index) {
  auto_install_state state;
  auto_install_state_load(&state);
  if (index < 0 || index >= AUTO_INSTALL_COMPONENT_COUNT) return 0;
  const auto_install_component_state &c = state.components[index];
  const bool owned = auto_install_component_owned(c);
  if (kx_uci_exists(kPkg, kAutoConfig, option) != 1) return owned ? 1 : 0;
  std::string value;
  if (kx_uci_get(kPkg, kAutoConfig, option, value) != 0 || value != "1") return 0;
  if (owned) return 1;
  return !c.tombstone && c.repair_state == AUTO_INSTALL_REPAIR_NONE ? 1 : 0;
}

// ------------------------------------------------------------ AmneziaWG WARP

namespace {

// Step 2 of the WARP installer: the packages. False (step message set) on
// failure.
bool awg_packages_ready(auto_install_step *step) {
  auto_install_step_banner(2, "Installing and configuring AmneziaWG WARP");
  say("[1.1] Checking AmneziaWG packages (installing/updating if needed)...");
  awg_install_result packages;
  if (awg_install_or_upgrade_package(&packages) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to ensure AmneziaWG packages: %s", packages.message.c_str());
    auto_install_step_fail(step, "Failed to install AmneziaWG packages: " + packages.message);
    return false;
  }
  sayf("AmneziaWG packages ready: %s\n", packages.message.empty() ? "success" : packages.message.c_str());
  step->packages_ready = 1;
  return true;
}

// Step 3: the interface (skipped for a package-only update).
bool awg_interface_configured(auto_install_step *step, const auto_install_awg_input &input) {
  if (input.package_only_update) {
    say("[1.2] Skipping WARP reconfiguration for managed package update");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping AWG WARP reconfiguration for package-only update");
    return true;
  }
  env_sleep_ms(kWarpSettleMs);
  say("[1.2] Configuring AmneziaWG WARP interface...");
  awg_warp_params params = awg_warp_defaults();
  if (input.defer_detector) params.internet_detector = false;
  awg_warp_result warp;
  if (awg_configure_warp(params, &warp) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to configure AWG: %s", warp.message.c_str());
    auto_install_step_fail(step, "Failed to configure AWG: " + warp.message);
    return false;
  }
  step->endpoint = warp.endpoint.substr(0, AUTO_INSTALL_ENDPOINT_MAX);
  if (!step->endpoint.empty())
    sayf("AWG configured successfully, endpoint: %s\n", step->endpoint.c_str());
  else
    say("AWG configured successfully");
  return true;
}

// Step 4 and 5: the interface is up and answers; neither outcome fails the
// installer.
void awg_connectivity_test(auto_install_step *step) {
  auto_install_step_banner(3, "Testing AmneziaWG connectivity");
  sayf("[2.1] Checking if %s interface is UP...\n", kWarpInterface);
  bool up = network_is_interface_up(kWarpInterface) == 1;
  if (!up) {
    logger_log(LOG_LEVEL_WARN, kModule, "Interface %s is not UP, waiting...", kWarpInterface);
    sayf("Interface is down, waiting %d seconds...\n", kWarpUpWaitSeconds);
    env_sleep_ms(kWarpUpWaitSeconds * 1000);
    up = network_is_interface_up(kWarpInterface) == 1;
  }
  if (!up) {
    logger_log(LOG_LEVEL_ERR, kModule, "Interface %s is still not UP", kWarpInterface);
    auto_install_step_fail(step, std::string("Interface ") + kWarpInterface + " is not UP");
    return;
  }
  sayf("Interface %s is UP\n", kWarpInterface);
  sayf("[2.2] Testing ping to %s via %s...\n", kWarpPingHost, kWarpInterface);
  if (ping_check(kWarpInterface, kWarpPingHost, kWarpPingTimeoutSeconds)) {
    say("Ping test PASSED - AWG is working!");
    step->working = 1;
    return;
  }
  say("Ping test FAILED");
  logger_log(LOG_LEVEL_ERR, kModule, "Ping test failed for %s via %s", kWarpPingHost, kWarpInterface);
  auto_install_step_fail(step, "Ping test failed for AWG interface");
}

}  // namespace

auto_install_status_t auto_install_awg_only(auto_install_step *step, const auto_install_awg_input &input) {
  *step = auto_install_step{};
  auto_install_title_banner("          AMNEZIAWG WARP AUTO-INSTALLATION                      ");
  if (!awg_packages_ready(step) || !awg_interface_configured(step, input)) return AUTO_INSTALL_AWG_FAILED;
  awg_connectivity_test(step);
  sayf("AmneziaWG WARP %s completed\n", input.package_only_update ? "package update" : "installation");
  if (!step->endpoint.empty()) sayf("   Endpoint: %s\n", step->endpoint.c_str());
  sayf("   Working: %s\n", step->working ? "YES" : "NO");
  return auto_install_mark_owned_or_repair(step, AUTO_INSTALL_COMPONENT_AWG, "AWG") == 0 ? AUTO_INSTALL_SUCCESS
                                                                                         : AUTO_INSTALL_ERROR;
}

// ------------------------------------------------------------ Opera proxy

int auto_install_opera_only(auto_install_step *step) {
  *step = auto_install_step{};
  auto_install_title_banner("          OPERA PROXY AUTO-INSTALLATION                         ");
  say("[1/2] Ensuring opera-proxy package is installed and up to date...");
  if (opera_proxy_install_or_update() != 0) {
    say("Failed to install/update opera-proxy");
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install/update opera-proxy");
    auto_install_step_fail(step, "Failed to install/update opera-proxy");
    return -1;
  }
  say("opera-proxy package is ready");
  step->package_ready = 1;
  const std::string script = init_script("opera-proxy");
  run_command({script, "enable"}, kEnableTimeoutMs);
  say("[2/2] Starting opera-proxy service...");
  if (run_command({script, "start"}, kStartStopTimeoutMs)) {
    say("opera-proxy started");
    step->service_started = 1;
  } else {
    say("Failed to start opera-proxy");
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Opera Proxy installed and started");
  say("Opera Proxy installation completed");
  return auto_install_mark_owned_or_repair(step, AUTO_INSTALL_COMPONENT_OPERA, "Opera Proxy");
}

// ------------------------------------------------------------ zapret2

namespace {

// The older zapret and zapret2 would both rewrite the same traffic: the
// older one is stopped, disabled and removed before zapret2 goes in.
void remove_zapret_v1() {
  const std::string script = init_script("zapret");
  if (access(script.c_str(), F_OK) != 0) return;
  say("Found zapret v1 - removing to avoid conflicts...");
  run_command({script, "stop"}, kStartStopTimeoutMs);
  run_command({script, "disable"}, kEnableTimeoutMs);
  auto_install_remove_package("luci-app-zapret");
  say(auto_install_remove_package("zapret") == 0 ? "   zapret removed" : "   Failed to remove zapret");
}

void zapret2_ensure_autostart(auto_install_step *step) {
  say("[4.2] Checking autostart...");
  if (zapret2_check_autostart() != 1) {
    say("  Autostart not enabled, enabling...");
    say(zapret2_enable_autostart() == 0 ? "  Autostart enabled" : "  Failed to enable autostart");
  } else {
    say("  Autostart already enabled");
  }
  step->autostart_handled = 1;
}

bool zapret2_runtime_ready(auto_install_step *step) {
  say("[4.3] Checking zapret2 runtime...");
  if (process_is_running("nfqws2") == 1) return true;
  say("  nfqws2 is not running, starting zapret2...");
  bool started = zapret2_restart() == 0;
  if (!started)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to start zapret2 before DPI checks");
  else if (wait_process_ports_ready("nfqws2", nullptr, nullptr, 0, kZapret2StartWaitMs, nullptr) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "nfqws2 did not start after zapret2 restart");
  else {
    say("  zapret2 is running");
    return true;
  }
  say("Failed to start zapret2/nfqws2");
  auto_install_step_fail(step, "Failed to start zapret2 (nfqws2)");
  return false;
}

}  // namespace

int install_and_configure_zapret(auto_install_step *step) {
  auto_install_step_banner(4, "Installing Zapret2");
  say("[4.1] Checking/installing zapret2...");
  if (zapret2_install_or_update() != 0) {
    say("Failed to install/update zapret2");
    auto_install_step_fail(step, "Failed to install zapret2");
    return AUTO_INSTALL_ZAPRET2_FAILED;
  }
  say("zapret2 installed");
  zapret2_ensure_autostart(step);
  if (!zapret2_runtime_ready(step)) return AUTO_INSTALL_ZAPRET2_FAILED;
  say("[4.4] Starting YouTube check in background...");
  bash_executor_run_timeout("/usr/bin/kestrelix zapret2 monitor >/dev/null 2>&1 &", kBackgroundTimeoutMs / 1000);
  say("Zapret2 ready, YouTube check running in background");
  return 0;
}

int auto_install_zapret2_only(auto_install_step *step) {
  *step = auto_install_step{};
  auto_install_title_banner("          ZAPRET AUTO-INSTALLATION                              ");
  remove_zapret_v1();
  if (install_and_configure_zapret(step) == AUTO_INSTALL_ZAPRET2_FAILED) return AUTO_INSTALL_ZAPRET2_FAILED;
  say("Zapret2 installation completed");
  return auto_install_mark_owned_or_repair(step, AUTO_INSTALL_COMPONENT_ZAPRET2, "Zapret2");
}

// ------------------------------------------------------------ Xray

namespace {

constexpr const char *kXrayPackage = "xray-core";

// Step 2 of the Xray installer: installed and current afterwards.
bool xray_package_ensured() {
  int installed = opkg_is_installed(kXrayPackage);
  opkg_result result;
  if (installed < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine %s installation status", kXrayPackage);
    return false;
  }
  if (installed == 1) {
    int upgradable = opkg_is_upgradable(kXrayPackage);
    if (upgradable < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine whether %s is upgradable", kXrayPackage);
      return false;
    }
    if (upgradable == 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "%s is already up to date", kXrayPackage);
      return true;
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s has update available, upgrading...", kXrayPackage);
    return opkg_upgrade(kXrayPackage, &result) == OPKG_SUCCESS;
  }
  int available = opkg_package_available(kXrayPackage);
  if (available < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to verify %s availability in repositories", kXrayPackage);
    return false;
  }
  if (available == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s is not available in repositories", kXrayPackage);
    return false;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s is not installed, installing...", kXrayPackage);
  return opkg_install(kXrayPackage, &result) == OPKG_SUCCESS;
}

}  // namespace

int auto_install_xray_only(auto_install_step *step) {
  *step = auto_install_step{};
  auto_install_rule_line(kSmallBannerWidth);
  say("  XRAY AUTO-INSTALLATION");
  auto_install_rule_line(kSmallBannerWidth);
  say("[1/3] Updating package lists...");
  opkg_result update;
  say(opkg_update(&update) == OPKG_SUCCESS ? "  Package lists updated"
                                           : "  Failed to update, trying install/upgrade anyway...");
  say("[2/3] Ensuring Xray package is installed and up to date...");
  if (!xray_package_ensured()) {
    say("  Failed to install/update Xray package");
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install/update Xray package");
    auto_install_step_fail(step, "Failed to install/update Xray package");
    return -1;
  }
  sayf("  %s package is ready\n", kXrayPackage);
  step->package_ready = 1;
  say("[3/3] Verifying package installation...");
  if (opkg_is_installed(kXrayPackage) != 1) {
    auto_install_step_fail(step, "Xray package not found after installation");
    logger_log(LOG_LEVEL_ERR, kModule, "Xray package not found after installation");
    return -1;
  }
  sayf("  %s package confirmed\n", kXrayPackage);
  say("  Xray installation completed");
  return auto_install_mark_owned_or_repair(step, AUTO_INSTALL_COMPONENT_XRAY, "Xray");
}

// ------------------------------------------------------------ small helpers

int auto_install_remove_package(const char *package) {
  if (!package || !*package) return OPKG_INVALID_ARGS;
  int rc = opkg_remove(package, nullptr);
  if (rc != OPKG_SUCCESS && opkg_is_installed(package) == 0) return 0;
  return rc;
}

void auto_install_restore_flag(const char *option, const char *display_name, bool option_exists, bool managed,
                               bool *flag) {
  if (option_exists || !managed || *flag) return;
  if (kx_uci_set(kPkg, kAutoConfig, option, "1") != 0) {
    logger_log(LOG_LEVEL_ERR, kFlowModule, "Failed to restore missing auto_config.%s for managed %s", option,
               display_name);
    return;
  }
  if (kx_uci_commit(kPkg) != 0) {
    logger_log(LOG_LEVEL_ERR, kFlowModule, "Failed to commit restored auto_config.%s for managed %s", option,
               display_name);
    kx_uci_revert(kPkg);
    return;
  }
  *flag = true;
  logger_log(LOG_LEVEL_INFO, kFlowModule, "Restored missing auto_config.%s=1 for managed %s", option, display_name);
}

int auto_install_count_upgradable(const std::vector<opkg_package_info> &upgradable,
                                  const std::vector<std::string> &names) {
  int count = 0;
  for (const opkg_package_info &entry : upgradable)
    for (const std::string &name : names)
      if (entry.name == name) {
        ++count;
        break;
      }
  return count;
}
