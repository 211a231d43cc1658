// Single nftables commands and listings, each run through the backend seam
// in a context of its own, with existence probes that tell an absent object
// from a probe that failed (each asks for the object alone, so none reads
// set elements); plus the probes of the fw4 accept rule and the
// Tailscale compatibility rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "firewall/nft_netlink_objects.h"

constexpr const char *NFT_TABLE = "kestrelix";

// First a letter or '_', then letters, digits, '_' and '-'.
bool nft_name_is_valid(const char *name);
// Runs one command; `out` (may be null) receives the output cut to size - 1
// bytes (size 0: uncut). 0 or -1. Logs nothing.
int nft_wrapper_run(const char *command, std::string *out, size_t size);
// The whole ruleset without the elements of named sets (rules, chains and
// set declarations, nothing a set holds); 0 or -1. Logs nothing.
int nft_list_ruleset_terse(std::string &out);
// nft_wrapper_run after stripping one leading "nft ", with debug logs.
int nft_exec(const char *command, std::string *out = nullptr, size_t size = 0);
// 1 exists, 0 missing, -1 invalid name or any other failure.
int nft_wrapper_table_exists(const char *family, const char *table);
// 1 present, 0 absent, -1 error (family inet).
int nft_table_exists(const char *table);
// Which incarnation of table inet `table` is live: a value that changes when
// the table is removed and made again or gains or loses a chain or set; 0
// when it is absent or that cannot be told.
uint64_t nft_table_identity(const char *table);
// 1 the chain exists, 0 missing, -1 invalid names or cannot tell.
int nft_chain_exists(const char *family, const char *table, const char *chain);
// The chains and sets of a table by name, without set contents: 1, 0 when
// the table is absent, -1 invalid names or cannot tell.
int nft_table_names_of(const char *family, const char *table, nft_table_names &out);
// The comments and handles of a chain's rules, one line each (`comment "C"
// # handle N`), without set contents: 1, 0 when the chain is absent, -1
// invalid names or cannot tell.
int nft_chain_rules_of(const char *family, const char *table, const char *chain, std::string &out);
// Chains of the table; 0 when absent, -1 on invalid names or nft failure.
int nft_count_chains(const char *family, const char *table);
// The listing of the whole table, cut to `size` - 1 bytes; 0 or -1.
int nft_list_table(const char *family, const char *table, std::string &out, size_t size);
// Rules outside the daemon's table that set a packet mark; -1 when the
// ruleset cannot be listed.
int nft_count_foreign_mark_rules();
// Deletes table inet kestrelix: 0 when it is gone afterwards, -1 when it is
// still there or that cannot be told.
int nft_delete_table();
int nft_flush_set(const char *set);
int nft_delete_set(const char *set);
// 1 when fw4's input chain holds the accept rule tagged "kestrelix-tproxy",
// 0 when not, -1 cannot tell.
int nft_fw4_section_accept_present();
// -1 failure, 1 rules changed, 0 nothing to change.
int nft_reconcile_tailscale_compat();
