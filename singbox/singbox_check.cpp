// sing-box's check command on a configuration directory, and its rule-set
// decompiler.
#include "singbox/singbox_check.h"

#include <cstring>
#include <vector>

#include "core/bash_executor.h"
#include "core/logger.h"
#include "core/singbox_binary.h"
#include "core/validators.h"

namespace {

constexpr const char kGen[] = "singbox_gen";
constexpr const char kFacade[] = "sing_box_facade";
constexpr size_t kCheckOutputMax = 4095;
constexpr size_t kDecompileOutputMax = 511;
constexpr int kDecompileTimeoutMs = 30000;

bool empty(const char *text) { return !text || !*text; }

}  // namespace

int singbox_gen_check_config(const char *config_dir, const char *label) {
  std::string binary;
  if (!singbox_binary_path(binary)) {
    logger_log(LOG_LEVEL_ERR, kGen, "%s config check failed: sing-box binary not found",
               empty(label) ? "sing-box generator" : label);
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

int singbox_check_config_quiet(const char *binary, const char *config_dir) {
  if (empty(binary) || empty(config_dir)) return -1;
  std::string output;
  command_outcome outcome;
  return run_check(binary, config_dir, &output, &outcome) == 0 ? 0 : -1;
}

int singbox_gen_check_config_with(const char *binary, const char *config_dir, const char *label) {
  if (empty(binary) || empty(config_dir)) return -1;
  const char *name = empty(label) ? "sing-box generator" : label;
  std::string output;
  command_outcome outcome;
  int rc = run_check(binary, config_dir, &output, &outcome);
  if (rc == 0) return 0;
  if (outcome.stopped_for_shutdown) return -1;
  size_t end = output.find_first_of("\r\n");
  std::string first = output.substr(0, end);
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
