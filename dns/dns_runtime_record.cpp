// Recording the started engine's DNS runtime (see dns_runtime_record.h).
#include "dns/dns_runtime_record.h"

#include "core/logger.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_main_cycle.h"

namespace {

constexpr const char *kModule = "health_monitor";

}  // namespace

int dns_recovery_record_applied_runtime() {
  if (!dns_applied_runtime_store_live()) return 0;
  dns_main_cycle cycle;
  if (dns_recovery_cycle_load(&cycle) == 1 && cycle.pending && !dns_recovery_cycle_acknowledge(&cycle))
    logger_log(LOG_LEVEL_WARN, kModule, "Applied DNS runtime recorded; pending recovery acknowledgement will be retried");
  return 1;
}
