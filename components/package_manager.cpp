// The package manager wrapper: opkg or apk behind one result convention.
// Every command is an argument vector run without a shell; package names are
// validated before they reach one.
#include "components/package_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>

#include "components/installed_packages.h"
#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/http_transport_state.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "opkg_manager";
constexpr const char kOpkgLockPath[] = "/var/lock/opkg.lock";
// apk 3 as OpenWrt ships it locks /run/apk/db.lock; older builds the legacy
// paths below the database.
constexpr const char *kApkLockPaths[] = {"/run/apk/db.lock", "/lib/apk/db/lock", "/usr/lib/apk/db/lock"};
constexpr int kOpkgAttempts = 2;
constexpr int kOpkgLockStepSeconds = 2;
constexpr size_t kExcerptMax = 319;
constexpr size_t kProxyMax = 255;
constexpr int kIsUpgradableCapacity = 1000;
constexpr const char *kNetworkVerbs[] = {"update", "install", "upgrade", "download", "add", "fetch", "fix"};
constexpr const char *kNoSpaceMarkers[] = {"no space left on device", "no space left", "enospc", "disk full",
                                           "not enough free space", "not enough space", "insufficient disk space",
                                           "insufficient space", "verify_pkg_installable"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string join_words(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

void trace_param(const char *operation, const char *param, const char *value) {
  if (logger_trace_enabled())
    logger_log(LOG_LEVEL_DEBUG, kModule, "  [%s] param %s = '%s'", operation, param, value ? value : "NULL");
}

void set_result(opkg_result *result, int code, int exit_code, std::string output) {
  if (!result) return;
  result->code = code;
  result->exit_code = exit_code;
  if (output.size() > OPKG_OUTPUT_MAX) output.resize(OPKG_OUTPUT_MAX);
  result->output = std::move(output);
}

std::string busy_text() { return std::string(opkg_manager_name()) + " is busy (lock timeout)"; }

bool path_exists(const char *fixed_path) {
  struct stat st {};
  return stat(env_path(fixed_path).c_str(), &st) == 0;
}

bool program_on_path(const char *name) {
  const char *path = getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

opkg_backend_t detect_backend() {
  bool apk = program_on_path("apk");
  bool opkg = program_on_path("opkg");
  bool apk_dirs = path_exists("/etc/apk/repositories.d") || path_exists("/lib/apk/db");
  bool opkg_conf = path_exists("/etc/opkg.conf");
  if (apk && apk_dirs) return OPKG_BACKEND_APK;
  if (opkg && opkg_conf) return OPKG_BACKEND_OPKG;
  if (apk) return OPKG_BACKEND_APK;
  if (opkg) return OPKG_BACKEND_OPKG;
  return OPKG_BACKEND_UNKNOWN;
}

// ---------------------------------------------------------------------------
// Running commands.

struct captured_run {
  int status = -1;  // exit status, -1 when it did not run or timed out
  std::string output;
};

captured_run run_captured(const std::vector<std::string> &argv, int timeout_seconds, size_t limit) {
  captured_run run;
  run.status = command_run_argv_timeout(argv, timeout_seconds * 1000, &run.output, limit);
  return run;
}

bool shows_lock_contention(std::string_view output) {
  bool could_not_lock = contains(output, "Could not lock /var/lock/opkg.lock") &&
                        (contains(output, "Resource temporarily unavailable") ||
                         contains(output, "resource temporarily unavailable"));
  return could_not_lock || contains(output, "Another app is currently holding the opkg lock");
}

std::string_view first_word(const std::vector<std::string> &command) {
  return command.empty() ? std::string_view() : std::string_view(command.front());
}

bool is_network_verb(std::string_view word) {
  return std::find(std::begin(kNetworkVerbs), std::end(kNetworkVerbs), word) != std::end(kNetworkVerbs);
}

int timeout_for(std::string_view verb) {
  if (verb == "update") return OPKG_TIMEOUT_UPDATE_SECONDS;
  if (verb == "install" || verb == "upgrade" || verb == "remove") return OPKG_TIMEOUT_CHANGE_SECONDS;
  return OPKG_TIMEOUT_DEFAULT_SECONDS;
}

// The environment a network command runs with: none for a direct transport,
// the bootstrap carrier as every proxy variable for a bootstrap one. False
// (and the record filled) when no usable transport is selected.
bool transport_environment(std::vector<std::string> *env, opkg_result *result) {
  http_transport_info_t info;
  http_transport_get_info(&info);
  const char *backend = opkg_manager_name();
  bool bootstrap = info.state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || info.state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK;
  if (info.state == HTTP_TRANSPORT_DIRECT_PRIMARY || info.state == HTTP_TRANSPORT_DIRECT_FALLBACK) {
    logger_log(LOG_LEVEL_INFO, kModule, "%s network operation using selected transport: %s", backend, "direct");
    return true;
  }
  if (bootstrap) {
    size_t scheme = info.detail.find("://");
    if (scheme != std::string::npos && scheme + 3 < info.detail.size()) {
      std::string proxy = "http://" + info.detail.substr(scheme + 3);
      if (proxy.size() <= kProxyMax) {
        for (const char *name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "FTP_PROXY", "ftp_proxy"})
          env->push_back(std::string(name) + "=" + proxy);
        for (const char *name : {"ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) env->push_back(std::string(name) + "=");
        logger_log(LOG_LEVEL_INFO, kModule, "%s network operation using selected transport: %s", backend, "bootstrap");
        return true;
      }
    }
  }
  const char *label = http_transport_state_label(info.state);
  logger_log(LOG_LEVEL_WARN, kModule, "Refusing %s network operation: selected transport is %s%s", backend, label,
             bootstrap ? " but bootstrap runtime is unavailable" : "");
  set_result(result, OPKG_ERROR, -1, std::string("Selected package transport is unavailable: ") + label);
  return false;
}

std::vector<std::string> backend_argv(const std::vector<std::string> &env, const std::vector<std::string> &args) {
  std::vector<std::string> argv;
  if (!env.empty()) {
    argv.emplace_back("env");
    argv.insert(argv.end(), env.begin(), env.end());
  }
  argv.emplace_back(opkg_manager_name());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// ---------------------------------------------------------------------------
// Locks.

int probe_opkg_lock() {
  std::string path = env_path(kOpkgLockPath);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      logger_log(LOG_LEVEL_DEBUG, kModule, "Failed to open OPKG lock file %s: %s", path.c_str(), strerror(errno));
    return 0;
  }
  int held = 0;
  if (lockf(fd, F_TLOCK, 0) == 0) {
    if (lockf(fd, F_ULOCK, 0) != 0) logger_log(LOG_LEVEL_DEBUG, kModule, "Failed to release OPKG lock probe: %s", strerror(errno));
  } else if (errno == EACCES || errno == EAGAIN) {
    held = 1;
  } else {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Failed to probe OPKG lock file %s: %s", path.c_str(), strerror(errno));
  }
  close(fd);
  return held;
}

int probe_apk_lock() {
  for (const char *fixed : kApkLockPaths) {
    std::string path = env_path(fixed);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR)
        logger_log(LOG_LEVEL_DEBUG, kModule, "Failed to open APK lock file %s: %s", path.c_str(), strerror(errno));
      continue;
    }
    int held = -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      held = 0;
    } else if (errno == EWOULDBLOCK) {
      held = 1;
    } else {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Failed to probe APK lock file %s: %s", path.c_str(), strerror(errno));
    }
    close(fd);
    if (held >= 0) return held;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Output readers.

bool is_blank_char(unsigned char c) { return c <= 32 || c == 127; }

std::string collapse_blanks(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  for (unsigned char c : text) {
    if (is_blank_char(c)) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out += static_cast<char>(c);
  }
  if (out.size() > kExcerptMax) out.resize(kExcerptMax);
  return out;
}

std::string_view last_non_blank_line(std::string_view output) {
  size_t end = output.size();
  while (end > 0 && is_blank_char(static_cast<unsigned char>(output[end - 1]))) --end;
  size_t start = output.find_last_of("\r\n", end == 0 ? 0 : end - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  return output.substr(start, end - start);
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
  std::vector<std::string> argv{opkg_manager_name(), "list", package};
  captured_run run = run_captured(argv, OPKG_TIMEOUT_DEFAULT_SECONDS, OPKG_APK_LIST_CAPTURE);
  if (run.status != 0) {
    set_result(result, run.status < 0 ? OPKG_TIMEOUT : opkg_classify_error(run.output), run.status, run.output);
    return OPKG_ERROR;
  }
  std::string_view rest(run.output);
  std::string_view name(package);
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view candidate = rest.substr(0, lf);
    size_t end = candidate.find_first_of(" \t");
    if (candidate.substr(0, end) == name) {
      *line = std::string(candidate);
      set_result(result, OPKG_SUCCESS, 0, *line);
      return OPKG_SUCCESS;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  set_result(result, OPKG_ERROR, 0, "");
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
    set_result(result, OPKG_SUCCESS, 0, "Update skipped (last update < 1 hour ago)");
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
    set_result(result, OPKG_INVALID_ARGS, -1, "Package name is NULL");
    return OPKG_INVALID_ARGS;
  }
  if (!is_valid_package_name(package)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid package name: %s", package);
    set_result(result, OPKG_INVALID_ARGS, -1, std::string("Invalid package name: ") + package);
    return OPKG_INVALID_ARGS;
  }
  if (opkg_lock_busy()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot %s '%s': %s is busy", verb, package, opkg_manager_name());
    set_result(result, OPKG_ERROR, -1, busy_text());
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

namespace {
std::atomic<int> g_backend{0};  // 0: not detected yet
}  // namespace

opkg_backend_t opkg_detect_manager() {
  int backend = g_backend.load();
  if (backend == 0) {
    backend = detect_backend();
    g_backend.store(backend);
  }
  return static_cast<opkg_backend_t>(backend);
}

void opkg_detect_reset() { g_backend.store(0); }

const char *opkg_manager_name() {
  switch (opkg_detect_manager()) {
    case OPKG_BACKEND_OPKG: return "opkg";
    case OPKG_BACKEND_APK: return "apk";
    default: return "unknown";
  }
}

const char *opkg_result_name(int code) {
  switch (code) {
    case OPKG_SUCCESS: return "Success";
    case OPKG_ERROR: return "Error";
    case OPKG_NOT_FOUND: return "Not found";
    case OPKG_TIMEOUT: return "Timeout";
    case OPKG_INVALID_ARGS: return "Invalid arguments";
    case OPKG_NO_SPACE: return "No space left";
    default: return "Unknown status";
  }
}

int opkg_classify_error(std::string_view output) {
  if (output.empty()) return OPKG_ERROR;
  std::string text = lower(output);
  for (const char *marker : kNoSpaceMarkers)
    if (contains(text, marker)) return OPKG_NO_SPACE;
  if (contains(text, "only have") && contains(text, "available on filesystem")) return OPKG_NO_SPACE;
  return OPKG_ERROR;
}

int opkg_exec(const std::string &label, const std::vector<std::string> &argv, int timeout_seconds,
              opkg_result *result) {
  if (argv.empty()) return OPKG_INVALID_ARGS;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Executing %s command: %s", opkg_manager_name(), label.c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Full command: %s (timeout: %d sec)", join_words(argv).c_str(), timeout_seconds);
  captured_run run = run_captured(argv, timeout_seconds, OPKG_OUTPUT_MAX);
  if (run.status < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Command timed out or failed to execute");
    set_result(result, OPKG_TIMEOUT, -1, "Command timed out after " + std::to_string(timeout_seconds) + " seconds");
    return OPKG_TIMEOUT;
  }
  int code = run.status == 0 ? OPKG_SUCCESS : opkg_classify_error(run.output);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Command exited with code: %d", run.status);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Command output (%zu bytes): %s", run.output.size(), run.output.c_str());
  set_result(result, code, run.status, std::move(run.output));
  return code;
}

int opkg_run_command(const std::string &label, const std::vector<std::string> &argv, int timeout_seconds,
                     opkg_result *result) {
  opkg_result local;
  if (!result) result = &local;
  bool opkg = opkg_detect_manager() == OPKG_BACKEND_OPKG;
  int attempts = opkg ? kOpkgAttempts : 1;
  for (int attempt = 1;; ++attempt) {
    if (opkg && opkg_lock_busy()) {
      set_result(result, OPKG_ERROR, -1, busy_text());
      return OPKG_ERROR;
    }
    int rc = opkg_exec(label, argv, timeout_seconds, result);
    if (rc == OPKG_SUCCESS || result->output.empty() || !shows_lock_contention(result->output) || attempt >= attempts)
      return rc;
    logger_log(LOG_LEVEL_WARN, kModule, "%s lock contention detected during command '%s', waiting and retrying once",
               opkg_manager_name(), label.c_str());
  }
}

std::vector<std::string> opkg_apk_command(const std::vector<std::string> &command) {
  const std::string wait = std::to_string(OPKG_LOCK_WAIT_SECONDS);
  std::string_view verb = first_word(command);
  std::vector<std::string> rest(command.empty() ? command.end() : command.begin() + 1, command.end());
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  if (command.size() == 1 && verb == "update") return {"--wait", wait, "update"};
  if (command.size() == 1 && verb == "list-installed")
    return {"query", "--installed", "--fields", "name,version", "--format", "json", "*"};
  if (command.size() == 1 && verb == "list-upgradable")
    return {"query", "--upgradable", "--fields", "name,version", "--format", "json", "*"};
  if (command.size() == 1 && verb == "--version") return {"--version"};
  if (command.size() > 1 && verb == "install") return with({"--wait", wait, "add"}, rest);
  if (command.size() > 1 && verb == "remove") {
    if (!rest.empty() && rest.front() == "--force-removal-of-dependent-packages") rest.erase(rest.begin());
    return with({"--wait", wait, "del"}, rest);
  }
  if (command.size() == 1 && verb == "upgrade") return {"--wait", wait, "upgrade"};
  if (command.size() > 1 && verb == "upgrade") return with({"--wait", wait, "add", "--upgrade"}, rest);
  if (command.size() > 1 && verb == "info")
    return with({"query", "--all-matches", "--match", "name", "--fields", "name,version,status", "--format", "json"},
                rest);
  return command;
}

int opkg_run_network_command(const std::vector<std::string> &command, opkg_result *result) {
  opkg_result local;
  if (!result) result = &local;
  if (opkg_detect_manager() == OPKG_BACKEND_UNKNOWN) {
    logger_log(LOG_LEVEL_ERR, kModule, "No supported package manager found (opkg/apk)");
    set_result(result, OPKG_ERROR, -1, "No supported package manager found");
    return OPKG_ERROR;
  }
  if (command.empty()) {
    set_result(result, OPKG_INVALID_ARGS, -1, "Invalid arguments");
    return OPKG_INVALID_ARGS;
  }
  std::vector<std::string> env;
  if (is_network_verb(first_word(command)) && !transport_environment(&env, result)) return OPKG_ERROR;
  std::vector<std::string> args =
      opkg_detect_manager() == OPKG_BACKEND_APK ? opkg_apk_command(command) : command;
  return opkg_run_command(join_words(command), backend_argv(env, args), timeout_for(first_word(command)), result);
}

int opkg_apk_run(const std::vector<std::string> &args, opkg_result *result) {
  std::vector<std::string> argv{"apk"};
  argv.insert(argv.end(), args.begin(), args.end());
  return opkg_exec(join_words(args), argv, OPKG_TIMEOUT_DEFAULT_SECONDS, result);
}

int opkg_apk_list(const std::vector<std::string> &command, std::string *json) {
  if (!json) return OPKG_ERROR;
  std::vector<std::string> argv{"apk"};
  std::vector<std::string> args = opkg_apk_command(command);
  argv.insert(argv.end(), args.begin(), args.end());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Executing apk command: %s", join_words(command).c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Full command: %s (timeout: %d sec)", join_words(argv).c_str(),
             OPKG_TIMEOUT_DEFAULT_SECONDS);
  captured_run run = run_captured(argv, OPKG_TIMEOUT_DEFAULT_SECONDS, OPKG_APK_LIST_CAPTURE);
  if (run.status < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "APK package list command timed out or failed to execute");
    return OPKG_TIMEOUT;
  }
  logger_log(LOG_LEVEL_DEBUG, kModule, "APK package list command exited with code %d (%zu bytes)", run.status,
             run.output.size());
  if (run.status != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "APK package list command failed (exit code %d): %.512s", run.status,
               run.output.c_str());
    return opkg_classify_error(run.output);
  }
  if (run.output.size() >= OPKG_APK_LIST_CAPTURE - 1) {
    logger_log(LOG_LEVEL_ERR, kModule, "APK package list output exceeded %u-byte capture limit",
               static_cast<unsigned>(OPKG_APK_LIST_CAPTURE));
    return OPKG_ERROR;
  }
  *json = std::move(run.output);
  return OPKG_SUCCESS;
}

std::string opkg_failure_excerpt(std::string_view output) {
  size_t start = output.rfind("Unknown package");
  if (start == std::string_view::npos) {
    size_t error = output.rfind("ERROR:");
    size_t collected = output.rfind("Collected errors:");
    if (error == std::string_view::npos) start = collected;
    else if (collected == std::string_view::npos) start = error;
    else start = std::max(error, collected);
  }
  std::string excerpt =
      collapse_blanks(start != std::string_view::npos ? output.substr(start) : last_non_blank_line(output));
  return excerpt.empty() ? "no package manager output" : excerpt;
}

void opkg_log_failure(const char *action, const char *package, const opkg_result &result) {
  std::string excerpt = opkg_failure_excerpt(result.output);
  if (package)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to %s package '%s' via %s: %s", action, package, opkg_manager_name(),
               excerpt.c_str());
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to %s via %s: %s", action, opkg_manager_name(), excerpt.c_str());
}

