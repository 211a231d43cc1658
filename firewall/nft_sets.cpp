// The nft set probes are not part of this build yet: they cannot tell.
#include "firewall/nft_sets.h"

#include "core/unavailable.h"

int nft_set_exists(const char *, const char *) {
  feature_unavailable("nft_manager", "the nft set probes");
  return -1;
}

int nft_wan_interfaces_from_default_routes(json_ptr &out) {
  out.reset();
  feature_unavailable("nft_manager", "the default-route interface list");
  return -1;
}
