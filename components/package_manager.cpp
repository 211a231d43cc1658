// The package manager's operations (see package_manager.h). Package names are
// validated before they reach a command.
#include "components/package_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "components/installed_packages.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "opkg_manager";
constexpr int kIsUpgradableCapacity = 1000;

void trace_param(const char *operation, const char *param, const char *value) {
  if (logger_trace_enabled())
    logger_log(LOG_LEVEL_DEBUG, kModule, "  [%s] param %s = '%s'", operation, param, value ? value : "NULL");
}

bool is_package_object(json_object *item) {
  return json_object_is_type(item, json_type_object) && json_is_plain_string(json_member(item, "name")) &&
         json_is_plain_string(json_member(item, "version"));
}

opkg_package_info package_from_json(json_object *item, int installed, int upgradable) {
  opkg_package_info info;
  info.name = json_get_string(item, "name");
  info.version = json_get_string(item, "version");
  if (info.name.size() > OPKG_PACKAGE_NAME_MAX) info.name.resize(OPKG_PACKAGE_NAME_MAX);
  if (info.version.size() > OPKG_PACKAGE_VERSION_MAX) info.version.resize(OPKG_PACKAGE_VERSION_MAX);
  info.installed = installed;
  info.upgradable = upgradable;
  return info;
}

// The opkg list lines of `output` as entries, at most `capacity`.
std::vector<opkg_package_info> parse_list_lines(std::string_view output, int capacity, int installed, int upgradable) {
  std::vector<opkg_package_info> out;
  while (!output.empty() && static_cast<int>(out.size()) < capacity) {
    size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    opkg_package_info info;
    if (opkg_parse_list_line(line, &info) == 0) {
      info.installed = installed;
      info.upgradable = upgradable;
      out.push_back(std::move(info));
    }
    if (lf == std::string_view::npos) break;
    output.remove_prefix(lf + 1);
  }
  return out;
}

// Runs opkg's "list" for one name: 0 and the first line whose first field is
// the name; -2 none; -1 failure (the record filled).
int opkg_list_one(const char *package, std::string *line, opkg_result *result) {
  std::string whole;
  if (!opkg_run_listing({"list", package}, result, &whole)) return OPKG_ERROR;
  std::string_view rest(whole);
  std::string_view name(package);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view candidate = rest.substr(0, lf);
    size_t end = candidate.find_first_of(" \t");
    if (candidate.substr(0, end) == name) {
      *line = std::string(candidate);
      opkg_result_set(result, OPKG_SUCCESS, 0, *line);
      return OPKG_SUCCESS;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  opkg_result_set(result, OPKG_ERROR, 0, "");
  return OPKG_NOT_FOUND;
}

int store_update_time() {
  runtime_state_txn txn;
  if (!txn.ok()) return -1;
  json_object *packages = json_get_or_add_object(txn.doc(), "packages", true);
  json_object *last = packages ? json_get_or_add_object(packages, "last_update", true) : nullptr;
  if (!last) return -1;
  int64_t now = env_wall_time();
  json_object *old = json_member(last, opkg_manager_name());
  if (old && json_object_is_type(old, json_type_int) && json_object_get_int64(old) == now) return 0;
  json_object_object_add(last, opkg_manager_name(), json_object_new_int64(now));
  return txn.save();
}

// True when a list update through this backend ran less than an hour ago.
bool update_is_recent(opkg_result *result) {
  runtime_state_txn txn;
  json_object *packages = txn.ok() ? json_member(txn.doc(), "packages") : nullptr;
  json_object *last = packages ? json_member(packages, "last_update") : nullptr;
  json_object *stamp = last ? json_member(last, opkg_manager_name()) : nullptr;
  if (!stamp || !json_object_is_type(stamp, json_type_int) || json_object_get_int64(stamp) < 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "No %s update timestamp, update needed", opkg_manager_name());
    return false;
  }
  long age = static_cast<long>(env_wall_time() - json_object_get_int64(stamp));
  if (age < OPKG_UPDATE_THROTTLE_SECONDS) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Last %s update was %ld seconds ago (< 1 hour), skipping update",
               opkg_manager_name(), age);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Skipping %s update (last update was less than 1 hour ago)",
               opkg_manager_name());
    opkg_result_set(result, OPKG_SUCCESS, 0, "Update skipped (last update < 1 hour ago)");
    return true;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Last %s update was %ld seconds ago (>= 1 hour), update needed",
             opkg_manager_name(), age);
  return false;
}

