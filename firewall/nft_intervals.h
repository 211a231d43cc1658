// Address intervals of one family for an nft interval set: CIDR texts parsed
// into inclusive ranges, sorted and merged, so a big list reaches the kernel
// as the fewest disjoint elements, the same ones nft shows when it lists the
// set.
#pragma once

#include <cstdint>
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
// Gathers the parsed intervals of one family for a set. A long list is held
// compactly until it is merged (IPv4: 8 bytes an entry instead of 32): the
// memory a list first touches is most of what gathering it costs.
class nft_interval_collector {
 public:
  explicit nft_interval_collector(bool ipv6) : ipv6_(ipv6) {}
  // Room for `n` more entries.
  void reserve(size_t n);
  // Parses as nft_interval_parse does; false (nothing kept) when the text is
  // no address or block of the family.
  bool add(std::string_view text);
  bool empty() const { return v4_.empty() && v6_.empty(); }
  // The entries sorted and merged as nft_intervals_merge does; the
  // collector is empty afterwards.
  std::vector<nft_interval> take_merged();

 private:
  bool ipv6_;
  std::vector<uint64_t> v4_;  // first << 32 | last
  std::vector<nft_interval> v6_;
};

// The element as nft writes it: the address, "addr/len" for a whole prefix,
// else "first-last".
std::string nft_interval_text(const nft_interval &interval, bool ipv6);
// "add element inet <table> <set> { e1, e2, ... }" for the intervals; the
// text form of a load, for records and for `nft -f`.
std::string nft_intervals_command(const char *table, const char *set, bool ipv6, const std::vector<nft_interval> &intervals);
