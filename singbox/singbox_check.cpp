// sing-box's check command on a configuration directory, and its rule-set
// decompiler.
#include "singbox/singbox_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/bash_executor.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/redact.h"
#include "core/singbox_binary.h"
#include "core/validators.h"
#include "engine/config_check_cache.h"
#include "platform/unique_dir.h"

namespace {

constexpr const char *kGen = "singbox_gen";
constexpr const char *kFacade = "sing_box_facade";
constexpr size_t kCheckOutputMax = 4095;
constexpr size_t kDecompileOutputMax = 511;
constexpr int kDecompileTimeoutMs = 30000;

bool empty(const char *text) { return !text || !*text; }

const char *check_name(const char *label) { return empty(label) ? "sing-box generator" : label; }

}  // namespace

int singbox_gen_check_config(const char *config_dir, const char *label) {
  std::string binary;
  if (!singbox_binary_path(binary)) {
    logger_log(LOG_LEVEL_ERR, kGen, "%s config check failed: sing-box binary not found", check_name(label));
    return -1;
  }
  return singbox_gen_check_config_with(binary.c_str(), config_dir, label);
}

namespace {

// A check of a build that the daemon's stop will never run ends with the
// stop (and is not started after it): a refusal, never a pass.
int run_check(const char *binary, const char *config_dir, std::string *output, command_outcome *outcome) {
  // sing-box colours its level words even without a terminal; the flag keeps
  // escape codes out of the log.
  std::vector<std::string> argv = {binary, "check", "-C", config_dir, "--disable-color"};
  return command_run_argv_timeout(argv, singbox_check_timeout_ms(), output, kCheckOutputMax, outcome,
                                  command_stop::on_shutdown);
}

}  // namespace

namespace {

// What the engine reads from a configuration directory: its regular ".json"
// files in name order, each as its name and its text; none when the
// directory or a file cannot be read.
std::optional<std::string> directory_text(const char *config_dir) {
  unique_dir dir(opendir(config_dir));
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir.get()))
    if (text_ends_with(entry->d_name, ".json")) names.emplace_back(entry->d_name);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string &name : names) {
    const std::string path = std::string(config_dir) + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) continue;
    std::optional<std::string> body = file_read_all(path.c_str());
    if (!body) return std::nullopt;
    // The name ends at a NUL and the body is prefixed by its length, so no
    // two different directories give the same text.
    text += name;
    text.push_back('\0');
    text += std::to_string(body->size());
    text.push_back('\0');
    text += *body;
  }
  return text;
}

}  // namespace

int singbox_gen_check_config_cached(const char *config_dir, const char *label) {
  std::string binary;
  if (empty(config_dir) || !singbox_binary_path(binary)) return singbox_gen_check_config(config_dir, label);
  const std::optional<std::string> text = directory_text(config_dir);
  ConfigCheckTicket ticket;
  bool hit = false;
  if (!text || config_check_cache_lookup(CONFIG_CHECK_SINGBOX, binary.c_str(), text->data(), text->size(), &ticket,
                                         &hit) != 0)
    return singbox_gen_check_config_with(binary.c_str(), config_dir, label);
  if (hit) {
    logger_log(LOG_LEVEL_DEBUG, kGen, "%s config check: accepted before by this sing-box binary", check_name(label));
    return 0;
  }
  const int rc = singbox_gen_check_config_with(binary.c_str(), config_dir, label);
  if (rc == 0) config_check_cache_store(binary.c_str(), ticket);
  return rc;
}

int singbox_check_config_quiet(const char *binary, const char *config_dir) {
  if (empty(binary) || empty(config_dir)) return -1;
  std::string output;
  command_outcome outcome;
  return run_check(binary, config_dir, &output, &outcome) == 0 ? 0 : -1;
}

int singbox_gen_check_config_with(const char *binary, const char *config_dir, const char *label) {
  if (empty(binary) || empty(config_dir)) return -1;
  const char *name = check_name(label);
  std::string output;
  command_outcome outcome;
  int rc = run_check(binary, config_dir, &output, &outcome);
  if (rc == 0) return 0;
  if (outcome.stopped_for_shutdown) return -1;
  // The first line, redacted whole; when it fills the capture, more of it
  // was not kept.
  const size_t end = output.find_first_of("\r\n");
  const size_t lost = end == std::string::npos && output.size() >= kCheckOutputMax ? REDACT_LOST_UNKNOWN : 0;
  const std::string first = kx_redact_excerpt(std::string_view(output).substr(0, end), REDACT_EXCERPT_MAX, lost);
  if (first.empty())
    logger_log(LOG_LEVEL_ERR, kGen, "%s config check failed", name);
  else
    logger_log(LOG_LEVEL_ERR, kGen, "%s config check failed: %s", name, first.c_str());
  return -1;
}

int decompile_ruleset(const char *srs_path, const char *json_path, std::string *output, bool capture) {
  if (output) output->clear();
  if (!is_shell_safe(srs_path) || !is_shell_safe(json_path)) {
    logger_log(LOG_LEVEL_ERR, kFacade, "Unsafe path in decompile_ruleset: srs=%s json=%s",
               srs_path ? srs_path : "NULL", json_path ? json_path : "NULL");
    if (output) *output = "Invalid path characters";
    return -1;
  }
  std::string binary;
  if (!singbox_binary_path(binary)) binary = "sing-box";
  std::vector<std::string> argv = {binary, "rule-set", "decompile", srs_path, "-o", json_path};
  // Captured even when the caller does not want it: the daemon's own
  // standard error is no place for the tool's chatter.
  std::string captured;
  int rc = command_run_argv_timeout(argv, kDecompileTimeoutMs, &captured, kDecompileOutputMax);
  if (output && capture) *output = std::move(captured);
  return rc;
}