// The common checks of an operation on one named package: -4 without a valid
// name, -1 when the opkg lock stays held, else 0.
int check_name_and_lock(const char *package, const char *verb, opkg_result *result) {
  if (!package) {
    logger_log(LOG_LEVEL_ERR, kModule, "Package name is NULL");
    opkg_result_set(result, OPKG_INVALID_ARGS, -1, "Package name is NULL");
    return OPKG_INVALID_ARGS;
  }
  if (!is_valid_package_name(package)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid package name: %s", package);
    opkg_result_set(result, OPKG_INVALID_ARGS, -1, std::string("Invalid package name: ") + package);
    return OPKG_INVALID_ARGS;
  }
  if (opkg_lock_busy()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot %s '%s': %s is busy", verb, package, opkg_manager_name());
    opkg_result_set(result, OPKG_ERROR, -1, opkg_busy_text());
    return OPKG_ERROR;
  }
  return 0;
}

// Runs a command that changes what is installed; on success the snapshot is
// invalidated, on failure the excerpt is logged.
int run_change(const std::vector<std::string> &command, const char *action, const char *package,
               opkg_result *result) {
  int rc = opkg_run_network_command(command, result);
  if (rc != OPKG_SUCCESS) {
    opkg_log_failure(action, package, *result);
    return rc;
  }
  opkg_snapshot_invalidate();
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsers.

int opkg_parse_list_line(std::string_view line, opkg_package_info *package) {
  if (!package || line.empty() || line.front() == '\r' || line.front() == '\n' || line.find("ERROR:") != std::string_view::npos) return -1;
  line = line.substr(0, 511);
  line = line.substr(0, line.find_first_of("\r\n"));
  size_t sep = line.find(" - ");
  size_t skip = 3;
  if (sep == std::string_view::npos) {
    sep = line.find(' ');
    skip = 1;
  }
  if (sep == std::string_view::npos) return -1;
  std::string_view version = line.substr(sep + skip);
  version = version.substr(0, version.find(" - "));
  package->name = std::string(line.substr(0, std::min(sep, OPKG_PACKAGE_NAME_MAX)));
  package->version = std::string(version.substr(0, OPKG_PACKAGE_VERSION_MAX));
  return 0;
}

int opkg_parse_apk_list(std::string_view json, std::vector<opkg_package_info> *packages, int capacity,
                        int installed, int upgradable) {
  if (!packages) return -1;
  packages->clear();
  json_ptr root = json_parse_strict(std::string(json));
  if (!root) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse APK JSON output");
    logger_log(LOG_LEVEL_ERR, kModule, "APK JSON output preview: %.512s", std::string(json).c_str());
    return -1;
  }
  if (json_object_is_type(root.get(), json_type_object)) {
    if (capacity > 0 && is_package_object(root.get())) packages->push_back(package_from_json(root.get(), installed, upgradable));
    return static_cast<int>(packages->size());
  }
  if (!json_object_is_type(root.get(), json_type_array)) return 0;
  size_t n = json_object_array_length(root.get());
  for (size_t i = 0; i < n && static_cast<int>(packages->size()) < capacity; ++i) {
    json_object *item = json_object_array_get_idx(root.get(), i);
    if (is_package_object(item)) packages->push_back(package_from_json(item, installed, upgradable));
  }
  return static_cast<int>(packages->size());
}

