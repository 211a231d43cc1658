// The DNS runtime probe (see dns_runtime_probe.h).
#include "health/dns_runtime_probe.h"

#include <string>
#include <vector>

#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/logger.h"
#include "dns/dns_probe_pool.h"
#include "health/dns_probe_ops.h"

namespace {

constexpr const char *kModule = "health_monitor";
constexpr int kLevels[] = {DNS_PROBE_LEVEL_BOOTSTRAP, DNS_PROBE_LEVEL_MAIN, DNS_PROBE_LEVEL_DNSMASQ};
constexpr size_t kPoolTextMax = 127;

std::string pool_text() {
  std::vector<std::string> hosts;
  dns_probe_host_pool_load(hosts);
  std::string text;
  for (const std::string &host : hosts) {
    if (!text.empty()) text += ' ';
    text += host;
  }
  if (text.size() > kPoolTextMax) text.resize(kPoolTextMax);
  return text;
}

}  // namespace

const char *health_dns_probe_level_name(int level) {
  switch (level) {
    case DNS_PROBE_LEVEL_BOOTSTRAP:
      return "bootstrap";
    case DNS_PROBE_LEVEL_MAIN:
      return "dns-main";
    case DNS_PROBE_LEVEL_DNSMASQ:
      return "dnsmasq";
    default:
      return "unknown";
  }
}

int health_dns_runtime_probe_run(int levels, dns_runtime_probe_result *result, dns_probe_level_fn probe,
                                 dns_probe_level_fn confirm, dns_probe_wait_fn wait, void *user) {
  dns_runtime_probe_result local;
  dns_runtime_probe_result &r = result ? *result : local;
  r = dns_runtime_probe_result{};
  r.levels = levels & 7;
  if (r.levels == 0) return 1;
  if (!probe || !wait) {
    r.failed_final = r.levels;
    return 0;
  }
  const std::string hosts = pool_text();
  char detail[DNS_PROBE_DETAIL_SIZE];
  r.attempts = 1;
  for (int level : kLevels) {
    if (!(r.levels & level)) continue;
    detail[0] = '\0';
    if (probe(level, hosts.c_str(), detail, sizeof detail, user)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "DNS runtime probe attempt 1: %s ok (%s)", health_dns_probe_level_name(level),
                 detail[0] ? detail : "response");
    } else {
      r.failed_first |= level;
      logger_log(LOG_LEVEL_ERR, kModule, "DNS runtime probe attempt 1: %s failed", health_dns_probe_level_name(level));
    }
  }
  if (r.failed_first == 0) return 1;
  logger_log(LOG_LEVEL_WARN, kModule, "DNS runtime probe: waiting %d seconds before retrying failed levels",
             DNS_PROBE_RETRY_WAIT_S);
  if (!wait(DNS_PROBE_RETRY_WAIT_S, user)) {
    r.interrupted = true;
    r.failed_final = r.failed_first;
    logger_log(LOG_LEVEL_INFO, kModule, "DNS runtime probe interrupted during retry wait");
    return -1;
  }
  r.attempts = 2;
  for (int level : kLevels) {
    if (!(r.failed_first & level)) continue;
    detail[0] = '\0';
    if (probe(level, hosts.c_str(), detail, sizeof detail, user)) {
      logger_log(LOG_LEVEL_WARN, kModule, "DNS runtime probe attempt 2: %s recovered (%s)",
                 health_dns_probe_level_name(level), detail[0] ? detail : "response");
    } else {
      r.failed_final |= level;
      logger_log(LOG_LEVEL_ERR, kModule, "DNS runtime probe attempt 2: %s failed", health_dns_probe_level_name(level));
    }
  }
  if (confirm) {
    for (int level : {DNS_PROBE_LEVEL_BOOTSTRAP, DNS_PROBE_LEVEL_MAIN}) {
      if (!(r.failed_final & level)) continue;
      detail[0] = '\0';
      const char *name = health_dns_probe_level_name(level);
      int rc = confirm(level, hosts.c_str(), detail, sizeof detail, user);
      if (rc > 0) {
        r.direct_ok |= level;
        logger_log(LOG_LEVEL_WARN, kModule, "DNS direct confirmation: %s upstream works (%s); DNS recovery suppressed",
                   name, detail[0] ? detail : "response");
      } else if (rc == 0) {
        logger_log(LOG_LEVEL_ERR, kModule, "DNS direct confirmation: %s upstream also failed", name);
      } else {
        logger_log(LOG_LEVEL_INFO, kModule, "DNS direct confirmation: %s skipped (via outbound is not configured)", name);
      }
    }
  }
  // A directly confirmed level still counts as failed: the engine's path to
  // it is broken even though the upstream answers.
  return r.failed_final == 0 ? 1 : 0;
}

int health_dns_runtime_probe(int levels, dns_runtime_probe_result *result) {
  return health_dns_runtime_probe_run(levels, result, dns_health_probe_target_cb, dns_health_probe_listener_cb,
                                      health_dns_probe_wait, nullptr);
}

dns_probe_classification health_dns_probe_classify(const dns_runtime_probe_result *result) {
  dns_probe_classification c;
  if (!result) return c;
  const int32_t failed = result->failed_final, direct = result->direct_ok;
  if ((failed & DNS_PROBE_LEVEL_BOOTSTRAP) && !(direct & DNS_PROBE_LEVEL_BOOTSTRAP)) return {1, failed};
  if ((failed & DNS_PROBE_LEVEL_MAIN) && !(direct & DNS_PROBE_LEVEL_MAIN)) return {2, failed};
  if (failed & direct & (DNS_PROBE_LEVEL_BOOTSTRAP | DNS_PROBE_LEVEL_MAIN)) return {3, failed & 4};
  if (failed & DNS_PROBE_LEVEL_DNSMASQ) return {4, failed & 4};
  return {0, failed & 4};
}

int health_dns_probe_wait(int seconds, void *) {
  for (int i = 0; i < seconds; ++i) {
    if (daemon_shutdown_requested.load()) return 0;
    env_sleep_ms(1000);
  }
  return daemon_shutdown_requested.load() ? 0 : 1;
}
