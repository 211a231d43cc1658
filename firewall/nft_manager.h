// The nftables manager as the daemon's start-up sees it: probes of the table
// inet kestrelix, the fw4 accept rule and the Tailscale compatibility rule.
#pragma once

#include <cstddef>
#include <string>

// 1 present, 0 absent, -1 error.
int nft_table_exists(const char *table);
// Chains of the table; 0 when absent, -1 on invalid names or nft failure.
int nft_count_chains(const char *family, const char *table);
// The listing of the whole table, cut to `size` - 1 bytes; 0 or -1.
int nft_list_table(const char *family, const char *table, std::string &out, size_t size);
// 1 when fw4's input chain holds the accept rule tagged "kestrelix-tproxy",
// 0 when not, -1 cannot tell.
int nft_fw4_section_accept_present();
// -1 failure, 1 rules changed, 0 nothing to change.
int nft_reconcile_tailscale_compat();
