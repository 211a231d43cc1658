// The process's keyed hash: equal bytes hash alike however they are fed,
// and the home slots of numbers that follow one another scatter.
#include "platform/seeded_hash.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_binary.h"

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

// Texts a list or a configuration could hold.
constexpr const char *kTexts[] = {"example.com", "10.0.0.0/24", "option", "section", "a", "", "br-lan", "vpn"};
constexpr size_t kTableSlots = 1 << 16;

// The home slots this process gives the texts, for the case below: it runs
// only in the processes that case starts.
TEST(SeededHash, PrintsTheHomesOfThisProcess) {
  if (!getenv("KX_SEEDED_HASH_HOMES")) GTEST_SKIP() << "runs inside SeededHash.TwoProcessesPlaceOneTextApart";
  for (const char *text : kTexts) printf("home %zu\n", seeded_slot(seeded_hash(text), kTableSlots));
}

// The process's homes of the texts, in their order.
std::vector<std::string> homes_of_a_process() {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  const run_result r =
      run_binary(self, {"--gtest_filter=SeededHash.PrintsTheHomesOfThisProcess"}, "", {"KX_SEEDED_HASH_HOMES=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> homes;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("home ", 0) == 0) homes.push_back(line);
  return homes;
}

// The key is each process's own: two processes place the same text in
// different slots, so whoever writes a list cannot know where its names
// land. A key fixed for every process places each text alike; with keys
// drawn apart, all of the texts landing alike by chance has odds of
// 2^-128.
TEST(SeededHash, TwoProcessesPlaceOneTextApart) {
  const std::vector<std::string> first = homes_of_a_process(), second = homes_of_a_process();
  ASSERT_EQ(first.size(), std::size(kTexts));
  ASSERT_EQ(second.size(), std::size(kTexts));
  EXPECT_NE(first, second);
}

}  // namespace
