// route_localnet ownership; the firewall's record is not part of this build
// yet, so no baseline is ever reported as captured.
#include "firewall/route_localnet.h"

#include "core/unavailable.h"

int route_localnet_baseline_get(std::string &out) {
  out.clear();
  feature_unavailable("firewall", "route_localnet ownership");
  return 0;
}
