// The health monitor is not part of this build yet: its timers do nothing
// and are not re-armed.
#include "health/health_worker.h"

#include "core/unavailable.h"

std::atomic<int> health_dns_failure_deferred{0};

void health_timer_cb(uloop_timeout *) { feature_unavailable("health_monitor", "the health monitor"); }

void health_dns_verification_watch(uloop_timeout *) {
  feature_unavailable("health_monitor", "the DNS verification watch");
}

void health_load_config() { feature_unavailable("health_monitor", "the health monitor settings"); }
