// Parallel TCP connect probes (see tcp_probe.h).
#include "core/tcp_probe.h"

#include "core/unavailable.h"

// The health subsystem is not part of this build yet: the probe cannot be made.
int tcp_probe_any(tcp_probe_target *targets, size_t count) {
  (void)targets;
  (void)count;
  feature_unavailable("health_monitor", "tcp_probe_any");
  return -1;
}
