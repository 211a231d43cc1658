// Address intervals of one family for an nft interval set: CIDR texts parsed
// into inclusive ranges, sorted and merged, so a big list reaches the kernel
// as the fewest disjoint elements, the same ones nft shows when it lists the
// set.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/packed_array.h"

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
// Sorted, disjoint intervals of one family, as compact as the family
// allows: an IPv4 interval in 8 bytes (first << 32 | last), an IPv6 one in
// 32. Built once by a collector and never changed after: every set filled
// from one list shares it.
class nft_interval_list {
 public:
  bool ipv6() const { return ipv6_; }
  size_t size() const { return ipv6_ ? v6_.size() : v4_.size(); }
  bool empty() const { return size() == 0; }
  nft_interval operator[](size_t i) const;
  // FNV-1a over the bounds, computed when the list was built: what names
  // its content in a batch's text and fingerprint.
  uint64_t digest() const { return digest_; }

 private:
  friend class nft_interval_collector;
  explicit nft_interval_list(bool ipv6) : ipv6_(ipv6) {}
  bool ipv6_;
  uint64_t digest_ = 0;
  packed_array<uint64_t> v4_;
  packed_array<nft_interval> v6_;
};
using nft_interval_list_ptr = std::shared_ptr<const nft_interval_list>;

// Gathers the parsed intervals of one family for a set, held compactly
// (IPv4: 8 bytes an entry) until they are sorted and merged in place. Every
// growth is fallible: after a refusal nothing more is taken and the
// collector yields no list.
class nft_interval_collector {
 public:
  explicit nft_interval_collector(bool ipv6) : list_(ipv6) {}
  // Room for `n` more entries (a hint: refused, the entries still grow
  // their room one step at a time).
  void reserve(size_t n);
  // Parses as nft_interval_parse does; false (nothing kept) when the text is
  // no address or block of the family, or the memory was refused.
  bool add(std::string_view text);
  // An interval of the collector's family; false when the memory was refused.
  bool add(const nft_interval &interval);
  bool empty() const { return list_.empty(); }
  bool refused() const { return refused_; }
  // The entries sorted and merged (overlapping, contained and adjacent ones
  // joined): the fewest disjoint elements, as nft lists the set. Null after
  // a refusal. The collector is empty afterwards.
  nft_interval_list_ptr take_merged();

 private:
  nft_interval_list list_;
  bool refused_ = false;
};

// The element as nft writes it: the address, "addr/len" for a whole prefix,
// else "first-last".
std::string nft_interval_text(const nft_interval &interval, bool ipv6);
// Appends "add element inet <table> <set> { e1, e2, ... }" for the
// intervals: the text form of a load, for records and for `nft -f`. False
// (out as it was) when the memory was refused.
bool nft_intervals_command_append(std::string &out, const char *table, const char *set, const nft_interval_list &intervals);
