// The debug commands that drive the managed components and show the
// engine's configuration: zapret2, opera_proxy, naive, trusttunnel, awg,
// load_sections, auto_install, dpi_check and show_sing_box_config. The work
// is the component managers'; these handlers choose the operation and print
// progress and result lines.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/debug_cli.h"
#include "cli/debug_commands.h"
#include "cli/diagnostics_common.h"
#include "cli/secret_mask.h"
#include "components/awg_detector.h"
#include "components/awg_packages.h"
#include "components/awg_warp.h"
#include "components/naive_manager.h"
#include "components/opera_proxy_manager.h"
#include "components/trusttunnel_manager.h"
#include "config/sections_loader.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/unavailable.h"
#include "core/validators.h"

namespace {

constexpr const char *kRule72 = "========================================================================";
constexpr const char *kShowConfigPath = "/tmp/kestrelix/show_config.json";
constexpr size_t kShellOutputMax = 4095;
constexpr int kKillTimeoutS = 5;

void line(const char *text) { printf("%s\n", text); }
void banner(const char *title) { printf("%s\n%s\n%s\n", kRule72, title, kRule72); }
bool is(const char *word, const char *expected) { return word && strcmp(word, expected) == 0; }
const char *sub(int argc, char **argv) { return argc > 1 && argv ? argv[1] : nullptr; }

// ---------------------------------------------------------------- opera_proxy

struct opera_step {
  const char *word, *progress;
  int (*run)();
  const char *ok, *failed;
};
const opera_step kOperaSteps[] = {
    {"install", "[OPERA-PROXY] Installing/updating Opera Proxy...", opera_proxy_install_or_update,
     "✅ Opera Proxy installed/updated successfully", "❌ Failed to install/update Opera Proxy"},
    {"enable", "[OPERA-PROXY] Enabling Opera Proxy autostart...", opera_proxy_enable, "✅ Opera Proxy autostart enabled",
     "❌ Failed to enable Opera Proxy autostart"},
    {"start", "[OPERA-PROXY] Starting Opera Proxy service...", opera_proxy_start, "✅ Opera Proxy service started",
     "❌ Failed to start Opera Proxy service"},
    {"stop", "[OPERA-PROXY] Stopping Opera Proxy service...", opera_proxy_stop, "✅ Opera Proxy service stopped",
     "❌ Failed to stop Opera Proxy service"},
    {"restart", "[OPERA-PROXY] Restarting Opera Proxy service...", opera_proxy_restart,
     "✅ Opera Proxy service restarted", "❌ Failed to restart Opera Proxy service"},
};
const char *const kOperaUsage[] = {
    "Usage: opera_proxy <install|check|monitor|enable|start|stop|restart|status>",
    "  install           - Install/update Opera Proxy",
    "  check             - Check if Opera Proxy is installed",
    "  monitor           - Monitor and auto-recover if needed",
    "  enable            - Enable Opera Proxy autostart",
    "  start             - Start Opera Proxy service",
    "  stop              - Stop Opera Proxy service",
    "  restart           - Restart Opera Proxy service",
    "  status            - Get Opera Proxy status",
};
constexpr const char *kOperaModule = "opera_proxy_manager";

// Install, enable, start and verify: 0, or -1 when install or start failed.
int opera_proxy_auto_configure() {
  logger_log(LOG_LEVEL_INFO, kOperaModule, "Starting Opera Proxy auto-configuration...");
  logger_log(LOG_LEVEL_INFO, kOperaModule, "Step 1: Installing/updating Opera Proxy...");
  if (opera_proxy_install_or_update() != 0) {
    logger_log(LOG_LEVEL_ERR, kOperaModule, "Failed to install/update Opera Proxy");
    return -1;
  }
  env_sleep_ms(2000);
  logger_log(LOG_LEVEL_INFO, kOperaModule, "Step 2: Enabling Opera Proxy autostart...");
  if (opera_proxy_enable() != 0)
    logger_log(LOG_LEVEL_WARN, kOperaModule, "Failed to enable Opera Proxy autostart, but continuing...");
  logger_log(LOG_LEVEL_INFO, kOperaModule, "Step 3: Starting Opera Proxy service...");
  if (opera_proxy_start() != 0) {
    logger_log(LOG_LEVEL_ERR, kOperaModule, "Failed to start Opera Proxy service");
    return -1;
  }
  env_sleep_ms(2000);
  logger_log(LOG_LEVEL_INFO, kOperaModule, "Step 4: Verifying Opera Proxy status...");
  if (opera_proxy_get_status() == 1)
    logger_log(LOG_LEVEL_INFO, kOperaModule, "Opera Proxy auto-configuration completed successfully");
  else
    logger_log(LOG_LEVEL_WARN, kOperaModule, "Opera Proxy is configured but may not be running");
  return 0;
}

// 1 when the proxy works (at once or after recovery), else 0.
int opera_proxy_monitor_check_and_recover() {
  logger_log(LOG_LEVEL_INFO, kOperaModule, "Starting Opera Proxy monitoring and recovery...");
  if (opera_proxy_monitor_check() == 1) {
    logger_log(LOG_LEVEL_INFO, kOperaModule, "Opera Proxy is working normally, no recovery needed");
    line("✅ Opera Proxy is working normally");
    return 1;
  }
  logger_log(LOG_LEVEL_WARN, kOperaModule, "Opera Proxy is not working properly, attempting recovery...");
  if (opera_proxy_auto_configure() != 0) {
    logger_log(LOG_LEVEL_ERR, kOperaModule, "Failed to recover Opera Proxy");
    line("❌ Opera Proxy recovery failed");
    return 0;
  }
  env_sleep_ms(3000);
  if (opera_proxy_monitor_check() == 1) {
    logger_log(LOG_LEVEL_INFO, kOperaModule, "Opera Proxy recovered successfully");
    line("✅ Opera Proxy is working normally");
    return 1;
  }
  logger_log(LOG_LEVEL_ERR, kOperaModule, "Opera Proxy recovery failed, still not working properly");
  line("❌ Opera Proxy recovery failed");
  return 0;
}

// ---------------------------------------------------------------- naive / trusttunnel

struct release_helper {
  const char *usage, *commands, *program, *kill;
  int (*install)();
};
const release_helper kNaive = {"Usage: kestrelix naive <command>", "Commands: status, install, update", "/usr/bin/naive",
                               "killall naive 2>/dev/null", naive_install_release};
const release_helper kTrustTunnel = {"Usage: kestrelix trusttunnel <command>",
                                     "Commands: status, install, test <section>", "/usr/bin/trusttunnel_client",
                                     "killall trusttunnel_client 2>/dev/null", trusttunnel_install_release};

bool program_exists(const char *path) { return access(env_path(path).c_str(), F_OK) == 0; }

// install, status and update; false for any other word.
bool release_helper_run(const release_helper &h, const char *word) {
  if (is(word, "install")) {
    printf("{\"success\":%d}\n", h.install() == 0 ? 1 : 0);
  } else if (is(word, "status")) {
    printf("%d\n", program_exists(h.program) ? 1 : 0);
  } else if (is(word, "update")) {
    if (!program_exists(h.program)) {
      line(R"({"success":0,"error":"not_installed"})");
      return true;
    }
    const int rc = h.install();
    // A running client keeps the old executable until it is restarted.
    if (rc == 0) bash_executor_run_timeout(h.kill, kKillTimeoutS);
    printf("{\"success\":%d}\n", rc == 0 ? 1 : 0);
  } else {
    return false;
  }
  return true;
}

void trusttunnel_test(const char *section) {
  if (!is_valid_interface_name(section)) {
    line(R"({"error":"invalid section name"})");
    return;
  }
  const std::string command = str_format("timeout 5 %s -c /tmp/kestrelix/trusttunnel/%s.toml 2>&1 | head -5",
                                         kTrustTunnel.program, section);
  std::string out;
  bash_executor_run_timeout(command, 10, &out, kShellOutputMax);
  printf("%s\n", out.c_str());
}

// ---------------------------------------------------------------- awg

const char *awg_status_name(int value, bool warp) {
  static const char *const kInstall[] = {"Success", "Error", "Download failed", "Installation failed",
                                         "Failed to get system info", "Failed to create directory"};
  static const char *const kWarp[] = {"Success", "Error", "WARP generation failed", "UCI configuration failed",
                                      "Network setup failed", "Connectivity test failed"};
  if (value > 0 || value < -5) return "Unknown status";
  return (warp ? kWarp : kInstall)[-value];
}

void awg_install() {
  banner("         AMNESIAWG INSTALLER - Installing packages             ");
  for (const char *l : {"Starting AmneziaWG installation/update process...", "This will:",
                        "  1. Update opkg package lists (opkg update)", "  2. Check installation status for each package:",
                        "     - kmod-amneziawg", "     - amneziawg-tools", "     - luci-app-amneziawg",
                        "  3. Install missing packages or upgrade if available"})
    line(l);
  awg_install_result r;
  const int rc = awg_install_or_upgrade_package(&r);
  banner(rc == 0 ? " ✅ OPERATION COMPLETED SUCCESSFULLY                            "
                 : " ❌ OPERATION FAILED                                            ");
  printf("Status: %s (exit code: %d)\n", awg_status_name(r.result, false), r.pm_code);
  printf("Result: %s\n", r.message.c_str());
}

void awg_status() {
  banner("         AMNESIAWG PACKAGES STATUS                              ");
  printf("%-30s %s\n", "Package", "Status");
  std::string rule;
  for (int i = 0; i < 56; ++i) rule += "─";
  line(rule.c_str());
  for (const char *pkg : {"kmod-amneziawg", "amneziawg-tools", "luci-app-amneziawg"}) {
    const int r = awg_is_package_installed(pkg);
    printf("%-30s %s\n", pkg, r == 1 ? "✅ Installed" : r == 0 ? "❌ Not installed" : "⚠️  Error");
  }
}

void awg_warp() {
  banner("         WARP CONFIGURATOR - Full AWG Setup                     ");
  for (const char *l : {"Starting AmneziaWG WARP configuration...", "This will:",
                        "  1. Request WARP configuration from Corvantis API", "  2. Configure network interface (awg10)",
                        "  3. Configure firewall zones", "  4. Restart firewall service", "  5. Bring up interface",
                        "  6. Test connectivity and find working endpoint"})
    line(l);
  awg_warp_result result;
  const int rc = awg_configure_warp(awg_warp_defaults(), &result);
  banner(rc == 0 ? " ✅ WARP CONFIGURATION COMPLETED SUCCESSFULLY                   "
                 : " ❌ WARP CONFIGURATION FAILED                                   ");
  printf("Status: %s\n", awg_status_name(rc, true));
  printf("Message: %s\n", rc == 0 ? "WARP configured" : result.message.c_str());
  if (!result.endpoint.empty()) printf("Working Endpoint: %s\n", result.endpoint.c_str());
}

void awg_internet_detector() {
  std::string rule;
  for (int i = 0; i < 67; ++i) rule += "═";
  printf("%s\n%s\n%s\n", rule.c_str(), "       INTERNET DETECTOR - Configure for WARP interface         ", rule.c_str());
  line("Configuring internet-detector for awg10 interface...");
  const int rc = awg_configure_internet_detector_instance("WARP", "awg10");
  printf("%s\n%s\n%s\n", rule.c_str(),
         rc == 0 ? " ✅ INTERNET-DETECTOR CONFIGURED SUCCESSFULLY                   "
                 : " ❌ INTERNET-DETECTOR CONFIGURATION FAILED                      ",
         rule.c_str());
  printf("Status: %s\n", awg_status_name(rc, true));
  line("You can check configuration with:");
  line("  uci show internet-detector.WARP");
}

const char *load_status_name(int rc) {
  switch (rc) {
    case 0: return "Success";
    case -1: return "General error";
    case -2: return "Network error";
    case -3: return "Parse error";
    case -4: return "Device identification failed";
    default: return "Unknown status";
  }
}

}  // namespace

