// Section failover is not part of this build yet: no state, no switch in
// progress, no failover runtime, no refresh lease.
#include "health/failover.h"

#include "core/unavailable.h"

void failover_state_clear() { feature_unavailable("failover", "the failover state"); }

void failover_switch_barrier() { feature_unavailable("failover", "the failover switch barrier"); }

json_ptr failover_status_load() {
  feature_unavailable("failover", "the failover status");
  return nullptr;
}

int failover_count_runtime_sections(json_object *) {
  feature_unavailable("failover", "the failover status");
  return 0;
}

int urltest_refresh_in_flight() {
  feature_unavailable("failover", "the URL-test refresh lease");
  return 0;
}
