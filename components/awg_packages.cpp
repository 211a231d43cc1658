// The AmneziaWG packages: update the lists, then for each package install it
// when missing or upgrade it when the repositories offer a newer one. A
// failure of one package does not stop the others; the record keeps the last.
#include "components/awg_packages.h"

#include <vector>

#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "core/logger.h"

namespace {

constexpr const char *kModule = "awg_installer";
constexpr const char *kPackages[] = {"kmod-amneziawg", "amneziawg-tools", "luci-app-amneziawg"};
constexpr int kPackageCount = static_cast<int>(std::size(kPackages));
constexpr int kUpgradableListMax = 50;
constexpr int kCodeNoCommand = -1;
constexpr int kCodeNotOffered = -2;

struct tally {
  int installed = 0;
  int upgraded = 0;
  int skipped = 0;
  int failed = 0;
};

void fail(awg_install_result *result, tally *counts, const char *package, int code, int pm_code, std::string part) {
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to process %s: %s", package, part.c_str());
  result->result = code;
  result->pm_code = pm_code;
  result->message = std::string("Failed to process ") + package + ": " + part;
  ++counts->failed;
}

void upgrade_if_offered(const char *package, awg_install_result *result, tally *counts) {
  logger_log(LOG_LEVEL_INFO, kModule, "Package %s is already installed, checking for updates...", package);
  std::vector<opkg_package_info> upgradable;
  if (opkg_list_upgradable(&upgradable, kUpgradableListMax) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to get upgradable packages list");
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to check updates for %s", package);
    fail(result, counts, package, -1, kCodeNoCommand, std::string("Failed to check updates for ") + package);
    return;
  }
  const opkg_package_info *offer = nullptr;
  for (const auto &entry : upgradable)
    if (entry.name == package) offer = &entry;
  if (!offer) {
    logger_log(LOG_LEVEL_INFO, kModule, "Package %s is up to date", package);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Package %s already up to date", package);
    ++counts->skipped;
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Package %s has update available: %s", package, offer->version.c_str());
  logger_log(LOG_LEVEL_INFO, kModule, "Upgrading package: %s", package);
  opkg_result run;
  if (opkg_upgrade(package, &run) != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to upgrade %s: %s", package, opkg_output_shown(run).c_str());
    fail(result, counts, package, AWG_INSTALL_FAILED, run.exit_code, std::string("Failed to upgrade ") + package);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Successfully upgraded %s", package);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Package %s upgraded", package);
  ++counts->upgraded;
}

void install_if_offered(const char *package, awg_install_result *result, tally *counts) {
  int available = opkg_package_available(package);
  if (available < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to verify repository availability for %s", package);
    fail(result, counts, package, -1, kCodeNoCommand,
         std::string("Failed to verify repository availability for ") + package);
    return;
  }
  if (available == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Package %s is not available in repositories", package);
    fail(result, counts, package, AWG_INSTALL_FAILED, kCodeNotOffered,
         std::string("Package ") + package + " is not available in repositories");
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Installing package: %s", package);
  opkg_result run;
  if (opkg_install(package, &run) != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to install %s: %s", package, opkg_output_shown(run).c_str());
    fail(result, counts, package, AWG_INSTALL_FAILED, run.exit_code, std::string("Failed to install ") + package);
    return;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Successfully installed %s", package);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Package %s installed", package);
  ++counts->installed;
}

}  // namespace

int awg_is_package_installed(const char *package) {
  if (!package) {
    logger_log(LOG_LEVEL_ERR, kModule, "awg_is_package_installed: NULL package_name");
    return -1;
  }
  int rc = opkg_is_installed(package);
  if (rc == 1) logger_log(LOG_LEVEL_DEBUG, kModule, "Package %s is already installed", package);
  else if (rc == 0) logger_log(LOG_LEVEL_DEBUG, kModule, "Package %s is not installed", package);
  else logger_log(LOG_LEVEL_ERR, kModule, "Failed to check if package %s is installed", package);
  return rc;
}

int awg_install_or_upgrade_package(awg_install_result *result) {
  awg_install_result local;
  if (!result) result = &local;
  *result = awg_install_result{};
  logger_log(LOG_LEVEL_INFO, kModule, "Starting AmneziaWG packages installation/update");
  logger_log(LOG_LEVEL_DEBUG, kModule, "Updating opkg package lists...");
  opkg_result update;
  if (opkg_update(&update) != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to update opkg: %s", opkg_output_shown(update).c_str());
    *result = awg_install_result{-1, "Failed to update package lists", update.exit_code};
    return -1;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Package lists updated successfully");
  tally counts;
  for (int i = 0; i < kPackageCount; ++i) {
    const char *package = kPackages[i];
    logger_log(LOG_LEVEL_INFO, kModule, "Processing package %d/%d: %s", i + 1, kPackageCount, package);
    int installed = awg_is_package_installed(package);
    if (installed == 1) {
      upgrade_if_offered(package, result, &counts);
    } else if (installed == 0) {
      install_if_offered(package, result, &counts);
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to check if %s is installed", package);
      fail(result, &counts, package, -1, kCodeNoCommand,
           std::string("Failed to check installation status of ") + package);
    }
  }
  if (counts.failed > 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Completed with errors: installed=%d, upgraded=%d, skipped=%d, failed=%d",
               counts.installed, counts.upgraded, counts.skipped, counts.failed);
    return -1;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "All packages processed successfully: installed=%d, upgraded=%d, skipped=%d",
             counts.installed, counts.upgraded, counts.skipped);
  result->result = 0;
  result->pm_code = 0;
  result->message = "All packages processed: installed=" + std::to_string(counts.installed) +
                    ", upgraded=" + std::to_string(counts.upgraded) + ", skipped=" + std::to_string(counts.skipped);
  return 0;
}
