// The router's package manager backend (opkg, or apk on newer releases)
// behind one result convention: backend detection, commands run as argument
// vectors (never through a shell) with fixed time-outs, the package-manager
// lock, "no space left" recognition, and network verbs sent through the
// selected HTTP transport.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/redact.h"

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

// The outcome of one package-manager command.
struct opkg_result {
  int code = OPKG_ERROR;
  // Standard output and error together (at most OPKG_OUTPUT_MAX characters),
  // or a message of the package manager wrapper.
  std::string output;
  // Bytes of the program's output past what `output` keeps
  // (REDACT_LOST_UNKNOWN: some, how many is not known).
  size_t output_lost = 0;
  // The program's exit status; -1 when it did not run, timed out or was refused.
  int exit_code = -1;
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
// The most telling part of a failed command's output, one line, redacted
// and at most 319 bytes (kx_redact_excerpt, `lost` as it takes it); "no
// package manager output" when there is none.
std::string opkg_failure_excerpt(std::string_view output, size_t lost = 0);
// A record's output for a log line or a reply: redacted whole, then cut to
// REDACT_EXCERPT_MAX bytes and marked, what the record lost counted in.
std::string opkg_output_shown(const opkg_result &result);
// Logs "Failed to <action> [package '<name>'] via <backend>: <excerpt>".
void opkg_log_failure(const char *action, const char *package, const opkg_result &result);

// 1 when another process holds the backend's lock, else 0.
int opkg_lock_probe();
// 0 once the lock is free, -1 when it is still held after 30 s.
int opkg_wait_lock(int step_seconds);
// Non-zero when the opkg lock stays held after waiting (0 for apk).
int opkg_lock_busy();

// The record filled: code, exit status and output (cut to OPKG_OUTPUT_MAX,
// which adds to the `lost` bytes it already lacked); a null record is left
// alone.
void opkg_result_set(opkg_result *result, int code, int exit_code, std::string output, size_t lost = 0);
// "<backend> is busy (lock timeout)".
std::string opkg_busy_text();
// Runs an opkg listing ("list", "list-installed", ...) with the lock handling
// and reads its output whole (a long one cut short would lose the packages
// past the cut); false when it failed or filled the capture.
bool opkg_run_listing(const std::vector<std::string> &args, opkg_result *result, std::string *whole);