void debug_cli_cmd_opera_proxy(int argc, char **argv) {
  const char *word = sub(argc, argv);
  if (!word) {
    for (const char *l : kOperaUsage) line(l);
    debug_cli_usage_error();
    return;
  }
  for (const opera_step &s : kOperaSteps) {
    if (!is(word, s.word)) continue;
    line(s.progress);
    line(s.run() == 0 ? s.ok : s.failed);
    return;
  }
  if (is(word, "check")) {
    line("[OPERA-PROXY] Checking Opera Proxy installation...");
    const int r = opera_proxy_check_installed();
    line(r == 1 ? "✅ Opera Proxy is installed"
                : r == 0 ? "❌ Opera Proxy is NOT installed" : "❌ Failed to check Opera Proxy installation");
  } else if (is(word, "status")) {
    line("[OPERA-PROXY] Checking Opera Proxy status...");
    line(opera_proxy_get_status() == 1 ? "✅ Opera Proxy is running" : "❌ Opera Proxy is not running");
    printf("Autostart: %s\n", opera_proxy_check_enabled() == 1 ? "✅ Enabled" : "❌ Disabled");
  } else if (is(word, "monitor")) {
    line("[OPERA-PROXY] Monitoring Opera Proxy and auto-recovering if needed...");
    opera_proxy_monitor_check_and_recover();
  } else {
    printf("Unknown subcommand: %s\n", word);
    debug_cli_usage_error();
  }
}