// ---------------------------------------------------------------------------
// Locks.

int opkg_lock_probe() {
  switch (opkg_detect_manager()) {
    case OPKG_BACKEND_OPKG: return probe_opkg_lock();
    case OPKG_BACKEND_APK: return probe_apk_lock();
    default: return 0;
  }
}

int opkg_wait_lock(int step_seconds) {
  opkg_backend_t backend = opkg_detect_manager();
  if (backend != OPKG_BACKEND_OPKG && backend != OPKG_BACKEND_APK) return 0;
  int step = std::max(step_seconds, 1);
  int waited = 0;
  while (opkg_lock_probe() && waited < OPKG_LOCK_WAIT_SECONDS) {
    logger_log(LOG_LEVEL_INFO, kModule, "%s is busy (package manager lock), waiting... (%d/%d sec)",
               opkg_manager_name(), waited, OPKG_LOCK_WAIT_SECONDS);
    int slice = std::min(step, OPKG_LOCK_WAIT_SECONDS - waited);
    env_sleep_ms(static_cast<int64_t>(slice) * 1000);
    waited += slice;
  }
  if (waited >= OPKG_LOCK_WAIT_SECONDS && opkg_lock_probe()) {
    logger_log(LOG_LEVEL_ERR, kModule, "%s lock timeout after %d seconds", opkg_manager_name(), OPKG_LOCK_WAIT_SECONDS);
    return -1;
  }
  if (waited > 0) logger_log(LOG_LEVEL_INFO, kModule, "%s lock released after %d seconds", opkg_manager_name(), waited);
  return 0;
}

