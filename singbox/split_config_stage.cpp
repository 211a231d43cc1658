// The stage step of an apply (see split_config_stage.h).
#include "singbox/split_config_stage.h"

#include <memory>
#include <string>

#include "core/environment.h"
#include "core/logger.h"
#include "singbox/config_build.h"
#include "singbox/singbox_check.h"
#include "singbox/split_config.h"

namespace {

constexpr const char *kGen = "singbox_gen";
constexpr const char *kProcesses = "config_processes";
constexpr const char *kDefaultCustomDir = "/etc/kestrelix/sing-box.d";

}  // namespace

int generate_split_config(const config_record *config, apply_build &build, const char *config_dir, const char *rulesets_dir) {
  json_ptr document = config_build_singbox(config, build, rulesets_dir);
  if (!document) {
    logger_log(LOG_LEVEL_ERR, kGen, "Failed to build sing-box config");
    logger_log(LOG_LEVEL_ERR, kProcesses, "Failed to generate sing-box staged split config: config_dir=%s rulesets_dir=%s",
               config_dir ? config_dir : "", rulesets_dir ? rulesets_dir : "");
    return 0;
  }
  std::unique_ptr<split_config_t, decltype(&split_config_free)> split(
      split_config_from_document(std::move(document)), split_config_free);
  if (!split) return 0;
  logger_log(LOG_LEVEL_INFO, kGen, "Generated split config (bootstrap=%d)", 0);
  if (split_config_save(split.get(), config_dir) != 0) {
    logger_log(LOG_LEVEL_ERR, kProcesses, "Failed to save staged sing-box split config files into %s",
               config_dir ? config_dir : "");
    return 0;
  }
  // The files are written; the document is not needed for the check.
  split.reset();
  const std::string custom_dir = env_path(
      config && config->custom_config_dir && !config->custom_config_dir->empty() ? *config->custom_config_dir
                                                                                  : kDefaultCustomDir);
  if (split_config_copy_custom_files(custom_dir.c_str(), config_dir) < 0) {
    logger_log(LOG_LEVEL_ERR, kProcesses, "Failed to copy custom sing-box config files into staged dir %s", config_dir);
    return 0;
  }
  // A text this very binary accepted before (in this run or the last) is
  // not checked again.
  if (singbox_gen_check_config_cached(config_dir, "Generator-owned sing-box config") != 0) {
    logger_log(LOG_LEVEL_ERR, kProcesses, "sing-box generator final validation failed for %s", config_dir);
    return 0;
  }
  return 1;
}
