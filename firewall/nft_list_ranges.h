// The address ranges of a list file for the table's interval sets, read an
// entry at a time (one block of the file and one entry in memory) into the
// compact interval lists of each family. A piece of work reads a file once:
// the sets of one list (a section's own and the one its FakeIP-less side
// keeps) share one interval list, and the fingerprints and the apply of one
// work find it read. A file that cannot be read whole yields no ranges at
// all, never a shorter list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/text_arena.h"
#include "firewall/nft_intervals.h"
#include "lists/list_converter.h"
#include "lists/list_registries.h"

// How much of an entry left out as no address is kept to be named.
constexpr size_t NFT_LIST_SKIPPED_SHOWN = 48;

// What a list is said to do when the memory its ranges need was refused.
constexpr const char *NFT_LIST_NO_MEMORY = LISTS_FILE_NO_MEMORY;

enum class nft_list_source : uint8_t {
  rule_set,    // rules[].ip_cidr; without a "rules" array, the top object's arrays, apart
  grouped,     // the top object's arrays (only the member asked for, when one is)
  grouped_24,  // the same, each IPv4 address of a prefix longer than /24 reduced to its /24
  binary_rule_set,  // the ranges of an engine's binary rule set, as its item reader gives them
};

// How a rule set of the lookups' format (lists_find_list_ruleset) is read.
inline nft_list_source nft_list_source_of(int format) {
  return format == LISTS_FORMAT_SRS ? nft_list_source::binary_rule_set : nft_list_source::rule_set;
}

// One family's ranges: the merged list, and how many entries went into it.
struct nft_list_family {
  nft_interval_list_ptr intervals;  // never none in ranges read whole
  int accepted = 0;
};

struct nft_list_ranges {
  const char *failure = nullptr;  // what the file does instead of being read whole; none when it was
  bool rules_seen = false;        // rule_set: the top object has a "rules" array
  nft_list_family entries[2];     // [0] IPv4, [1] IPv6: rules[].ip_cidr, or a grouped file's entries
  nft_list_family top_arrays[2];  // rule_set: the top object's arrays (what a file without "rules" holds)
  int collected = 0;              // grouped_24: the addresses read
  int kept = 0;                   // grouped_24: the entries left after the reduction
  // The entries of `entries` left out as no address, each cut to
  // NFT_LIST_SKIPPED_SHOWN bytes; kept only while the log shows DEBUG lines.
  text_arena skipped;
  bool ok() const { return failure == nullptr; }
  const nft_list_family &family(int family) const { return entries[family == 6 ? 1 : 0]; }
};
using nft_list_ranges_ptr = std::shared_ptr<const nft_list_ranges>;

// The ranges of the file at `path` (of its member `member` alone when one
// is given), read now, or earlier in this piece of work when the file is
// still the one read then (same inode, size and modification time).
nft_list_ranges_ptr nft_list_ranges_read(const std::string &path, nft_list_source source, const char *member = nullptr);

// Forgets what this piece of work read and reported (lists_report_forget).
void nft_list_ranges_cache_clear();
