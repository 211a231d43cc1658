// Hashes for the in-memory tables that outside input fills (option names of
// a configuration file, items of a link, networks and names of a list): a
// keyed hash (SipHash-1-3) whose key the process draws from the kernel's
// random source on first use. Whoever writes the input cannot know the key,
// so no choice of names or numbers can make them share home slots and turn
// the table's lookups into scans; an unkeyed hash (the standard library's
// included) can be flooded by texts made to collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The hash of bytes fed one at a time or in pieces; equal byte sequences
// hash alike however they were cut.
class seeded_hasher {
 public:
  seeded_hasher();
  void add(unsigned char byte);
  void add(std::string_view bytes);
  uint64_t value() const;

 private:
  uint64_t v_[4];
  uint64_t word_ = 0;
  uint64_t length_ = 0;
};

uint64_t seeded_hash(std::string_view bytes);
uint64_t seeded_hash(uint64_t number);

// The home slot of a hash in a table of `slots` slots (any size, below 2^32).
inline size_t seeded_slot(uint64_t hash, size_t slots) {
  return static_cast<size_t>(((hash >> 32) * static_cast<uint64_t>(slots)) >> 32);
}

// For the standard unordered containers of texts (transparent: a view finds
// a string key).
struct seeded_text_hash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return static_cast<size_t>(seeded_hash(text)); }
};