int opkg_apk_find_package(std::string_view json, const char *package, opkg_package_info *found) {
  if (!package || !found) return -1;
  json_ptr root = json_parse_strict(std::string(json));
  if (!root) return -1;
  auto matches = [&](json_object *item) -> int {
    if (strcmp(json_get_string(item, "name"), package) != 0) return 0;
    if (!json_is_plain_string(json_member(item, "version"))) {
      logger_log(LOG_LEVEL_ERR, kModule, "Malformed APK JSON fields for package '%s'", package);
      return -1;
    }
    *found = package_from_json(item, 0, 0);
    return 1;
  };
  auto named = [](json_object *item) {
    return json_object_is_type(item, json_type_object) && json_is_plain_string(json_member(item, "name"));
  };
  if (json_object_is_type(root.get(), json_type_object)) {
    if (!named(root.get())) {
      logger_log(LOG_LEVEL_ERR, kModule, "Malformed APK JSON object");
      return -1;
    }
    return matches(root.get());
  }
  if (!json_object_is_type(root.get(), json_type_array)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Unexpected APK JSON root type");
    return -1;
  }
  size_t n = json_object_array_length(root.get());
  for (size_t i = 0; i < n; ++i) {
    json_object *item = json_object_array_get_idx(root.get(), i);
    if (!named(item)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Malformed APK JSON package entry");
      return -1;
    }
    if (int rc = matches(item)) return rc;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Operations.

int opkg_update(opkg_result *result) {
  opkg_result local;
  if (!result) result = &local;
  if (update_is_recent(result)) return OPKG_SUCCESS;
  if (opkg_lock_busy()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot update: %s is busy", opkg_manager_name());
    opkg_result_set(result, OPKG_ERROR, -1, opkg_busy_text());
    return OPKG_ERROR;
  }
  int rc = opkg_run_network_command({"update"}, result);
  if (rc != OPKG_SUCCESS) {
    opkg_log_failure("update package lists", nullptr, *result);
    return rc;
  }
  if (store_update_time() != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to persist %s update timestamp", opkg_manager_name());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Package lists updated successfully via %s", opkg_manager_name());
  return OPKG_SUCCESS;
}

int opkg_install(const char *package, opkg_result *result) {
  opkg_result local;
  if (!result) result = &local;
  trace_param("opkg_install", "package_name", package);
  if (int rc = check_name_and_lock(package, "install", result)) return rc;
  int rc = run_change({"install", package}, "install", package, result);
  if (rc == OPKG_SUCCESS) logger_log(LOG_LEVEL_INFO, kModule, "Package '%s' installed successfully", package);
  return rc;
}

int opkg_install_file(const char *path, opkg_result *result) {
  opkg_result local;
  if (!result) result = &local;
  trace_param("opkg_install_file", "package_path", path);
  if (!path || !*path) {
    logger_log(LOG_LEVEL_ERR, kModule, "Package path is NULL or empty");
    opkg_result_set(result, OPKG_INVALID_ARGS, -1, "Package path is NULL or empty");
    return OPKG_INVALID_ARGS;
  }
  // An absolute path only: a relative one could be read as an option or a
  // package name by the package manager.
  if (path[0] != '/' || access(path, R_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Package file is not readable: %s", path);
    opkg_result_set(result, OPKG_NOT_FOUND, -1, std::string("Package file is not readable: ") + path);
    return OPKG_NOT_FOUND;
  }
  if (opkg_lock_busy()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot install file '%s': %s is busy", path, opkg_manager_name());
    opkg_result_set(result, OPKG_ERROR, -1, opkg_busy_text());
    return OPKG_ERROR;
  }
  // apk refuses a local file whose signing key it does not hold; whoever
  // hands a file in here has verified it (the release's digest) first.
  std::vector<std::string> command{"install"};
  if (opkg_detect_manager() == OPKG_BACKEND_APK) command.emplace_back("--allow-untrusted");
  command.emplace_back(path);
  int rc = opkg_run_network_command(command, result);
  if (rc != OPKG_SUCCESS) return rc;
  opkg_snapshot_invalidate();
  logger_log(LOG_LEVEL_INFO, kModule, "Package file '%s' installed successfully", path);
  return rc;
}

int opkg_remove(const char *package, opkg_result *result) {
  opkg_result local;
  if (!result) result = &local;
  trace_param("opkg_remove", "package_name", package);
  if (int rc = check_name_and_lock(package, "remove", result)) return rc;
  int rc = run_change({"remove", "--force-removal-of-dependent-packages", package}, "remove", package, result);
  if (rc == OPKG_SUCCESS) logger_log(LOG_LEVEL_INFO, kModule, "Package '%s' removed successfully", package);
  return rc;
}

int opkg_upgrade(const char *package, opkg_result *result) {
  opkg_result local;
  if (!result) result = &local;
  trace_param("opkg_upgrade", "package_name", package ? package : "(all)");
  if (opkg_lock_busy()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot upgrade: %s is busy", opkg_manager_name());
    opkg_result_set(result, OPKG_ERROR, -1, opkg_busy_text());
    return OPKG_ERROR;
  }
  if (package && !is_valid_package_name(package)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid package name: %s", package);
    opkg_result_set(result, OPKG_INVALID_ARGS, -1, std::string("Invalid package name: ") + package);
    return OPKG_INVALID_ARGS;
  }
  std::vector<std::string> command{"upgrade"};
  if (package) command.emplace_back(package);
  int rc = run_change(command, package ? "upgrade" : "upgrade all packages", package, result);
  if (rc != OPKG_SUCCESS) return rc;
  if (package) logger_log(LOG_LEVEL_INFO, kModule, "Package '%s' upgraded successfully", package);
  else logger_log(LOG_LEVEL_INFO, kModule, "All packages upgraded successfully");
  return rc;
}

int opkg_get_available_version(const char *package, std::string *version) {
  trace_param("opkg_get_available_version", "package_name", package);
  if (!package || !version || !is_valid_package_name(package)) return OPKG_INVALID_ARGS;
  opkg_result result;
  if (opkg_detect_manager() == OPKG_BACKEND_APK) {
    int rc = opkg_apk_run({"query", "--available", "--from", "repositories", "--all-matches", "--match", "name",
                           "--fields", "name,version,status", "--format", "json", package},
                          &result);
    if (result.output.empty()) {
      if (rc == OPKG_ERROR && result.exit_code == 1) return OPKG_NOT_FOUND;
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to query APK repositories for package '%s' (exit=%d, status=%s)",
                 package, result.exit_code, opkg_result_name(rc));
      return OPKG_ERROR;
    }
    opkg_package_info found;
    int match = opkg_apk_find_package(result.output, package, &found);
    if (match == 1) {
      *version = found.version;
      logger_log(LOG_LEVEL_DEBUG, kModule, "Package '%s' version %s is available via APK repositories", package,
                 version->c_str());
      return OPKG_SUCCESS;
    }
    if (match == 0) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Package '%s' is not available via APK repositories", package);
      return OPKG_NOT_FOUND;
    }
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse APK package availability for '%s' (exit=%d, status=%s)",
               package, result.exit_code, opkg_result_name(rc));
    logger_log(LOG_LEVEL_ERR, kModule, "APK availability output for '%s': %s", package,
               opkg_output_shown(result).c_str());
    return OPKG_ERROR;
  }
  if (opkg_detect_manager() != OPKG_BACKEND_OPKG) return OPKG_ERROR;
  std::string line;
  int rc = opkg_list_one(package, &line, &result);
  if (rc == OPKG_NOT_FOUND) {
    logger_log(LOG_LEVEL_INFO, kModule, "Package '%s' is not available via OPKG repositories", package);
    return OPKG_NOT_FOUND;
  }
  if (rc != OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to query OPKG repositories for package '%s'", package);
    return OPKG_ERROR;
  }
  opkg_package_info info;
  if (opkg_parse_list_line(line, &info) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse OPKG package availability for '%s'", package);
    return OPKG_ERROR;
  }
  *version = info.version;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Package '%s' version %s is available via OPKG repositories", package,
             version->c_str());
  return OPKG_SUCCESS;
}

