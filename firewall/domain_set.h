// The set of domain names behind the duplicate and exclusion checks of the
// dnsmasq files: a name is a member as written, after its leading dots are
// dropped and ASCII letters are lowered; membership is exact. The names are
// held once, end to end (core/text_arena.h), beside an open-addressing table
// of their places sized from what was added: a list of hundreds of
// thousands of names costs about its text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/text_arena.h"

class domain_set {
 public:
  // 1 added, 0 present or empty after its leading dots, -1 when the memory
  // was refused. A name holding a NUL byte or longer than TEXT_ARENA_BLOCK
  // can be no host name: it is never a member (0).
  int add(std::string_view name);
  // 1 or 0; never allocates.
  int contains(std::string_view name) const;
  size_t size() const { return names_.size(); }

  // Where the names added from now on begin; forget_from drops them again
  // (a list whose file was abandoned halfway). False when the memory to
  // rebuild the table was refused: the set is then empty.
  text_arena::place mark() const { return names_.mark(); }
  bool forget_from(text_arena::place mark);

 private:
  // The slot holding the name, or the free slot where it belongs.
  size_t probe(std::string_view normalised, uint32_t hash) const;
  bool rehash(size_t capacity, text_arena::place limit);

  text_arena names_;              // normalised names
  std::vector<uint32_t> places_;  // per slot: the name's place in names_
  std::vector<uint8_t> tags_;     // per slot: 0 free, else a few bits of the name's hash
};
