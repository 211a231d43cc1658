// Automatic DNS recovery's timer and settings entry points (see dns_recovery.h).
#include "dns/dns_recovery.h"

#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/unavailable.h"
#include "dns/dns_recovery_hooks.h"

namespace {

constexpr uint32_t kReloadFull = 0x1;

}  // namespace

int dns_recovery_bootstrap_retry_valid() {
  feature_unavailable("dns_manager", "the bootstrap DNS retry");
  return 0;
}

void dns_recovery_discard_when_disabled() {
  dns_recovery_pending_t pending;
  if (runtime_state_dns_recovery_pending(&pending) != 0) {
    logger_log(LOG_LEVEL_ERR, "daemon", "Failed to inspect pending DNS Recovery runtime state");
    return;
  }
  if (!pending.pending) return;
  if (pending.has_return) {
    // The engine runs a temporary fallback: only a rebuild with the
    // configured DNS takes it away.
    dns_recovery_request_reload(kReloadFull);
    logger_log(LOG_LEVEL_INFO, "daemon", "Automatic DNS Recovery is disabled; queued reload with configured UCI DNS");
    return;
  }
  if (runtime_state_clear_dns_recovery() != 0)
    logger_log(LOG_LEVEL_ERR, "daemon", "Failed to discard pending DNS Recovery state after automatic recovery was disabled");
  else
    logger_log(LOG_LEVEL_INFO, "daemon", "Discarded pending DNS recovery state because automatic DNS recovery is disabled");
}
