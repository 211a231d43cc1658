// Parsing, merging and printing of address intervals (see nft_intervals.h).
#include "firewall/nft_intervals.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

nft_addr from_bytes(const unsigned char *b, size_t n) {
  nft_addr a = 0;
  for (size_t i = 0; i < n; i++) a = (a << 8) | b[i];
  return a;
}

std::string address_text(nft_addr a, bool ipv6) {
  unsigned char b[16];
  size_t n = ipv6 ? 16 : 4;
  for (size_t i = n; i-- > 0; a >>= 8) b[i] = static_cast<unsigned char>(a & 0xff);
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(ipv6 ? AF_INET6 : AF_INET, b, text, sizeof text)) return {};
  return text;
}

// The prefix length when [first, last] is exactly one aligned block, else -1.
int block_prefix(const nft_interval &v, bool ipv6) {
  int bits = ipv6 ? 128 : 32;
  nft_addr span = v.last - v.first;  // block size - 1: all ones below the prefix
  if ((span & (span + 1)) != 0 || (v.first & span) != 0) return -1;
  int host = 0;
  for (; host < bits && ((span >> host) & 1); host++) {
  }
  return bits - host;
}

}  // namespace

nft_addr nft_addr_max(bool ipv6) { return ipv6 ? ~nft_addr(0) : nft_addr(0xffffffffu); }

bool nft_interval_parse(std::string_view text, bool ipv6, nft_interval &out) {
  size_t slash = text.find('/');
  std::string_view addr = text.substr(0, slash);
  char buf[INET6_ADDRSTRLEN];
  if (addr.empty() || addr.size() >= sizeof buf || (addr.find(':') != std::string_view::npos) != ipv6) return false;
  memcpy(buf, addr.data(), addr.size());
  buf[addr.size()] = '\0';
  unsigned char bin[16];
  if (inet_pton(ipv6 ? AF_INET6 : AF_INET, buf, bin) != 1) return false;
  int bits = ipv6 ? 128 : 32;
  int len = bits;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    if (p.empty() || p.size() > 3) return false;
    len = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      len = len * 10 + (c - '0');
    }
    if (len > bits) return false;
  }
  nft_addr a = from_bytes(bin, ipv6 ? 16 : 4);
  nft_addr host = len == bits ? 0 : (nft_addr_max(ipv6) >> len);
  out.first = a & ~host & nft_addr_max(ipv6);
  out.last = out.first | host;
  return true;
}

namespace {

// Whether an interval starting at `first` joins one ending at `last`: it
// starts inside it or right after it (`last` may be the top address).
template <class A>
bool joins(A first, A last) {
  return first <= last || first - 1 == last;
}

// Already sorted with gaps between neighbours: what a collector hands over,
// which then needs no second sort.
bool merged_already(const std::vector<nft_interval> &v) {
  for (size_t i = 1; i < v.size(); i++)
    if (joins(v[i].first, v[i - 1].last)) return false;
  return true;
}

// Joins the sorted entries of `v` in place, reading and writing them through
// `first`, `last` and `make`; the count kept.
template <class T, class First, class Last, class Make>
size_t join_sorted(std::vector<T> &v, First first, Last last, Make make) {
  size_t w = 0;
  for (size_t r = 1; r < v.size(); r++) {
    if (joins(first(v[r]), last(v[w])))
      v[w] = make(first(v[w]), std::max(last(v[w]), last(v[r])));
    else
      v[++w] = v[r];
  }
  return w + 1;
}

// IPv4 intervals packed as first << 32 | last: sorting the numbers sorts by
// first address.
uint64_t pack4(nft_addr first, nft_addr last) { return static_cast<uint64_t>(first) << 32 | static_cast<uint64_t>(last); }
nft_addr first4(uint64_t k) { return k >> 32; }
nft_addr last4(uint64_t k) { return k & 0xffffffffu; }

}  // namespace

void nft_intervals_merge(std::vector<nft_interval> &v) {
  if (v.empty() || merged_already(v)) return;
  std::sort(v.begin(), v.end(), [](const nft_interval &a, const nft_interval &b) {
    return a.first < b.first || (a.first == b.first && a.last > b.last);
  });
  v.resize(join_sorted(
      v, [](const nft_interval &i) { return i.first; }, [](const nft_interval &i) { return i.last; },
      [](nft_addr first, nft_addr last) { return nft_interval{first, last}; }));
}

void nft_interval_collector::reserve(size_t n) {
  if (ipv6_)
    v6_.reserve(v6_.size() + n);
  else
    v4_.reserve(v4_.size() + n);
}

bool nft_interval_collector::add(std::string_view text) {
  nft_interval i;
  if (!nft_interval_parse(text, ipv6_, i)) return false;
  if (ipv6_)
    v6_.push_back(i);
  else
    v4_.push_back(pack4(i.first, i.last));
  return true;
}

std::vector<nft_interval> nft_interval_collector::take_merged() {
  std::vector<nft_interval> out;
  if (ipv6_) {
    out.swap(v6_);
    nft_intervals_merge(out);
    return out;
  }
  if (v4_.empty()) return out;
  // Joined while packed, then widened once into their own vector.
  std::sort(v4_.begin(), v4_.end());
  size_t kept = join_sorted(v4_, first4, last4, pack4);
  out.reserve(kept);
  for (size_t k = 0; k < kept; k++) out.push_back({first4(v4_[k]), last4(v4_[k])});
  std::vector<uint64_t>().swap(v4_);
  return out;
}

std::string nft_interval_text(const nft_interval &v, bool ipv6) {
  int prefix = block_prefix(v, ipv6);
  if (prefix == (ipv6 ? 128 : 32)) return address_text(v.first, ipv6);
  if (prefix >= 0) return address_text(v.first, ipv6) + "/" + std::to_string(prefix);
  return address_text(v.first, ipv6) + "-" + address_text(v.last, ipv6);
}

std::string nft_intervals_command(const char *table, const char *set, bool ipv6, const std::vector<nft_interval> &intervals) {
  std::string cmd = std::string("add element inet ") + table + " " + set + " { ";
  for (size_t i = 0; i < intervals.size(); i++) {
    if (i) cmd += ", ";
    cmd += nft_interval_text(intervals[i], ipv6);
  }
  return cmd + " }";
}
