// Big downloaded lists from a fixed seed, as a router's subscribed lists
// hold them: unique host names, and IPv4 ranges shaped like a country's
// address list (tests/firewall/shaped_cidrs.h). Shared by the big-list apply
// tests and the benchmark of one such apply.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/firewall/shaped_cidrs.h"

namespace big_lists {

// `count` host names, each unique by the index it carries in its middle
// label: "<3-9 letters>.<4-11 letters><index in base 36>.<tld>", about 22
// characters long.
inline std::vector<std::string> host_names(size_t count, uint64_t seed) {
  static const char *const kTlds[] = {"com", "net", "org", "ru", "io", "info", "de"};
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  auto letters = [&](uint64_t lo, uint64_t hi) {
    std::string s(pick(lo, hi), 'a');
    for (char &c : s) c = static_cast<char>('a' + pick(0, 25));
    return s;
  };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string index;
    for (size_t n = i; index.empty() || n > 0; n /= 36) index.insert(index.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    out.push_back(letters(3, 9) + "." + letters(4, 11) + index + "." + kTlds[pick(0, 6)]);
  }
  return out;
}

// IPv4 ranges as CIDRs, `count` of them (with the overlaps, adjacency and
// repeats a real list has).
inline std::vector<std::string> ranges(size_t count, uint64_t seed) { return shaped::cidrs(count, false, seed); }

// The leading entries that fit in `bytes` as lines of a text file.
inline std::vector<std::string> fitting(const std::vector<std::string> &entries, size_t bytes) {
  std::vector<std::string> out;
  size_t used = 0;
  for (const std::string &e : entries) {
    if (used + e.size() + 1 > bytes) break;
    used += e.size() + 1;
    out.push_back(e);
  }
  return out;
}

// One entry a line.
inline std::string text(const std::vector<std::string> &entries) {
  std::string out;
  for (const std::string &e : entries) out += e + "\n";
  return out;
}

}  // namespace big_lists
