// The debug command dispatcher and its help text (see debug_cli.h).
#include "cli/debug_cli.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "cli/debug_commands.h"
#include "cli/diagnostic_checks.h"
#include "cli/dns_available_check.h"
#include "cli/global_check.h"
#include "components/zapret2_manager.h"
#include "platform/process_wide.h"

const debug_cli_command debug_cli_commands[] = {
    {"help", debug_cli_cmd_help},
    {"ping_check", debug_cli_cmd_ping_check},
    {"dpi_check", debug_cli_cmd_dpi_check},
    {"opkg", debug_cli_cmd_opkg},
    {"awg", debug_cli_cmd_awg},
    {"zapret2", debug_cli_cmd_zapret2},
    {"opera_proxy", debug_cli_cmd_opera_proxy},
    {"trusttunnel", debug_cli_cmd_trusttunnel},
    {"naive", debug_cli_cmd_naive},
    {"global_check", cli_diagnostics_global_check},
    {"auto_install", debug_cli_cmd_auto_install},
    {"load_sections", debug_cli_cmd_load_sections},
    {"check_sing_box", debug_cli_cmd_check_sing_box},
    {"check_dns_available", debug_cli_cmd_check_dns_available},
    {"check_nft_rules", debug_cli_cmd_check_nft_rules},
    {"check_desync_mark", cli_diagnostics_check_desync_mark},
    {"check_routing", debug_cli_cmd_check_routing},
    {"check_fakeip", debug_cli_cmd_check_fakeip},
    {"check_outbounds", debug_cli_cmd_check_outbounds},
    {"check_runtime_config", debug_cli_cmd_check_runtime_config},
    {"check_geoip", debug_cli_cmd_check_geoip},
    {"parse_subscription", debug_cli_cmd_parse_subscription},
    {"update_lists", debug_cli_cmd_update_lists},
    {"force_update_lists", debug_cli_cmd_force_update_lists},
    {"check_logs", debug_cli_cmd_check_logs},
    {"clash_api", debug_cli_cmd_clash_api},
    {"bad_interface_check", debug_cli_cmd_bad_interface_check},
    {"show_sing_box_config", debug_cli_cmd_show_sing_box_config},
    {"test", debug_cli_cmd_test},
    {nullptr, nullptr},
};

