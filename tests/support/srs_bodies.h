// Binary rule-set bodies of a chosen size for tests and benchmarks: "SRS",
// a version byte and one zlib stream. A body of names deflates host names
// as a rule set holds them, to about what a real one inflates to per byte;
// a bomb is zeros deflated, a thousand bytes inflated per byte.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace srs_bodies {

inline std::string header(unsigned char version) { return std::string("SRS") + static_cast<char>(version); }

// One deflate stream of the text: window bits 15 wrap it in zlib's header
// and check value, 15 + 16 in gzip's.
inline std::string deflated(const std::string &plain, int level, int window_bits = 15, int mem_level = 8) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, mem_level, Z_DEFAULT_STRATEGY);
  std::string packed(deflateBound(&z, plain.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef *>(packed.data());
  z.avail_out = static_cast<uInt>(packed.size());
  deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  return packed;
}

inline std::string zlib_of(const std::string &plain, int level = Z_BEST_COMPRESSION) { return deflated(plain, level); }

// Host names of a few syllables each, under a few top-level domains, one a
// line, to about `bytes`: text that deflates about as well as a list does.
inline std::string names_text(size_t bytes) {
  static const char *const kSyllables[] = {"ka", "ro", "mi", "net", "sta", "lo", "vi", "tor", "an", "gel", "pu",
                                           "zo", "dex", "ri", "mon", "qu", "el", "sa", "bi", "cor", "tu", "fen",
                                           "ya", "hol", "ix", "da", "wer", "ne", "po", "gri", "lu", "sem"};
  static const char *const kTops[] = {".com", ".net", ".org", ".ru", ".io", ".info", ".cc", ".de"};
  std::string text;
  text.reserve(bytes + 64);
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  while (text.size() < bytes) {
    for (uint32_t s = 0, n = 2 + next(3); s < n; ++s) text += kSyllables[next(32)];
    if (next(4) == 0) text += std::to_string(next(1000));
    text += kTops[next(8)];
    text += '\n';
  }
  return text;
}

// A rule set of names whose body is at most `bytes` and within a percent of
// them (from 64 KiB on), deflated at zlib's default level: a few percent
// larger than at its best, which takes twice as long to make.
inline std::string names(size_t bytes, unsigned char version = 1) {
  const std::string sample = names_text(256 << 10);
  const double ratio = static_cast<double>(sample.size()) / zlib_of(sample, Z_DEFAULT_COMPRESSION).size();
  const std::string plain = names_text(static_cast<size_t>(static_cast<double>(bytes) * ratio * 1.1));
  size_t length = static_cast<size_t>(static_cast<double>(bytes) * ratio * 0.99);
  std::string packed;
  for (int step = 0; step < 8; ++step) {
    packed = zlib_of(std::string(plain, 0, std::min(length, plain.size())), Z_DEFAULT_COMPRESSION);
    const size_t body = packed.size() + 4;
    if (body <= bytes && (body + bytes / 100 >= bytes || length >= plain.size())) break;
    length = static_cast<size_t>(static_cast<double>(length) * (bytes - bytes / 200.0) / body);
  }
  return header(version) + packed;
}

// One whole zlib stream of zeros, `bytes` long with its header (at least
// 4 KiB): it inflates to 1032 bytes per byte, what deflate packs tightest.
// Deflating that many zeros takes seconds, so the stream is made from one
// deflated block of 4 MiB of zeros: each run of 258 zeros in it is two bits,
// both 0, so zero bytes added inside its run of them add four runs each;
// the check value of n zeros is n mod 65521 above a low half of 1.
inline std::string bomb(size_t bytes, unsigned char version = 1) {
  constexpr size_t kTemplateZeros = size_t(4) << 20;
  // A larger block buffer: the 4 MiB stay one block.
  std::string packed = deflated(std::string(kTemplateZeros, '\0'), Z_BEST_COMPRESSION, 15, 9);
  // The runs' bits: the longest stretch of zero bytes (the block's header
  // holds a few shorter ones).
  size_t run = 0, longest = 0;
  for (size_t at = 0, end; at < packed.size(); at = end + 1) {
    end = packed.find_first_not_of('\0', at);
    if (end == std::string::npos) end = packed.size();
    if (end - at > longest) longest = end - at, run = at;
  }
  const size_t added = bytes > packed.size() + 4 ? bytes - packed.size() - 4 : 0;
  packed.insert(run, added, '\0');
  const uint64_t inflated = kTemplateZeros + added * 4 * 258;
  const uint32_t check = static_cast<uint32_t>(inflated % 65521) << 16 | 1;
  for (int i = 0; i < 4; ++i) packed[packed.size() - 4 + i] = static_cast<char>(check >> (24 - 8 * i));
  return header(version) + packed;
}

}  // namespace srs_bodies
