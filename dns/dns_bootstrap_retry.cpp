// The background retry of bootstrap DNS recovery (see dns_bootstrap_retry.h).
#include "dns/dns_bootstrap_retry.h"

#include <zlib.h>

#include <cstring>
#include <vector>

#include "core/dns_servers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "dns/dns_candidates.h"
#include "dns/dns_effective.h"

namespace {

constexpr const char *kModule = "health_monitor";

void crc_text(uLong &crc, const char *text) {
  crc = crc32(crc, reinterpret_cast<const Bytef *>(text), static_cast<uInt>(strlen(text) + 1));
}

}  // namespace

uint32_t dns_bootstrap_retry_fingerprint() {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc_text(crc, dns_recovery_mode_is_temporary() ? "temporary" : "permanent");
  char type[DNS_TYPE_SIZE], server[128];
  dns_bootstrap_configured_pair(type, server);
  crc_text(crc, server);
  crc_text(crc, type);
  std::vector<dns_candidate> candidates(DNS_BOOTSTRAP_CANDIDATE_MAX);
  const uint32_t n = static_cast<uint32_t>(dns_recovery_bootstrap_candidates(candidates.data()));
  const unsigned char count[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  crc = crc32(crc, count, 4);
  for (uint32_t i = 0; i < n; ++i) {
    crc_text(crc, candidates[i].type);
    crc_text(crc, candidates[i].server);
  }
  return static_cast<uint32_t>(crc);
}

int dns_recovery_bootstrap_retry_valid() {
  uint32_t stored = 0;
  const int pending = runtime_state_get_bootstrap_retry(&stored);
  if (pending <= 0) return 0;
  if (stored == dns_bootstrap_retry_fingerprint()) return 1;
  if (runtime_state_set_bootstrap_retry(false, 0) == 0)
    logger_log(LOG_LEVEL_WARN, kModule,
               "Bootstrap DNS recovery retry state no longer matches current settings; retry suppression cleared");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to discard stale Bootstrap DNS recovery retry state");
  return 0;
}

void dns_recovery_bootstrap_retry_schedule() {
  const uint32_t fingerprint = dns_bootstrap_retry_fingerprint();
  uint32_t stored = 0;
  const bool same = runtime_state_get_bootstrap_retry(&stored) > 0 && stored == fingerprint;
  if (runtime_state_set_bootstrap_retry(true, fingerprint) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Bootstrap DNS recovery could not persist its background retry state; urgent recovery remains armed");
    return;
  }
  if (!same)
    logger_log(LOG_LEVEL_ERR, kModule,
               "Bootstrap DNS recovery stopped after exhausting candidates; background retry scheduled");
}

void dns_recovery_bootstrap_retry_clear() {
  uint32_t stored = 0;
  if (runtime_state_get_bootstrap_retry(&stored) <= 0) return;
  if (runtime_state_set_bootstrap_retry(false, 0) != 0)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to clear deferred Bootstrap DNS recovery state");
}
