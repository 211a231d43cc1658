// The debug commands `zapret2` and `dpi_check`: they choose the operation of
// the zapret2 manager or the DPI checker and print its result.
#include <cstdio>
#include <cstring>

#include "cli/debug_cli.h"
#include "cli/debug_commands.h"
#include "components/dpi_checker.h"
#include "components/zapret2_manager.h"
#include "components/zapret2_monitor.h"

namespace {

const char *passed_or_failed(int result) { return result == 1 ? "✅ PASSED" : "❌ FAILED"; }
const char *ok_or_failed(int result) { return result != 0 ? "✅ OK" : "❌ FAILED"; }

void run_test(int argc, char **argv) {
  const char *url = argc > 2 ? argv[2] : nullptr;
  if (url)
    printf("[ZAPRET] Testing with custom URL: %s\n", url);
  else
    printf("[ZAPRET] Testing with default URL: %s\n", ZAPRET2_DEFAULT_TEST_URL);
  fflush(stdout);
  printf("Test result: %s\n", passed_or_failed(zapret2_test_configuration(url)));
}

void run_status() {
  printf("[ZAPRET] Checking autostart status...\n");
  fflush(stdout);
  const int state = zapret2_check_autostart();
  if (state == 1)
    printf("✅ Zapret2 autostart is ENABLED\n");
  else if (state == 0)
    printf("❌ Zapret2 autostart is DISABLED\n");
  else
    printf("⚠️  Could not determine autostart status\n");
}

}  // namespace

void debug_cli_cmd_zapret2(int argc, char **argv) {
  if (argc < 2 || !argv[1]) {
    printf("Usage: zapret2 <install|configure|test|check|monitor|enable|status>\n");
    debug_cli_usage_error();
    return;
  }
  const char *sub = argv[1];
  if (strcmp(sub, "install") == 0) {
    zapret2_install_or_update();
  } else if (strcmp(sub, "configure") == 0) {
    zapret2_auto_configure();
  } else if (strcmp(sub, "test") == 0) {
    run_test(argc, argv);
  } else if (strcmp(sub, "check") == 0) {
    printf("Monitor check: %s\n", ok_or_failed(zapret2_monitor_check()));
  } else if (strcmp(sub, "monitor") == 0) {
    printf("Monitor with auto-recovery: %s\n", ok_or_failed(zapret2_monitor_check_and_recover(nullptr, nullptr, nullptr)));
  } else if (strcmp(sub, "enable") == 0) {
    printf("[ZAPRET] Enabling autostart...\n");
    fflush(stdout);
    printf("%s\n", zapret2_enable_autostart() == 0 ? "✅ Zapret2 autostart enabled" : "❌ Failed to enable zapret2 autostart");
  } else if (strcmp(sub, "status") == 0) {
    run_status();
  } else {
    printf("Unknown subcommand: %s\n", sub);
    debug_cli_usage_error();
  }
  fflush(stdout);
}

void debug_cli_cmd_dpi_check(int, char **) {
  printf("\n[TEST] Starting DPI checker...\n");
  fflush(stdout);
  dpi_checker_run(nullptr, nullptr);
}
