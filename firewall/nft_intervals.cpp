// Parsing, merging and printing of address intervals (see nft_intervals.h).
#include "firewall/nft_intervals.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/validators.h"
#include "platform/fallible_alloc.h"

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

// The address of a text of the family.
bool parse_address(std::string_view addr, bool ipv6, nft_addr &out) {
  if (!ipv6) {
    uint32_t a = 0;
    if (!parse_ipv4(addr, a)) return false;
    out = a;
    return true;
  }
  char buf[INET6_ADDRSTRLEN];
  unsigned char bin[16];
  if (addr.empty() || addr.size() >= sizeof buf || addr.find(':') == std::string_view::npos) return false;
  memcpy(buf, addr.data(), addr.size());
  buf[addr.size()] = '\0';
  if (inet_pton(AF_INET6, buf, bin) != 1) return false;
  out = from_bytes(bin, sizeof bin);
  return true;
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
  nft_addr a = 0;
  if (!parse_address(text.substr(0, slash), ipv6, a)) return false;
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

// Joins the sorted entries of `v` in place, reading and writing them through
// `first`, `last` and `make`; the count kept.
template <class T, class First, class Last, class Make>
size_t join_sorted(packed_array<T> &v, First first, Last last, Make make) {
  if (v.empty()) return 0;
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

// FNV-1a over the 16 bytes of each bound, lowest byte first.
class bounds_digest {
 public:
  void add(const nft_interval &i) {
    mix(i.first);
    mix(i.last);
  }
  uint64_t value() const { return h_; }

 private:
  void mix(nft_addr a) {
    for (int i = 0; i < 16; i++, a >>= 8) h_ = (h_ ^ static_cast<uint8_t>(a & 0xff)) * 0x100000001b3ull;
  }
  uint64_t h_ = 0xcbf29ce484222325ull;
};

}  // namespace

nft_interval nft_interval_list::operator[](size_t i) const {
  if (ipv6_) return v6_[i];
  return {first4(v4_[i]), last4(v4_[i])};
}

void nft_interval_collector::reserve(size_t n) {
  if (list_.ipv6_) list_.v6_.grow_for(n);
  else list_.v4_.grow_for(n);
}

bool nft_interval_collector::add(std::string_view text) {
  nft_interval i;
  return nft_interval_parse(text, list_.ipv6_, i) && add(i);
}

bool nft_interval_collector::add(const nft_interval &i) {
  if (refused_) return false;
  bool kept = list_.ipv6_ ? list_.v6_.push_back(i) : list_.v4_.push_back(pack4(i.first, i.last));
  refused_ = !kept;
  return kept;
}

nft_interval_list_ptr nft_interval_collector::take_merged() {
  nft_interval_list &l = list_;
  if (refused_) {
    l.v4_.clear();
    l.v6_.clear();
    refused_ = false;
    return nullptr;
  }
  size_t kept;
  if (l.ipv6_) {
    std::sort(l.v6_.begin(), l.v6_.end(), [](const nft_interval &a, const nft_interval &b) {
      return a.first < b.first || (a.first == b.first && a.last > b.last);
    });
    kept = join_sorted(
        l.v6_, [](const nft_interval &i) { return i.first; }, [](const nft_interval &i) { return i.last; },
        [](nft_addr first, nft_addr last) { return nft_interval{first, last}; });
    l.v6_.truncate(kept);
    l.v6_.shrink_to_fit();
  } else {
    std::sort(l.v4_.begin(), l.v4_.end());
    kept = join_sorted(l.v4_, first4, last4, pack4);
    l.v4_.truncate(kept);
    l.v4_.shrink_to_fit();
  }
  bounds_digest digest;
  for (size_t k = 0; k < kept; k++) digest.add(l[k]);
  l.digest_ = digest.value();
  auto out = std::make_shared<const nft_interval_list>(std::move(l));
  l.digest_ = 0;
  return out;
}

std::string nft_interval_text(const nft_interval &v, bool ipv6) {
  int prefix = block_prefix(v, ipv6);
  if (prefix == (ipv6 ? 128 : 32)) return address_text(v.first, ipv6);
  if (prefix >= 0) return address_text(v.first, ipv6) + "/" + std::to_string(prefix);
  return address_text(v.first, ipv6) + "-" + address_text(v.last, ipv6);
}

bool nft_intervals_command_append(std::string &out, const char *table, const char *set, const nft_interval_list &intervals) {
  const size_t before = out.size();
  bool ok = true;
  auto put = [&](std::string_view text) { ok = ok && alloc_try_append(&out, text.data(), text.size()); };
  put("add element inet ");
  put(table);
  put(" ");
  put(set);
  put(" { ");
  for (size_t i = 0; ok && i < intervals.size(); i++) {
    if (i) put(", ");
    put(nft_interval_text(intervals[i], intervals.ipv6()));
  }
  put(" }");
  if (!ok) out.resize(before);
  return ok;
}
