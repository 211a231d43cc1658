// Questions about nftables objects asked straight over netlink, each for the
// object alone: a table, chain or set by name, the names of a table's
// chains and sets, and the comments and handles of a chain's rules. None of them ever reads set elements, so what they cost
// does not grow with the lists the table holds (nft's own listings fetch
// every element of every set first).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class nft_object_kind { table, chain, set };

// One object: family and table always; the chain or set name for those.
struct nft_object {
  nft_object_kind kind = nft_object_kind::table;
  std::string family;
  std::string table;
  std::string name;
};

// What the kernel says about an object besides its existence.
struct nft_object_info {
  uint64_t handle = 0;
  uint32_t use = 0;  // the objects that refer to it (a table: its chains and sets)
};

// The named chains and sets of one table (anonymous sets left out), in the
// kernel's order.
struct nft_table_names {
  std::vector<std::string> chains;
  std::vector<std::string> sets;
};

// "table inet kestrelix", "chain inet fw4 input", "set inet kestrelix x".
std::string nft_object_text(const nft_object &object);

// 1 present (its handle and use count in `info` when given), 0 absent, -1
// when that cannot be told (invalid family or name, netlink failure) with
// `err` (may be null) saying why.
int nft_netlink_get(const nft_object &object, nft_object_info *info, std::string *err);
// The table's chains and sets: 1 and `out` filled, 0 when the table is
// absent, -1 with `err` (may be null) when that cannot be told.
int nft_netlink_table_names(const char *family, const char *table, nft_table_names &out, std::string *err);
// The rules of one chain in nft's listing form reduced to what tells them
// apart, one line each in the kernel's order: `comment "C" # handle N`, or
// `# handle N` for a rule without a comment. 1 and `out` filled, 0 when the
// chain is absent, -1 with `err` (may be null) when that cannot be told.
int nft_netlink_chain_rules(const char *family, const char *table, const char *chain, std::string &out, std::string *err);