int opkg_package_available(const char *package) {
  std::string version;
  int rc = opkg_get_available_version(package, &version);
  if (rc == OPKG_SUCCESS) return 1;
  if (rc == OPKG_NOT_FOUND) return 0;
  return -1;
}

int opkg_list_upgradable(std::vector<opkg_package_info> *packages, int capacity) {
  trace_param("opkg_list_upgradable", "max_count", std::to_string(capacity).c_str());
  if (!packages) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return -1;
  }
  packages->clear();
  if (opkg_detect_manager() == OPKG_BACKEND_APK) {
    std::string json;
    if (opkg_apk_list({"list-upgradable"}, &json) != OPKG_SUCCESS) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to get upgradable APK packages list");
      return -1;
    }
    if (opkg_parse_apk_list(json, packages, capacity, 0, 1) < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse upgradable APK packages list");
      return -1;
    }
  } else {
    if (opkg_detect_manager() != OPKG_BACKEND_OPKG) {
      logger_log(LOG_LEVEL_ERR, kModule, "No supported package manager found (opkg/apk)");
      return -1;
    }
    // The whole listing is read: a long one cut short would make every
    // package past the cut look up to date.
    opkg_result result;
    std::string whole;
    if (!opkg_run_listing({"list-upgradable"}, &result, &whole)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to get upgradable packages list");
      return -1;
    }
    *packages = parse_list_lines(whole, capacity, 1, 1);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Found %d upgradable packages", static_cast<int>(packages->size()));
  return static_cast<int>(packages->size());
}

