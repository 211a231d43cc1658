// Restore to defaults: stop the runtime and put the packaged default
// configuration in place of /etc/config/kestrelix.
#pragma once

#include <cstdint>
#include <string>

struct config_restore_result {
  int32_t rollback_result = 0;
  uint8_t rollback_done = 0;
};

constexpr size_t CONFIG_RESTORE_ERROR_MAX = 127;

// 0 on success, -1 on failure with `error` (at most 127 characters) set.
int config_restore_defaults(config_restore_result *out, std::string *error);
