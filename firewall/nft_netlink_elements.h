// Loads the elements of an interval set straight over netlink: nftables
// transactions (batch begin, element messages, batch end) of a bounded chunk
// of intervals each, written as nft itself writes interval sets. A big list
// costs the kernel's insertions and a chunk's worth of messages, not a
// ruleset parse.
#pragma once

#include <string>

#include "firewall/nft_intervals.h"

// Intervals per transaction: the message buffer (and the kernel's copy of
// it) stays near 2 MB whatever the size of the list.
constexpr size_t NFT_NETLINK_CHUNK_INTERVALS = 16384;

// Adds the intervals (of their family) to the existing interval set `set`
// of table "inet <table>": all of them or none (a refused chunk makes the
// load take the earlier chunks out again). 0, or -1 with `err` (when given)
// describing the failure.
int nft_netlink_load_intervals(const char *table, const char *set, const nft_interval_list &intervals, std::string *err);
