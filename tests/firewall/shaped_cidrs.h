// CIDR lists shaped like country address lists, from a fixed seed: runs of
// adjacent blocks, blocks inside bigger ones, duplicates and single hosts,
// so a merge has overlap, adjacency and containment to work on. Shared by
// the load tests and the benchmark.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace shaped {

inline std::string address_text(const unsigned char *b, bool ipv6) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(ipv6 ? AF_INET6 : AF_INET, b, text, sizeof text);
  return text;
}

// `count` CIDRs of one family. IPv4 blocks are /12 to /32 inside 1.0.0.0 to
// 223.255.255.255; IPv6 blocks /28 to /128 inside 2000::/3.
inline std::vector<std::string> cidrs(size_t count, bool ipv6, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  const int bits = ipv6 ? 64 : 32;  // IPv6 addresses vary in their upper 64 bits
  auto text = [&](uint64_t addr, int len) {
    unsigned char b[16] = {};
    for (int i = 0; i < bits / 8; i++) b[i] = static_cast<unsigned char>(addr >> (bits - 8 - 8 * i));
    return address_text(b, ipv6) + "/" + std::to_string(len);
  };
  auto base = [&](int len) {
    uint64_t a = ipv6 ? (0x2000ull << 48) | pick(0, (1ull << 61) - 1) : pick(0x01000000u, 0xdfffffffu);
    const uint64_t all = ipv6 ? ~0ull : 0xffffffffull;
    uint64_t host = len >= bits ? 0 : all >> len;
    return a & ~host & all;
  };
  auto block = [&](int len) { return len >= bits ? 1ull : 1ull << (bits - len); };
  const int small = ipv6 ? 48 : 24, mid = ipv6 ? 40 : 20, big = ipv6 ? 28 : 12;
  std::vector<std::string> out;
  out.reserve(count);
  while (out.size() < count) {
    uint64_t kind = pick(0, 99);
    if (kind < 30) {  // a short run of adjacent blocks of one size
      int len = static_cast<int>(pick(small - 3, small));
      uint64_t a = base(len);
      for (uint64_t k = pick(1, 4); k-- > 0 && out.size() < count; a += block(len)) out.push_back(text(a, len));
    } else if (kind < 40) {  // a block and some blocks inside it
      int len = static_cast<int>(pick(mid - 4, mid));
      uint64_t a = base(len);
      out.push_back(text(a, len));
      for (uint64_t k = pick(1, 3); k-- > 0 && out.size() < count;)
        out.push_back(text(a + pick(0, (1ull << (small - len)) - 1) * block(small), small));
    } else if (kind < 45) {  // a repeat of an earlier entry
      if (!out.empty()) out.push_back(out[pick(0, out.size() - 1)]);
    } else if (kind < 65) {  // single hosts, sometimes two side by side
      uint64_t a = base(bits);
      for (uint64_t k = pick(1, 2); k-- > 0 && out.size() < count; a++) out.push_back(text(a, ipv6 ? 128 : 32));
    } else if (kind < 99 || pick(0, 9) != 0) {  // a block of its own
      int len = static_cast<int>(pick(small - 6, small));
      out.push_back(text(base(len), len));
    } else {  // a rare big block
      int len = static_cast<int>(pick(big, big + 4));
      out.push_back(text(base(len), len));
    }
  }
  return out;
}

}  // namespace shaped
