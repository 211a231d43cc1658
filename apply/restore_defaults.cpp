// Restore to defaults (see restore_defaults.h). Log module "kestrelix".
#include "apply/restore_defaults.h"

#include <unistd.h>

#include "components/auto_install_state.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "health/failover.h"

namespace {

constexpr const char *kModule = "kestrelix";

int failed(std::string *error, const char *code) {
  if (error) *error = code;
  return -1;
}

}  // namespace

int config_restore_defaults(config_restore_result *out, std::string *error) {
  config_restore_result local;
  if (!out) out = &local;
  *out = config_restore_result{};
  if (error) error->clear();
  const std::string snapshot = env_path("/etc/kestrelix/defaults/kestrelix");
  const std::string target = env_path("/etc/config/kestrelix");
  if (access(snapshot.c_str(), R_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Default config snapshot is unavailable: %s", snapshot.c_str());
    return failed(error, "default_config_missing");
  }
  runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, "");
  runtime_state_clear_marker(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
  failover_state_clear();

  out->rollback = config_rollback();
  if (!out->rollback->ok) {
    logger_log(LOG_LEVEL_ERR, kModule, "Restore to default aborted: failed to stop runtime completely before replacing %s",
               target.c_str());
    return failed(error, "runtime_stop_failed");
  }
  // The configuration first: a failed copy must not leave the auto-install
  // state reset for a configuration that is still the user's.
  if (file_copy_atomic(snapshot.c_str(), target.c_str(), 0600) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore %s from %s", target.c_str(), snapshot.c_str());
    return failed(error, "config_replace_failed");
  }
  if (auto_install_state_save(auto_install_state{}) != 1) {
    logger_log(LOG_LEVEL_ERR, "auto_install", "Failed to reset persistent auto-install state");
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to reset persistent auto-install state before restoring defaults");
    return failed(error, "auto_install_state_reset_failed");
  }
  runtime_state_clear_marker(RUNTIME_MARKER_CONFIG_INVALID);
  logger_log(LOG_LEVEL_WARN, kModule, "Restored default configuration: %s -> %s", snapshot.c_str(), target.c_str());
  return 0;
}
