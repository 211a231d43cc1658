// Restore to defaults: stop the runtime and put the packaged default
// configuration in place of /etc/config/kestrelix; the runtime stays stopped.
#pragma once

#include <optional>
#include <string>

#include "apply/config_teardown.h"

struct config_restore_result {
  // The stop's status; none when the rollback did not run (a restore refused
  // before it stops nothing).
  std::optional<config_rollback_status> rollback;
};

constexpr size_t CONFIG_RESTORE_ERROR_MAX = 127;

// 0 on success, -1 on failure with `error` (at most 127 characters) set:
// "default_config_missing", "runtime_stop_failed",
// "auto_install_state_reset_failed" or "config_replace_failed".
int config_restore_defaults(config_restore_result *out, std::string *error);
