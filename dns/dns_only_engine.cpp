// The engine steps of a DNS-only run (see dns_only_engine.h).
#include "dns/dns_only_engine.h"

#include <string>

#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_runtime_record.h"

namespace {

constexpr const char *kModule = "dns_recovery";


}  // namespace

int dns_only_start_engine(const config_record *config, int readiness_port) {
  if (dns_engine_start(config, readiness_port) != 0) return -1;
  return dns_recovery_record_applied_runtime() ? 0 : -1;
}

int dns_only_rollback(const char *snapshot_path, const config_record *config, int readiness_port) {
  if (file_copy_atomic(snapshot_path, dns_live_dns_file().c_str(), 0600) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only rollback failed to restore live 10-dns.json");
    return -1;
  }
  dns_recovery_forget_applied_runtime();
  dns_engine_stop();
  if (daemon_shutdown_requested.load()) return 0;
  if (dns_only_start_engine(config, readiness_port) == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "DNS-only rollback restored the previous runtime");
    return 0;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "DNS-only rollback restored the file but failed to restart the previous runtime");
  return -1;
}
