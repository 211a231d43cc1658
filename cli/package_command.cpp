// The debug command `opkg` (see package_command.h).
#include "cli/package_command.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/debug_commands.h"
#include "components/package_manager.h"
#include "core/logger.h"

namespace {

constexpr const char *kModule = "opkg_manager";
constexpr int kRuleWidth = 72;
constexpr int kInnerRuleWidth = 61;
constexpr size_t kVersionMax = 127;

void print_result(const opkg_result &r) {
  printf("Status: %s (exit code: %d)\n", opkg_result_name(r.code), r.exit_code);
  if (!r.output.empty()) printf("Output:\n%s\n", r.output.c_str());
  printf("\n");
}

void print_rule() {
  printf("%s\n", std::string(kRuleWidth, '=').c_str());
}

void print_table(const std::vector<opkg_package_info> &packages) {
  print_rule();
  printf(" %-30s %-25s \n", "Package", "Version");
  std::string inner = "╠";
  for (int i = 0; i < kInnerRuleWidth; ++i) inner += "═";
  printf("%s╣\n", inner.c_str());
  for (const auto &p : packages) printf(" %-30s %-25s \n", p.name.c_str(), p.version.c_str());
  print_rule();
}

void run_list(const char *kind) {
  std::vector<opkg_package_info> packages;
  if (strcmp(kind, "upgradable") == 0) {
    printf("\n[TEST] Listing upgradable packages...\n");
    if (opkg_list_upgradable(&packages, OPKG_LIST_INSTALLED_MAX) < 1) {
      printf("No upgradable packages found\n");
    } else {
      print_table(packages);
      printf("Total: %d upgradable packages\n", static_cast<int>(packages.size()));
    }
  } else if (strcmp(kind, "installed") == 0) {
    printf("\n[TEST] Listing installed packages...\n");
    if (opkg_list_installed(&packages, OPKG_LIST_INSTALLED_MAX) < 1) {
      printf("No packages found or error occurred\n");
    } else {
      print_table(packages);
      printf("Total: %d packages\n", static_cast<int>(packages.size()));
    }
  } else {
    printf("Unknown list type. Use: installed, upgradable\n");
  }
  printf("\n");
}

void run_info(const char *package) {
  printf("\n[TEST] Getting package info: %s\n", package);
  opkg_package_info info;
  if (opkg_get_package_info(package, &info) != 0) {
    printf("Package not found or error occurred\n\n");
    return;
  }
  printf("Package: %s\n", info.name.c_str());
  printf("Version: %s\n", info.version.c_str());
  printf("Installed: %s\n\n", info.installed ? "Yes" : "No");
}

void run_version() {
  printf("\n[TEST] Getting opkg version...\n");
  opkg_result r;
  if (opkg_run_network_command({"--version"}, &r) == OPKG_SUCCESS && !r.output.empty()) {
    std::string version = r.output.substr(0, kVersionMax);
    version = version.substr(0, version.find('\n'));
    logger_log(LOG_LEVEL_DEBUG, kModule, "%s version: %s", opkg_manager_name(), version.c_str());
    printf("OPKG version: %s\n", version.c_str());
  } else {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to get %s version", opkg_manager_name());
    printf("Failed to get version\n");
  }
  printf("\n");
}

void run_check(int argc, char **argv) {
  const char *package = argv[2];
  const char *alternative = argc > 3 ? argv[3] : nullptr;
  int required = argc > 4 ? atoi(argv[4]) : 0;
  printf("\n[TEST] Check and install package: %s\n", package);
  if (alternative) printf("Alternative package: %s\n", alternative);
  printf("Is required: %s\n\n", required ? "Yes" : "No");
  opkg_check_result r;
  opkg_check_and_install(package, alternative, required, &r);
  printf("Status: %s (exit code: %d)\n", opkg_result_name(r.code), r.exit_code);
  if (!r.message.empty()) printf("Result: %s\n", r.message.c_str());
  printf("\n");
}

// A sub-command that needs a package: its usage line when none is given.
bool has_package(int argc, const char *usage) {
  if (argc > 2) return true;
  printf("%s\n", usage);
  return false;
}

}  // namespace

void debug_cli_opkg_run(int argc, char **argv) {
  const char *sub = argv[1];
  opkg_result r;
  if (strcmp(sub, "update") == 0) {
    printf("\n[TEST] Updating package lists...\n");
    opkg_update(&r);
    print_result(r);
  } else if (strcmp(sub, "install") == 0) {
    if (!has_package(argc, "Usage: opkg install <package_name>")) return;
    printf("\n[TEST] Installing package: %s\n", argv[2]);
    opkg_install(argv[2], &r);
    print_result(r);
  } else if (strcmp(sub, "remove") == 0) {
    if (!has_package(argc, "Usage: opkg remove <package_name>")) return;
    printf("\n[TEST] Removing package: %s\n", argv[2]);
    opkg_remove(argv[2], &r);
    print_result(r);
  } else if (strcmp(sub, "upgrade") == 0) {
    const char *package = argc > 2 ? argv[2] : nullptr;
    printf("\n[TEST] Upgrading %s...\n", package ? package : "all packages");
    opkg_upgrade(package, &r);
    print_result(r);
  } else if (strcmp(sub, "list") == 0) {
    run_list(argc > 2 ? argv[2] : "installed");
  } else if (strcmp(sub, "info") == 0) {
    if (!has_package(argc, "Usage: opkg info <package_name>")) return;
    run_info(argv[2]);
  } else if (strcmp(sub, "version") == 0) {
    run_version();
  } else if (strcmp(sub, "check") == 0) {
    if (!has_package(argc, "Usage: opkg check <package_name> [alternative_name] [0|1 - is_required]")) return;
    run_check(argc, argv);
  } else {
    printf("Unknown subcommand: %s\n\n", sub);
  }
}

void debug_cli_cmd_opkg(int argc, char **argv) {
  if (argc < 2 || !argv[1]) {
    printf("Usage: opkg <update|install|remove|upgrade|list|info|version> [args...]\n");
    return;
  }
  debug_cli_opkg_run(argc, argv);
}
