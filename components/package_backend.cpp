// The package manager backend (see package_backend.h). Every command is an
// argument vector run without a shell.
#include "components/package_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/redact.h"

namespace {

constexpr const char *kModule = "opkg_manager";
constexpr const char *kOpkgLockPath = "/var/lock/opkg.lock";
// apk 3 as OpenWrt ships it locks /run/apk/db.lock; older builds the legacy
// paths below the database.
constexpr const char *kApkLockPaths[] = {"/run/apk/db.lock", "/lib/apk/db/lock", "/usr/lib/apk/db/lock"};
constexpr int kOpkgAttempts = 2;
constexpr int kOpkgLockStepSeconds = 2;
constexpr size_t kExcerptMax = 319;
constexpr size_t kProxyMax = 255;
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

// One run: the record keeps at most OPKG_OUTPUT_MAX characters of the
// output, `whole` (when given) all of it up to `limit`.
int exec_once(const std::string &label, const std::vector<std::string> &argv, int timeout_seconds, size_t limit,
              opkg_result *result, std::string *whole) {
  if (argv.empty()) return OPKG_INVALID_ARGS;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Executing %s command: %s", opkg_manager_name(), label.c_str());
  logger_log(LOG_LEVEL_DEBUG, kModule, "Full command: %s (timeout: %d sec)", join_words(argv).c_str(), timeout_seconds);
  captured_run run = run_captured(argv, timeout_seconds, limit);
  if (run.status < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Command timed out or failed to execute");
    opkg_result_set(result, OPKG_TIMEOUT, -1, "Command timed out after " + std::to_string(timeout_seconds) + " seconds");
    return OPKG_TIMEOUT;
  }
  int code = run.status == 0 ? OPKG_SUCCESS : opkg_classify_error(run.output);
  logger_log(LOG_LEVEL_DEBUG, kModule, "Command exited with code: %d", run.status);
  const size_t lost = run.output.size() >= limit ? REDACT_LOST_UNKNOWN : 0;  // the capture is full
  logger_log(LOG_LEVEL_DEBUG, kModule, "Command output (%zu bytes): %s", run.output.size(),
             kx_redact_excerpt(run.output, REDACT_EXCERPT_MAX, lost).c_str());
  if (whole) *whole = run.output;
  opkg_result_set(result, code, run.status, std::move(run.output), lost);
  return code;
}

// One run with opkg's lock: waited for first, and one retry when opkg itself
// reports contention.
int run_locked(const std::string &label, const std::vector<std::string> &argv, int timeout_seconds, size_t limit,
               opkg_result *result, std::string *whole) {
  opkg_result local;
  if (!result) result = &local;
  bool opkg = opkg_detect_manager() == OPKG_BACKEND_OPKG;
  int attempts = opkg ? kOpkgAttempts : 1;
  for (int attempt = 1;; ++attempt) {
    if (opkg && opkg_lock_busy()) {
      opkg_result_set(result, OPKG_ERROR, -1, opkg_busy_text());
      return OPKG_ERROR;
    }
    int rc = exec_once(label, argv, timeout_seconds, limit, result, whole);
    if (rc == OPKG_SUCCESS || result->output.empty() || !shows_lock_contention(result->output) || attempt >= attempts)
      return rc;
    logger_log(LOG_LEVEL_WARN, kModule, "%s lock contention detected during command '%s', waiting and retrying once",
               opkg_manager_name(), label.c_str());
  }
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
  opkg_result_set(result, OPKG_ERROR, -1, std::string("Selected package transport is unavailable: ") + label);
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
  return out;
}

std::string_view last_non_blank_line(std::string_view output) {
  size_t end = output.size();
  while (end > 0 && is_blank_char(static_cast<unsigned char>(output[end - 1]))) --end;
  size_t start = output.find_last_of("\r\n", end == 0 ? 0 : end - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  return output.substr(start, end - start);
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
  return exec_once(label, argv, timeout_seconds, OPKG_OUTPUT_MAX, result, nullptr);
}

int opkg_run_command(const std::string &label, const std::vector<std::string> &argv, int timeout_seconds,
                     opkg_result *result) {
  return run_locked(label, argv, timeout_seconds, OPKG_OUTPUT_MAX, result, nullptr);
}

namespace {

// The apk form of an opkg command: the verb, whether it comes with further
// words (which follow apk's words), and apk's words, blank-separated, where
// "WAIT" stands for the lock wait in seconds. `dropped` is an opkg option
// apk has no use for, left out when it is the first further word.
struct apk_form {
  const char *verb;
  bool with_words;
  const char *words;
  const char *dropped = nullptr;
};

constexpr apk_form kApkForms[] = {
    {"update", false, "--wait WAIT update"},
    {"list-installed", false, "query --installed --fields name,version --format json *"},
    {"list-upgradable", false, "query --upgradable --fields name,version --format json *"},
    {"--version", false, "--version"},
    {"install", true, "--wait WAIT add"},
    {"remove", true, "--wait WAIT del", "--force-removal-of-dependent-packages"},
    {"upgrade", false, "--wait WAIT upgrade"},
    {"upgrade", true, "--wait WAIT add --upgrade"},
    {"info", true, "query --all-matches --match name --fields name,version,status --format json"},
};

std::vector<std::string> apk_words(const apk_form &form, const std::vector<std::string> &command) {
  std::vector<std::string> out;
  for (std::string_view words = form.words; !words.empty();) {
    const size_t blank = words.find(' ');
    const std::string_view word = words.substr(0, blank);
    out.emplace_back(word == "WAIT" ? std::to_string(OPKG_LOCK_WAIT_SECONDS) : std::string(word));
    words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
  }
  auto rest = command.begin() + 1;
  if (rest != command.end() && form.dropped && *rest == form.dropped) ++rest;
  out.insert(out.end(), rest, command.end());
  return out;
}

}  // namespace

std::vector<std::string> opkg_apk_command(const std::vector<std::string> &command) {
  if (command.empty()) return command;
  const bool with_words = command.size() > 1;
  for (const apk_form &form : kApkForms)
    if (form.with_words == with_words && command.front() == form.verb) return apk_words(form, command);
  return command;
}

int opkg_run_network_command(const std::vector<std::string> &command, opkg_result *result) {
  opkg_result local;
  if (!result) result = &local;
  if (opkg_detect_manager() == OPKG_BACKEND_UNKNOWN) {
    logger_log(LOG_LEVEL_ERR, kModule, "No supported package manager found (opkg/apk)");
    opkg_result_set(result, OPKG_ERROR, -1, "No supported package manager found");
    return OPKG_ERROR;
  }
  if (command.empty()) {
    opkg_result_set(result, OPKG_INVALID_ARGS, -1, "Invalid arguments");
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
               kx_redact_excerpt(run.output, REDACT_EXCERPT_MAX,
                                 run.output.size() >= OPKG_APK_LIST_CAPTURE ? REDACT_LOST_UNKNOWN : 0)
                   .c_str());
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

std::string opkg_failure_excerpt(std::string_view output, size_t lost) {
  size_t start = output.rfind("Unknown package");
  if (start == std::string_view::npos) {
    size_t error = output.rfind("ERROR:");
    size_t collected = output.rfind("Collected errors:");
    if (error == std::string_view::npos) start = collected;
    else if (collected == std::string_view::npos) start = error;
    else start = std::max(error, collected);
  }
  // To the output's end: redacted whole before it is cut.
  std::string excerpt = kx_redact_excerpt(
      collapse_blanks(start != std::string_view::npos ? output.substr(start) : last_non_blank_line(output)),
      kExcerptMax, lost);
  return excerpt.empty() ? "no package manager output" : excerpt;
}

std::string opkg_output_shown(const opkg_result &result) {
  return kx_redact_excerpt(result.output, REDACT_EXCERPT_MAX, result.output_lost);
}

void opkg_log_failure(const char *action, const char *package, const opkg_result &result) {
  const std::string excerpt = opkg_failure_excerpt(result.output, result.output_lost);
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
// Helpers of the operations built on the backend.

void opkg_result_set(opkg_result *result, int code, int exit_code, std::string output, size_t lost) {
  if (!result) return;
  result->code = code;
  result->exit_code = exit_code;
  if (output.size() > OPKG_OUTPUT_MAX) {
    if (lost != REDACT_LOST_UNKNOWN) lost += output.size() - OPKG_OUTPUT_MAX;
    output.resize(OPKG_OUTPUT_MAX);
  }
  result->output = std::move(output);
  result->output_lost = lost;
}

std::string opkg_busy_text() { return std::string(opkg_manager_name()) + " is busy (lock timeout)"; }

// An opkg listing read whole (a long one cut short would lose the packages
// past the cut); false when it failed or filled the capture.
bool opkg_run_listing(const std::vector<std::string> &args, opkg_result *result, std::string *whole) {
  std::vector<std::string> argv{"opkg"};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = run_locked(join_words(args), argv, OPKG_TIMEOUT_DEFAULT_SECONDS, OPKG_APK_LIST_CAPTURE, result, whole);
  return rc == OPKG_SUCCESS && whole->size() < OPKG_APK_LIST_CAPTURE - 1;
}