void debug_cli_cmd_naive(int argc, char **argv) {
  const char *word = sub(argc, argv);
  if (!word) return line(kNaive.usage), line(kNaive.commands);
  if (!release_helper_run(kNaive, word)) printf("Unknown command: %s\n", word);
}

void debug_cli_cmd_trusttunnel(int argc, char **argv) {
  const char *word = sub(argc, argv);
  if (!word) return line(kTrustTunnel.usage), line(kTrustTunnel.commands);
  if (release_helper_run(kTrustTunnel, word)) return;
  if (is(word, "test") && argc > 2 && argv[2]) return trusttunnel_test(argv[2]);
  printf("Unknown command: %s\n", word);
}

void debug_cli_cmd_awg(int argc, char **argv) {
  const char *word = sub(argc, argv);
  if (!word) return line("Usage: awg <install|status|warp|internet_detector|monitor>");
  if (is(word, "install")) return awg_install();
  if (is(word, "status")) return awg_status();
  if (is(word, "warp")) return awg_warp();
  if (is(word, "internet_detector")) return awg_internet_detector();
  printf("Unknown subcommand: %s\n", word);
  line("Available subcommands: install, status, warp, internet_detector");
}

void debug_cli_cmd_load_sections(int, char **) {
  banner("          LOADING ROUTING SECTIONS FROM SERVER                  ");
  sections_load_result_t result;
  const int rc = sections_loader_load_from_server(result, nullptr);
  if (rc == 0) {
    printf("✅ Load completed: %d section(s) loaded\n", result.changed);
    if (result.changed > 0) line("To apply changes, restart Kestrelix:"), line("  /etc/init.d/kestrelix restart");
    return;
  }
  printf("❌ Load failed: %s\n", result.message.c_str());
  printf("   Status: %s\n", load_status_name(rc));
}

