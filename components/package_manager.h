// The router's package manager (opkg, or apk on newer releases) behind one set
// of operations with one result convention: backend detection, commands run
// as argument vectors (never through a shell) with fixed time-outs, the
// package-manager lock, "no space left" recognition, network verbs sent
// through the selected HTTP transport, and the one-hour list-update throttle.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum opkg_backend_t : int {
  OPKG_BACKEND_OPKG = 1,
  OPKG_BACKEND_APK = 2,
  OPKG_BACKEND_UNKNOWN = 3,
};

// Result codes of every operation of the package manager.
constexpr int OPKG_SUCCESS = 0;
constexpr int OPKG_ERROR = -1;
constexpr int OPKG_NOT_FOUND = -2;
constexpr int OPKG_TIMEOUT = -3;
constexpr int OPKG_INVALID_ARGS = -4;
constexpr int OPKG_NO_SPACE = -5;

// Characters of command output a result record keeps.
constexpr size_t OPKG_OUTPUT_MAX = 4095;
constexpr size_t OPKG_PACKAGE_NAME_MAX = 127;
constexpr size_t OPKG_PACKAGE_VERSION_MAX = 63;
// The apk list capture: an output that fills it is refused, never parsed.
constexpr size_t OPKG_APK_LIST_CAPTURE = 524288;

// Seconds: every wait on the package-manager lock, and apk's own "--wait".
constexpr int OPKG_LOCK_WAIT_SECONDS = 30;
constexpr int OPKG_TIMEOUT_UPDATE_SECONDS = 120;
constexpr int OPKG_TIMEOUT_CHANGE_SECONDS = 300;  // install, upgrade, remove
constexpr int OPKG_TIMEOUT_DEFAULT_SECONDS = 30;
// A list update younger than this is skipped.
constexpr int OPKG_UPDATE_THROTTLE_SECONDS = 3600;

// The outcome of one package-manager command.
struct opkg_result {
  int code = OPKG_ERROR;
  // Standard output and error together (at most OPKG_OUTPUT_MAX characters),
  // or a message of the package manager wrapper.
  std::string output;
  // The program's exit status; -1 when it did not run, timed out or was refused.
  int exit_code = -1;
};

// One entry of a package list.
struct opkg_package_info {
  std::string name;
  std::string version;
  int installed = 0;
  int upgradable = 0;
};

// The detected backend, cached for the life of the process.
opkg_backend_t opkg_detect_manager();
// Forgets the detected backend: the next question detects it again (tests).
void opkg_detect_reset();
// "opkg", "apk" or "unknown".
const char *opkg_manager_name();
// "Success", "Error", "Not found", "Timeout", "Invalid arguments",
// "No space left", or "Unknown status".
const char *opkg_result_name(int code);

// An opkg-style command as words ({"install", "foo"}, {"list-upgradable"}):
// refused without a usable transport when its first word is a network verb,
// translated for apk, run with the lock handling and the time-out of its verb.
int opkg_run_network_command(const std::vector<std::string> &command, opkg_result *result);
// A full argument vector (program first) with lock wait and one retry on opkg
// lock contention; `label` names it in the log.
int opkg_run_command(const std::string &label, const std::vector<std::string> &argv, int timeout_seconds,
                     opkg_result *result);
// One attempt, no lock handling.
int opkg_exec(const std::string &label, const std::vector<std::string> &argv, int timeout_seconds,
              opkg_result *result);
// Runs apk with `args` (30 s).
int opkg_apk_run(const std::vector<std::string> &args, opkg_result *result);
// Runs an opkg-style list command on apk and hands back its whole JSON text:
// 0; -3 time-out; -1 or -5 failure (an output that fills the capture is -1).
int opkg_apk_list(const std::vector<std::string> &command, std::string *json);
// The apk arguments of an opkg-style command (unknown commands unchanged).
std::vector<std::string> opkg_apk_command(const std::vector<std::string> &command);
// -5 when the output tells of a lack of space, else -1.
int opkg_classify_error(std::string_view output);
// The most telling part of a failed command's output, one line, at most 319
// characters; "no package manager output" when there is none.
std::string opkg_failure_excerpt(std::string_view output);
// Logs "Failed to <action> [package '<name>'] via <backend>: <excerpt>".
void opkg_log_failure(const char *action, const char *package, const opkg_result &result);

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

// 1 when another process holds the backend's lock, else 0.
int opkg_lock_probe();
// 0 once the lock is free, -1 when it is still held after 30 s.
int opkg_wait_lock(int step_seconds);
// Non-zero when the opkg lock stays held after waiting (0 for apk).
int opkg_lock_busy();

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