namespace {

const char *const kHelpHead[] = {
    "",
    "========================================================================",
    "         Kestrelix DEBUG CLI - Тестирование функций             ",
    "========================================================================",
    "",
    "PING CHECK:",
    "  ping_check host <iface> <host> [to] Check host reachability",
    "  ping_check internet <iface> [to]    Check internet connectivity",
    "  ping_check stats <iface> <host> [to] Get ping statistics",
    "",
    "BASH EXECUTOR:",
    "",
    "DPI CHECKER:",
    "  dpi_check                           Check all URLs for DPI blocking",
    "",
    "OPKG PACKAGE MANAGER:",
    "  opkg update                         Update package lists",
    "  opkg install <package>              Install a package",
    "  opkg remove <package>               Remove a package",
    "  opkg upgrade [package]              Upgrade package(s)",
    "  opkg list [installed|upgradable]    List packages",
    "  opkg info <package>                 Show package info",
    "  opkg version                        Show opkg version",
    "  opkg check <pkg> [alt] [0|1]        Check and install package",
    "                                      (alt=alternative, 0|1=is_required)",
    "",
    "AMNESIAWG INSTALLER & WARP:",
    "  awg install                         Install all AmneziaWG packages",
    "  awg status                          Check AmneziaWG packages status",
    "  awg warp                            Full WARP configuration setup",
    "  awg internet_detector               Configure internet-detector for WARP",
    "",
    "MONITORING:",
    "                                      Checks ping, auto-recovers if down",
    "",
    "ZAPRET MANAGER:",
    "  zapret2 install                      Install/update luci-app-zapret2",
    "  zapret2 configure                    Auto-configure zapret2 with best strategy",
    "  zapret2 test [url]                   Test current zapret2 configuration",
};

const char *const kHelpMiddle[] = {
    "  zapret2 check                        Check zapret2 for monitoring",
    "  zapret2 monitor                      Check and auto-recover if failed",
    "  zapret2 enable                       Enable zapret2 autostart on boot",
    "  zapret2 status                       Show zapret2 autostart status",
    "",
    "OPERA PROXY MANAGER:",
    "  opera_proxy install                 Install/update Opera Proxy",
    "  opera_proxy check                   Check if Opera Proxy is installed",
    "  opera_proxy monitor                 Monitor and auto-recover if needed",
    "  opera_proxy enable                  Enable Opera Proxy autostart on boot",
    "  opera_proxy start                   Start Opera Proxy service",
    "  opera_proxy stop                    Stop Opera Proxy service",
    "  opera_proxy restart                 Restart Opera Proxy service",
    "  opera_proxy status                  Show Opera Proxy running and autostart status",
    "",
    "TRUSTTUNNEL MANAGER:",
    "  trusttunnel install                 Download/update trusttunnel_client",
    "  trusttunnel status                  Check if trusttunnel_client is installed",
    "  trusttunnel test <section>          Test connection for a section",
    "",
    "SYSTEM MONITORING:",
    "                                      - WARP: ping через awg10",
};

const char *const kHelpTail[] = {
    "                                      - Zapret2: DPI проверка сайтов",
    "",
    "AUTO INSTALL:",
    "  auto_install                        Run daemon-managed auto-configuration",
    "                                      Uses the same UBUS flow as LuCI",
    "",
    "LOGGING:",
    "                                      0=EMERG 1=ALERT 2=CRIT 3=ERR",
    "                                      4=WARN 5=NOTICE 6=INFO 7=DEBUG",
    "",
    "MONITORED INTERFACES:",
    "  bad_interface_check                 Check Monitored Interfaces",
    "                                      Reads interfaces from UCI and checks",
    "                                      if they are UP and have IP addresses",
    "  bad_interface_check <interface>     Check specific interface health",
    "",
    "DIAGNOSTICS:",
    "  check_outbounds                     Check outbound connectivity (JSON)",
    "  check_runtime_config                Inspect active sing-box runtime (JSON)",
    "",
    "SYSTEM:",
    "  reload                              Reload Kestrelix configuration from UCI",
    "  stop                                Stop Kestrelix and clean up",
    "  show_sing_box_config                Show current sing-box configuration",
    "  help                                Show this help",
    "  exit, quit                          Exit the CLI",
    "",
};

// Whether a handler of this process met arguments it cannot run.
struct usage_errors {
  std::atomic<bool> reached{false};
};

template <size_t N>
void print_lines(const char *const (&lines)[N]) {
  for (const char *line : lines) printf("%s\n", line);
}

}  // namespace

void debug_cli_cmd_help(int, char **) {
  print_lines(kHelpHead);
  printf("%38s(default: %s)\n", "", ZAPRET2_DEFAULT_TEST_HOST);
  print_lines(kHelpMiddle);
  printf("                                      - Opera Proxy: HTTP прокси %s\n", "http://127.0.0.1:18080");
  print_lines(kHelpTail);
}

void debug_cli_usage_error() { process_wide<usage_errors>().reached.store(true); }

bool debug_cli_usage_error_reached() { return process_wide<usage_errors>().reached.load(); }

int debug_cli_dispatch(int argc, char **argv) {
  if (argc <= 0 || !argv || !argv[0]) return 0;
  if (strcmp(argv[0], "exit") == 0 || strcmp(argv[0], "quit") == 0) {
    printf("Exiting...\n");
    return 1;
  }
  for (const debug_cli_command *cmd = debug_cli_commands; cmd->command; ++cmd) {
    if (strcmp(cmd->command, argv[0]) == 0) {
      cmd->handler(argc, argv);
      return 0;
    }
  }
  printf("Unknown command: '%s'. Type 'help' for available commands.\n", argv[0]);
  return 0;
}

// Forwarding entries: the checks take no arguments.
void debug_cli_cmd_check_sing_box(int, char **) { cli_diagnostics_check_sing_box(); }
void debug_cli_cmd_check_dns_available(int, char **) { cli_diagnostics_check_dns_available(); }
void debug_cli_cmd_check_nft_rules(int, char **) { cli_diagnostics_check_nft_rules(); }
void debug_cli_cmd_check_routing(int, char **) { cli_diagnostics_check_routing(); }
void debug_cli_cmd_check_fakeip(int, char **) { cli_diagnostics_check_fakeip(); }
void debug_cli_cmd_check_runtime_config(int, char **) { cli_diagnostics_check_runtime_config(); }
void debug_cli_cmd_check_geoip(int, char **) { cli_diagnostics_check_geoip(); }
void debug_cli_cmd_check_logs(int, char **) { cli_diagnostics_check_logs(); }
