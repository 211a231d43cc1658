// The AmneziaWG packages (kernel module, tools, web interface protocol):
// installs the missing ones and upgrades the installed ones the repositories
// offer newer, reporting the outcome in one record.
#pragma once

#include <string>

constexpr int AWG_INSTALL_FAILED = -3;

struct awg_install_result {
  // 0 success, -1 error, -3 a package could not be installed, upgraded or found.
  int result = -1;
  std::string message;
  // 0 on success, -1 when no command result applies, -2 a package the
  // repositories do not offer, else the package manager's exit status.
  int pm_code = -1;
};

// What opkg_is_installed answers: 1, 0, or -1 unknown.
int awg_is_package_installed(const char *package);
// 0 when every package is present and current, -1 otherwise.
int awg_install_or_upgrade_package(awg_install_result *result);
