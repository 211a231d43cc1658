// The router's package manager's operations on top of its backend
// (package_backend.h): list updates with the one-hour throttle, installs,
// removals and upgrades that keep the installed-package snapshot current,
// repository queries, the parsers of the package lists, and the debug
// command's operations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "components/package_backend.h"

// A list update younger than this is skipped.
constexpr int OPKG_UPDATE_THROTTLE_SECONDS = 3600;

// One entry of a package list.
struct opkg_package_info {
  std::string name;
  std::string version;
  int installed = 0;
  int upgradable = 0;
};

int opkg_update(opkg_result *result);
int opkg_install(const char *package, opkg_result *result);
// Installs a package file (a downloaded .ipk/.apk). A file that cannot be
// read gives -2.
int opkg_install_file(const char *path, opkg_result *result);
// `result` may be null.
int opkg_remove(const char *package, opkg_result *result = nullptr);
// A null `package` upgrades every package.
int opkg_upgrade(const char *package, opkg_result *result);

// 0 and the repository version; -2 not in the repositories; -4 invalid name;
// -1 error.
int opkg_get_available_version(const char *package, std::string *version);
// 1 available, 0 not, -1 error.
int opkg_package_available(const char *package);
// Fills at most `capacity` entries; their count, or -1.
int opkg_list_upgradable(std::vector<opkg_package_info> *packages, int capacity);
// 1 an upgrade exists, 0 up to date, -1 error.
int opkg_is_upgradable(const char *package);

// One line of opkg's list output ("name - version[ - ...]" or "name version").
int opkg_parse_list_line(std::string_view line, opkg_package_info *package);
// apk's JSON package list: the number of entries filled, or -1.
int opkg_parse_apk_list(std::string_view json, std::vector<opkg_package_info> *packages, int capacity,
                        int installed, int upgradable);
// 1 found (name and version filled), 0 absent, -1 malformed.
int opkg_apk_find_package(std::string_view json, const char *package, opkg_package_info *found);

// The package manager debug command's own operations.
constexpr int OPKG_LIST_INSTALLED_MAX = 50;
int opkg_list_installed(std::vector<opkg_package_info> *packages, int max_count);
// 0 and the package's name, version and installed flag; -1 not found or error.
int opkg_get_package_info(const char *package, opkg_package_info *info);

struct opkg_check_result {
  int code = OPKG_ERROR;
  int exit_code = -1;
  std::string message;
};
// Installs `package` unless it or `alternative` (may be null) is installed.
int opkg_check_and_install(const char *package, const char *alternative, int is_required,
                           opkg_check_result *result);
