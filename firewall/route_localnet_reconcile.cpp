// The route_localnet ownership record is not part of this build yet.
#include "firewall/route_localnet_reconcile.h"

#include "core/unavailable.h"

int route_localnet_reconcile(int, int) {
  feature_unavailable("firewall", "the route_localnet reconcile");
  return -1;
}