void debug_cli_cmd_auto_install(int, char **) {
  std::string out;
  const int rc = bash_executor_run_timeout(
      "ubus -t 305 call kestrelix auto_install '{\"expect_reload\":\"1\",\"reset_sections_state\":\"1\"}'", 315, &out,
      kShellOutputMax);
  if (!out.empty()) printf("%s%s", out.c_str(), out.back() == '\n' ? "" : "\n");
  if (rc != 0) printf("Failed to invoke daemon auto_install via ubus (exit code: %d)\n", rc);
}

void debug_cli_cmd_show_sing_box_config(int, char **) {
  singbox_runtime_view view;
  const int rc = cli_diagnostics_runtime_config_load(&view);
  if (rc == CLI_RUNTIME_CHANGING) return line(R"({"error":"Runtime configuration is changing"})");
  if (rc != 0 || view.files_seen == 0 || !view.root) {
    singbox_runtime_config_free(&view);
    return line(R"({"error":"No sing-box configuration found"})");
  }
  cli_diagnostics_mask_secrets(view.root.get());
  // Even masked, the configuration shows the router's setup: owner-only,
  // and never seen half-written.
  const std::string compact = json_object_to_json_string_ext(view.root.get(), JSON_C_TO_STRING_PLAIN);
  file_write_atomic(env_path(kShowConfigPath).c_str(), compact, 0600);
  printf("%s\n", json_object_to_json_string_ext(view.root.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED));
  singbox_runtime_config_free(&view);
}
