// The DNS runtime probe: which link of the running DNS chain is broken. The
// levels bootstrap (1), dns-main (2) and dnsmasq (4) are asked in that order
// to resolve the test host pool; failed levels are retried once after a
// wait, and a bootstrap or dns-main level that still fails is asked whether
// its configured upstream answers when reached directly. The classifier
// turns the result into the one level recovery should act on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dns/dns_probe_result.h"

constexpr size_t DNS_PROBE_DETAIL_SIZE = 182;
constexpr int DNS_PROBE_RETRY_WAIT_S = 10;

// Non-zero when the level answered (probe) / positive when the upstream
// answered directly, 0 when it also failed, negative when there is nothing
// to confirm through (confirmation).
using dns_probe_level_fn = int (*)(int level, const char *hosts, char *detail, size_t size, void *user);
// 1 when the full wait passed, 0 when it was cut short.
using dns_probe_wait_fn = int (*)(int seconds, void *user);

const char *health_dns_probe_level_name(int level);

// 1 all requested levels work, 0 some level failed, -1 interrupted during
// the retry wait. Without a probe or a wait operation every requested level
// is a final failure, without probing.
int health_dns_runtime_probe_run(int levels, dns_runtime_probe_result *result, dns_probe_level_fn probe,
                                 dns_probe_level_fn confirm, dns_probe_wait_fn wait, void *user);
// The same with the listener probes of the live engine.
int health_dns_runtime_probe(int levels, dns_runtime_probe_result *result);

struct dns_probe_classification {
  int level = 0;  // 1, 2, 4; 3 when the upstream works and the engine's outbound path is at fault
  int32_t failed = 0;
};
dns_probe_classification health_dns_probe_classify(const dns_runtime_probe_result *result);

// Sleeps in 1 s steps that stop once the daemon shuts down; 1 unless it does.
int health_dns_probe_wait(int seconds, void *user);
