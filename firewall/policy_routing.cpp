// Policy routing is not part of this build yet: the reconcile cannot run.
#include "firewall/policy_routing.h"

#include "core/unavailable.h"

int routing_reconcile_incoming_routes(const char *const *) {
  feature_unavailable("policy_routing", "the incoming-device source routes");
  return -1;
}
