// The DNS runtime probe's operations (see dns_probe_ops.h).
#include "health/dns_probe_ops.h"

#include "dns/dns_applied_runtime.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_probe_result.h"

#include <cstdio>

namespace {

constexpr int kListenerPort = 53;

int probe_listener(const char *listener, char *out, size_t size) {
  char answer[64], host[128];
  int rc = dns_probe_via_listener(listener, kListenerPort, answer, sizeof answer, host, sizeof host);
  return health_dns_probe_describe(rc, host, answer, out, size);
}

}  // namespace

int dns_health_probe_target_cb(int level, const char *, char *out, size_t size, void *) {
  if (out && size) out[0] = '\0';
  if (level == DNS_PROBE_LEVEL_BOOTSTRAP) {
    int kind = 0;
    if (!dns_runtime_main_transport_kind(&kind)) return 0;
    if (kind == 2) {
      if (out && size) snprintf(out, size, "%s", "not-required");
      return 1;
    }
    return probe_listener("127.0.0.43", out, size);
  }
  return probe_listener(level == DNS_PROBE_LEVEL_MAIN ? "127.0.0.50" : "127.0.0.1", out, size);
}

int dns_health_probe_listener_cb(int level, const char *, char *out, size_t size, void *) {
  if (out && size) out[0] = '\0';
  if (level != DNS_PROBE_LEVEL_BOOTSTRAP && level != DNS_PROBE_LEVEL_MAIN) return -1;
  dns_applied_runtime runtime;
  if (!dns_runtime_info_read(&runtime)) return -1;
  const char *detour = level == DNS_PROBE_LEVEL_BOOTSTRAP ? runtime.bootstrap_detour : runtime.main_detour;
  if (!detour[0]) return -1;
  return probe_listener(level == DNS_PROBE_LEVEL_BOOTSTRAP ? "127.0.0.53" : "127.0.0.44", out, size);
}

int health_dns_probe_describe(int status, const char *host, const char *answer, char *out, size_t size) {
  if (status != 0 || !answer || !*answer) return 0;
  if (out && size) snprintf(out, size, "%s -> %s", host && *host ? host : "host pool", answer);
  return 1;
}
