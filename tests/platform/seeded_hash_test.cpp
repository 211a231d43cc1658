// The process's keyed hash: equal bytes hash alike however they are fed,
// and the home slots of numbers that follow one another scatter.
#include "platform/seeded_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(SeededHash, EqualBytesHashAlikeHoweverTheyAreCut) {
  const std::string text = "a text of a few words, longer than two words of eight bytes";
  const uint64_t whole = seeded_hash(text);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    seeded_hasher pieces;
    pieces.add(std::string_view(text).substr(0, cut));
    for (char c : text.substr(cut)) pieces.add(static_cast<unsigned char>(c));
    ASSERT_EQ(pieces.value(), whole) << cut;
  }
  // The length counts: a text and the same text with a NUL after it differ.
  EXPECT_NE(seeded_hash(std::string_view("ab", 2)), seeded_hash(std::string_view("ab\0", 3)));
  EXPECT_NE(seeded_hash("ab"), seeded_hash("ba"));
}

// Numbers in order (the /24 networks of a list, say) are spread over the
// slots of a table instead of landing next to each other.
TEST(SeededHash, HomeSlotsOfConsecutiveNumbersScatter) {
  constexpr size_t kSlots = 4096, kNumbers = kSlots / 2;
  std::set<size_t> homes;
  size_t adjacent = 0, previous = kSlots;
  for (uint64_t n = 0; n < kNumbers; ++n) {
    const size_t home = seeded_slot(seeded_hash(n), kSlots);
    ASSERT_LT(home, kSlots);
    homes.insert(home);
    adjacent += home == previous + 1;
    previous = home;
  }
  // Random homes: about 0.79 of kNumbers distinct, hardly any in sequence.
  EXPECT_GT(homes.size(), kNumbers * 7 / 10);
  EXPECT_LT(adjacent, kNumbers / 100);
}

}  // namespace
