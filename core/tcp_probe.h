// Parallel TCP connect probes of the health checks.
#pragma once

#include <cstddef>
#include <string>

struct tcp_probe_target {
  std::string address;  // literal IPv4 address
  int port = 0;
  bool connected = false;
};

// One marked, non-blocking connection per usable target, all waited for
// together for up to 2 s (a refused one drops out, the others are still
// waited for): 1 one connected (its flag set), 0 none did, -1 the probe
// could not be made.
int tcp_probe_any(tcp_probe_target *targets, size_t count);
