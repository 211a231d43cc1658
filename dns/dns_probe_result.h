// The result of a DNS runtime probe of the live DNS chain: levels bootstrap
// (1), dns-main (2) and dnsmasq (4). Health runs the probe; DNS recovery
// reads its results.
#pragma once

#include <cstdint>

constexpr int DNS_PROBE_LEVEL_BOOTSTRAP = 1;
constexpr int DNS_PROBE_LEVEL_MAIN = 2;
constexpr int DNS_PROBE_LEVEL_DNSMASQ = 4;

struct dns_runtime_probe_result {
  int32_t levels = 0;
  int32_t failed_first = 0;
  int32_t failed_final = 0;
  int32_t direct_ok = 0;  // failed levels whose configured upstream answered directly
  int32_t attempts = 0;
  bool interrupted = false;
};
