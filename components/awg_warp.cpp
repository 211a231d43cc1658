#include "components/awg_warp.h"

#include <string>

#include "core/uci_access.h"

int awg_warp_is_configured() {
  std::string proto, endpoint;
  if (kx_uci_get("network", "awg10", "proto", proto) != 0 || proto != "amneziawg") return 0;
  if (kx_uci_get("network", "@amneziawg_awg10[0]", "endpoint_host", endpoint) != 0) return 0;
  return endpoint.empty() ? 0 : 1;
}
