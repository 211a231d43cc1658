// Accept rules for the daemon's marks in rulesets it does not own: fw4's
// input chain (at run time and as an fw4 include) and, while the router's own
// traffic is proxied, ahead of Tailscale's jump in ip filter INPUT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "firewall/nft_manager.h"

constexpr const char *FW4_INCLUDE_PATH = "/usr/share/nftables.d/ruleset-post/30-kestrelix.nft";
constexpr uint32_t NFT_SECTION_MARK_BIT = 0x80000;

struct nft_tailscale_scan {
  bool jump_present = false;
  int own_rules = 0;
  int global_rules = 0;
  int section_rules = 0;
  bool ordered = false;
};

// The compatibility state the reconciliation reads.
void nft_tailscale_compat_set(uint32_t mark, bool section_marks, bool router_traffic);
// What nft_fw4_accept_tproxy found.
enum nft_fw4_accept_result {
  NFT_FW4_ACCEPT_INSTALLED = 0,  // the runtime accept rules are in place
  NFT_FW4_ACCEPT_FAILED = -1,    // fw4 is there, but its input chain did not take the rules
  NFT_FW4_ABSENT = 1,            // no table inet fw4: another firewall owns the host, nothing to hook into
};
// Writes the fw4 include and installs the runtime accept rules. A host
// without the table inet fw4 gets neither; it is told once (a WARN, again
// only after fw4 was seen in between) and not waited for.
nft_fw4_accept_result nft_fw4_accept_tproxy(uint32_t mark, bool section_marks);
// 1 when the table inet fw4 exists, 0 when it does not, -1 when nft could
// not tell.
int nft_fw4_table_present();
// Deletes the daemon's rules from inet fw4 input; 0, or -1 when one could
// not be deleted.
int nft_fw4_remove_tproxy();
// 1 when the line tests "meta mark & M == M" with M the mark.
int nft_rule_line_matches_mark(std::string_view line, uint32_t mark);
void nft_tailscale_scan_input(const std::string &listing, uint32_t mark, nft_tailscale_scan &out);
bool nft_tailscale_scan_ok(const nft_tailscale_scan &scan, bool section_marks);
// 0, or -1 when any own line had no usable handle or a delete failed.
int nft_tailscale_delete_compat_rules(const std::string &listing);