int opkg_is_upgradable(const char *package) {
  trace_param("opkg_is_upgradable", "package_name", package);
  if (!is_valid_package_name(package)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid package name");
    return -1;
  }
  std::vector<opkg_package_info> list;
  if (opkg_list_upgradable(&list, kIsUpgradableCapacity) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to get upgradable packages list");
    return -1;
  }
  for (const auto &entry : list) {
    if (entry.name == package) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Package '%s' has update available", package);
      return 1;
    }
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "Package '%s' is up to date", package);
  return 0;
}

// ---------------------------------------------------------------------------
// The debug command's operations.

int opkg_list_installed(std::vector<opkg_package_info> *packages, int max_count) {
  trace_param("opkg_list_installed", "max_count", std::to_string(max_count).c_str());
  if (!packages) return -1;
  packages->clear();
  if (opkg_detect_manager() == OPKG_BACKEND_APK) {
    std::string json;
    if (opkg_apk_list({"list-installed"}, &json) != OPKG_SUCCESS) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to get installed APK packages list");
      return -1;
    }
    if (opkg_parse_apk_list(json, packages, max_count, 1, 0) < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse installed APK packages list");
      return -1;
    }
  } else {
    if (opkg_detect_manager() != OPKG_BACKEND_OPKG) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to get installed packages list");
      return -1;
    }
    opkg_result result;
    std::string whole;
    if (!opkg_run_listing({"list-installed"}, &result, &whole)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to get installed packages list");
      return -1;
    }
    *packages = parse_list_lines(whole, max_count, 1, 0);
    for (const auto &p : *packages)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Parsed package: %s - %s", p.name.c_str(), p.version.c_str());
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Found %d installed packages", static_cast<int>(packages->size()));
  return static_cast<int>(packages->size());
}