int opkg_lock_busy() {
  if (opkg_detect_manager() != OPKG_BACKEND_OPKG) return 0;
  return opkg_wait_lock(kOpkgLockStepSeconds) != 0;
}

// ---------------------------------------------------------------------------
// Parsers.

int opkg_parse_list_line(std::string_view line, opkg_package_info *package) {
  if (!package || line.empty() || line.front() == '\r' || line.front() == '\n' || contains(line, "ERROR:")) return -1;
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
    set_result(result, OPKG_ERROR, -1, busy_text());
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
    set_result(result, OPKG_INVALID_ARGS, -1, "Package path is NULL or empty");
    return OPKG_INVALID_ARGS;
  }
  // An absolute path only: a relative one could be read as an option or a
  // package name by the package manager.
  if (path[0] != '/' || access(path, R_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Package file is not readable: %s", path);
    set_result(result, OPKG_NOT_FOUND, -1, std::string("Package file is not readable: ") + path);
    return OPKG_NOT_FOUND;
  }
  if (opkg_lock_busy()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot install file '%s': %s is busy", path, opkg_manager_name());
    set_result(result, OPKG_ERROR, -1, busy_text());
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
    set_result(result, OPKG_ERROR, -1, busy_text());
    return OPKG_ERROR;
  }
  if (package && !is_valid_package_name(package)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid package name: %s", package);
    set_result(result, OPKG_INVALID_ARGS, -1, std::string("Invalid package name: ") + package);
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
    logger_log(LOG_LEVEL_ERR, kModule, "APK availability output for '%s': %s", package, result.output.c_str());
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
    captured_run run = run_captured({"opkg", "list-upgradable"}, OPKG_TIMEOUT_DEFAULT_SECONDS, OPKG_APK_LIST_CAPTURE);
    if (run.status != 0 || run.output.size() >= OPKG_APK_LIST_CAPTURE - 1) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to get upgradable packages list");
      return -1;
    }
    *packages = parse_list_lines(run.output, capacity, 1, 1);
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
    captured_run run = run_captured({"opkg", "list-installed"}, OPKG_TIMEOUT_DEFAULT_SECONDS, OPKG_APK_LIST_CAPTURE);
    if (run.status != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to get installed packages list");
      return -1;
    }
    *packages = parse_list_lines(run.output, max_count, 1, 0);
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
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to install '%s': %s", package, install.output.c_str());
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
