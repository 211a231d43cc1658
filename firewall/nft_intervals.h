// Address intervals of one family for an nft interval set: CIDR texts parsed
// into inclusive ranges, sorted and merged, so a big list reaches the kernel
// as the fewest disjoint elements, the same ones nft shows when it lists the
// set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// An address as one number: IPv4 in the low 32 bits, IPv6 as all 128.
using nft_addr = unsigned __int128;

struct nft_interval {
  nft_addr first = 0;
  nft_addr last = 0;  // inclusive
};

// The highest address of the family.
nft_addr nft_addr_max(bool ipv6);
// "a.b.c.d", "a.b.c.d/len" or the IPv6 forms of the given family; host bits
// below the prefix are ignored (the prefix names its whole block). False for
// anything else, including the other family.
bool nft_interval_parse(std::string_view text, bool ipv6, nft_interval &out);
// Sorts the intervals and joins overlapping, contained and adjacent ones, in
// place.
void nft_intervals_merge(std::vector<nft_interval> &intervals);
// The element as nft writes it: the address, "addr/len" for a whole prefix,
// else "first-last".
std::string nft_interval_text(const nft_interval &interval, bool ipv6);
// "add element inet <table> <set> { e1, e2, ... }" for the intervals; the
// text form of a load, for records and for `nft -f`.
std::string nft_intervals_command(const char *table, const char *set, bool ipv6, const std::vector<nft_interval> &intervals);
