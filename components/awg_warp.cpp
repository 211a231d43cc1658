#include "components/awg_warp.h"

#include <string>

#include "core/uci_access.h"
#include "core/unavailable.h"

int awg_warp_is_configured() {
  std::string proto, endpoint;
  if (kx_uci_get("network", "awg10", "proto", proto) != 0 || proto != "amneziawg") return 0;
  if (kx_uci_get("network", "@amneziawg_awg10[0]", "endpoint_host", endpoint) != 0) return 0;
  return endpoint.empty() ? 0 : 1;
}

awg_warp_params awg_warp_defaults() { return awg_warp_params{}; }

// Fetching a WARP configuration and building the interface from it are not
// part of this build yet.
int awg_configure_warp(const awg_warp_params &, std::string *endpoint, std::string *error) {
  feature_unavailable("awg", "the WARP configuration");
  if (endpoint) endpoint->clear();
  if (error) *error = "WARP configuration is not available in this build";
  return -1;
}