namespace {

int apk_package_info(const char *package, opkg_package_info *info) {
  const std::vector<std::string> base{"--all-matches", "--match", "name", "--fields", "name,version,status",
                                      "--format", "json", package};
  for (bool installed_only : {true, false}) {
    std::vector<std::string> args{"query"};
    if (installed_only) args.emplace_back("--installed");
    args.insert(args.end(), base.begin(), base.end());
    opkg_result result;
    opkg_apk_run(args, &result);
    if (result.code != OPKG_SUCCESS || result.output.empty()) continue;
    int rc = opkg_apk_find_package(result.output, package, info);
    if (rc < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse APK package info for '%s'", package);
      return -1;
    }
    if (rc == 1) return 0;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to get APK package info for '%s'", package);
  return -1;
}

int opkg_package_info_from_list(const char *package, opkg_package_info *info) {
  opkg_result result;
  std::string line;
  int rc = opkg_list_one(package, &line, &result);
  if (rc == OPKG_NOT_FOUND) {
    logger_log(LOG_LEVEL_ERR, kModule, "Package '%s' not found in repository", package);
    return -1;
  }
  if (rc != OPKG_SUCCESS || line.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to get package info for '%s'", package);
    return -1;
  }
  if (opkg_parse_list_line(line, info) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to parse package info for '%s'", package);
    return -1;
  }
  return 0;
}

}  // namespace

int opkg_get_package_info(const char *package, opkg_package_info *info) {
  trace_param("opkg_get_package_info", "package_name", package);
  if (!info) return -1;
  if (!is_valid_package_name(package)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid package name: %s", package ? package : "");
    return -1;
  }
  int rc = opkg_detect_manager() == OPKG_BACKEND_APK ? apk_package_info(package, info)
                                                     : opkg_package_info_from_list(package, info);
  if (rc != 0) return -1;
  info->installed = opkg_is_installed(package) == 1 ? 1 : 0;
  logger_log(LOG_LEVEL_INFO, kModule, "Package info: %s v%s (installed: %d)", info->name.c_str(), info->version.c_str(),
             info->installed);
  return 0;
}

namespace {
int check_result(opkg_check_result *out, int code, int exit_code, std::string message) {
  out->code = code;
  out->exit_code = exit_code;
  out->message = std::move(message);
  return code;
}
}  // namespace

int opkg_check_and_install(const char *package, const char *alternative, int is_required, opkg_check_result *result) {
  opkg_check_result local;
  if (!result) result = &local;
  trace_param("opkg_check_and_install", "package_name", package);
  trace_param("opkg_check_and_install", "alternative_name", alternative);
  if (logger_trace_enabled())
    logger_log(LOG_LEVEL_DEBUG, kModule, "  [%s] param %s = %d", "opkg_check_and_install", "is_required", is_required);
  if (!package) {
    logger_log(LOG_LEVEL_ERR, kModule, "opkg_check_and_install: package_name is NULL");
    return check_result(result, OPKG_INVALID_ARGS, -1, "Package name is NULL");
  }
  int installed = opkg_is_installed(package);
  if (installed == 1) {
    logger_log(LOG_LEVEL_INFO, kModule, "Package '%s' already installed", package);
    return check_result(result, OPKG_SUCCESS, 0, std::string(package) + " already installed");
  }
  if (installed < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine installation status for '%s'", package);
    return check_result(result, OPKG_ERROR, -1, std::string("Failed to determine whether ") + package + " is installed");
  }
  if (alternative) {
    int alt = opkg_is_installed(alternative);
    if (alt == 1) {
      logger_log(LOG_LEVEL_INFO, kModule, "Alternative package '%s' already installed", alternative);
      return check_result(result, OPKG_SUCCESS, 0, std::string(package) + " or " + alternative + " already installed");
    }
    if (alt < 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to determine installation status for alternative package '%s'",
                 alternative);
      return check_result(result, OPKG_ERROR, -1,
                          std::string("Failed to determine whether ") + alternative + " is installed");
    }
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Package '%s' not installed. Installing...", package);
  opkg_result install;
  if (opkg_install(package, &install) == OPKG_SUCCESS) {
    logger_log(LOG_LEVEL_INFO, kModule, "Package '%s' installed successfully", package);
    return check_result(result, OPKG_SUCCESS, 0, std::string(package) + " installed successfully");
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to install '%s': %s", package, opkg_output_shown(install).c_str());
  if (!is_required) {
    logger_log(LOG_LEVEL_INFO, kModule, "Optional package '%s' failed to install, continuing...", package);
    return check_result(result, OPKG_SUCCESS, install.exit_code,
                        std::string("Optional package ") + package + " failed to install (not required)");
  }
  logger_log(LOG_LEVEL_ERR, kModule, "Required package '%s' failed to install. Exit code: %d", package,
             install.exit_code);
  std::string p(package);
  std::string message = alternative ? "Error installing " + p + ". Please install " + p + " manually or " +
                                          alternative + " and run again"
                                    : "Error installing " + p + ". Please install " + p + " manually and run again";
  return check_result(result, OPKG_ERROR, install.exit_code, std::move(message));
}
