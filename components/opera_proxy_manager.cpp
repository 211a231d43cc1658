// Opera proxy (see opera_proxy_manager.h).
#include "components/opera_proxy_manager.h"

#include <string>
#include <string_view>

#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/redact.h"

namespace {

constexpr const char *kModule = "opera_proxy_manager";
constexpr const char *kPackage = "opera-proxy";
constexpr const char *kInitScript = "/etc/init.d/opera-proxy";
constexpr int kInitScriptTimeoutSeconds = 30;
constexpr size_t kOutputMax = 4095;

// The init script's verb, its output captured; true on exit status 0.
bool run_init_script(const char *verb, bool with_stderr, std::string *output) {
  std::string command = env_path(kInitScript) + " " + verb + (with_stderr ? " 2>&1" : "");
  return bash_executor_run_timeout(command, kInitScriptTimeoutSeconds, output, kOutputMax) == 0;
}

int traced(const char *function, int result) { return logger_trace_exit(kModule, function, result); }

// The first word of the status output: leading white space skipped, ended
// by white space, "(" or ":".
std::string_view first_word(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_first_of(" \t\r\n\v\f(:", start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// One init-script action with the log lines of its table row.
int init_action(const char *verb, const char *done, const char *output_label, const char *failed) {
  std::string output;
  const bool ran = run_init_script(verb, true, &output);
  const std::string shown = kx_redact_text(output);
  if (!ran) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s: %s", failed, shown.c_str());
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "%s", done);
  logger_log(LOG_LEVEL_DEBUG, kModule, "%s: %s", output_label, shown.c_str());
  return 0;
}

int upgrade() {
  logger_log(LOG_LEVEL_INFO, kModule, "Checking updates for Opera Proxy...");
  opkg_result result;
  if (opkg_upgrade(kPackage, &result) != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to upgrade Opera Proxy");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy upgraded successfully");
  return 0;
}

int install() {
  logger_log(LOG_LEVEL_INFO, kModule, "Installing Opera Proxy...");
  opkg_result result;
  if (opkg_install(kPackage, &result) != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install Opera Proxy");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy installed successfully");
  return 0;
}

int update_installed() {
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is installed, checking for updates...");
  int upgradable = opkg_is_upgradable(kPackage);
  if (upgradable < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine whether Opera Proxy is upgradable");
    return -1;
  }
  if (upgradable == 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is already up to date");
    return 0;
  }
  if (upgrade() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to upgrade Opera Proxy");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy was upgraded");
  return 0;
}

int install_missing() {
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is not installed, installing...");
  int available = opkg_package_available(kPackage);
  if (available < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to verify Opera Proxy availability in repositories");
    return -1;
  }
  if (available == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Opera Proxy package is not available in repositories");
    return -1;
  }
  if (install() != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install Opera Proxy");
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy installed successfully");
  return 0;
}

}  // namespace

int opera_proxy_check_installed() {
  logger_trace_enter(kModule, __func__);
  int installed = opkg_is_installed(kPackage);
  if (installed == 1) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Opera Proxy is installed");
  } else if (installed == 0) {
    logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is NOT installed");
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to check Opera Proxy installation status");
    installed = -1;
  }
  return traced(__func__, installed);
}

int opera_proxy_install_or_update() {
  logger_trace_enter(kModule, __func__);
  logger_log(LOG_LEVEL_INFO, kModule, "Updating package lists...");
  opkg_result result;
  if (opkg_update(&result) != OPKG_SUCCESS)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to update package lists, continuing anyway...");
  switch (opera_proxy_check_installed()) {
    case 1:
      return traced(__func__, update_installed());
    case 0:
      return traced(__func__, install_missing());
    default:
      // The check has logged why it cannot tell.
      return traced(__func__, -1);
  }
}

int opera_proxy_start() {
  logger_trace_enter(kModule, __func__);
  return traced(__func__, init_action("start", "Opera Proxy started successfully", "Start output",
                                      "Failed to start Opera Proxy"));
}

int opera_proxy_restart() {
  logger_trace_enter(kModule, __func__);
  return traced(__func__, init_action("restart", "Opera Proxy restarted successfully", "Restart output",
                                      "Failed to restart Opera Proxy"));
}

int opera_proxy_stop() {
  logger_trace_enter(kModule, __func__);
  std::string output;
  const bool stopped = run_init_script("stop", true, &output);
  const std::string shown = kx_redact_text(output);
  if (stopped) {
    logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy stopped successfully");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Stop output: %s", shown.c_str());
    return traced(__func__, 0);
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Opera Proxy stop returned error: %s", shown.c_str());
  if (opera_proxy_get_status() == 1) return traced(__func__, -1);
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is already stopped despite non-zero stop result");
  return traced(__func__, 0);
}

int opera_proxy_check_enabled() {
  logger_trace_enter(kModule, __func__);
  std::string output;
  bool enabled = run_init_script("enabled", false, &output);
  logger_log(LOG_LEVEL_INFO, kModule, enabled ? "Opera Proxy is enabled" : "Opera Proxy is NOT enabled");
  return traced(__func__, enabled ? 1 : 0);
}

int opera_proxy_enable() {
  logger_trace_enter(kModule, __func__);
  if (opera_proxy_check_enabled() == 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is already enabled");
    return traced(__func__, 0);
  }
  return traced(__func__, init_action("enable", "Opera Proxy enabled successfully", "Enable output",
                                      "Failed to enable Opera Proxy"));
}

int opera_proxy_get_status() {
  logger_trace_enter(kModule, __func__);
  std::string output;
  std::string command = env_path(kInitScript) + " status 2>&1";
  int rc = bash_executor_run_timeout(command, kInitScriptTimeoutSeconds, &output, kOutputMax);
  const std::string shown = kx_redact_text(output);
  // Only the first word decides: "not running" and "inactive" start with
  // other words, and a capitalised "Running" is not the script's word.
  if (first_word(output) == "running") {
    logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is running");
    logger_log(LOG_LEVEL_DEBUG, kModule, "Status output: %s", shown.c_str());
    return traced(__func__, 1);
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is not running");
  logger_log(LOG_LEVEL_DEBUG, kModule, "Status rc=%d output: %s", rc, shown.c_str());
  return traced(__func__, 0);
}

int opera_proxy_monitor_check() {
  logger_trace_enter(kModule, __func__);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Checking if Opera Proxy is installed...");
  if (opera_proxy_check_installed() != 1) {
    logger_log(LOG_LEVEL_WARN, kModule, "Opera Proxy is not installed");
    return traced(__func__, 0);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Checking if Opera Proxy service is running...");
  if (opera_proxy_get_status() == 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Opera Proxy is working normally");
    return traced(__func__, 1);
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Opera Proxy service is not running");
  return traced(__func__, 0);
}
