// The nftables manager is not part of this build yet: probes cannot tell.
#include "firewall/nft_manager.h"

#include "core/unavailable.h"

int nft_table_exists(const char *) {
  feature_unavailable("nft_manager", "the nftables manager");
  return -1;
}

int nft_count_chains(const char *, const char *) {
  feature_unavailable("nft_manager", "the nftables manager");
  return -1;
}

int nft_list_table(const char *, const char *, std::string &out, size_t) {
  out.clear();
  feature_unavailable("nft_manager", "the nftables manager");
  return -1;
}

int nft_fw4_section_accept_present() {
  feature_unavailable("nft_manager", "the nftables manager");
  return -1;
}

int nft_reconcile_tailscale_compat() {
  feature_unavailable("nft_manager", "the Tailscale compatibility rule");
  return -1;
}
