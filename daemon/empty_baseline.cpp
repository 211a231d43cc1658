// The empty-baseline verdict (see empty_baseline.h).
#include "daemon/empty_baseline.h"

#include "apply/singbox_process.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"

namespace {

constexpr const char *kModule = "daemon";

int count_enabled_section(const char *name, void *user) {
  if (kx_uci_exists("kestrelix", name, "enabled") != 1 || kx_uci_section_enabled("kestrelix", name) == 1)
    ++*static_cast<int *>(user);
  return 0;
}

}  // namespace

int config_is_empty_baseline() {
  int enabled = 0;
  if (kx_uci_foreach_section("kestrelix", "section", count_enabled_section, &enabled) < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to enumerate UCI sections for empty-config verdict");
    return 0;
  }
  if (enabled > 0 || runtime_state_get_sections_runtime_enabled() > 0 || singbox_is_running() == 1) return 0;
  for (const char *name : {"xray", "trusttunnel_client", "naive", "fptn-client-cli"})
    if (process_is_running(name) > 0) return 0;
  return 1;
}
