// The index of a caller's texts: a lookup costs a few comparisons whatever
// texts were added, the first of equal texts is the one found, a rename
// moves only its own entry, a table whose memory is refused is a growth
// that fails, and a rule of the caller's decides which texts are equal.
#include "platform/text_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "platform/seeded_hash.h"

namespace {

// A caller's list with its index; every text the index reads is counted.
struct indexed_texts {
  std::vector<std::string> items;
  text_index index;
  mutable size_t compared = 0;

  indexed_texts() = default;
  explicit indexed_texts(const text_index_rule &rule) : index(rule) {}

  std::string_view at(uint32_t position) const {
    ++compared;
    return items[position];
  }
  uint32_t count() const { return static_cast<uint32_t>(items.size()); }
  uint32_t find(std::string_view text) const {
    return index.find(text, count(), [this](uint32_t p) { return at(p); });
  }
  // As a caller does: a text the index cannot take is taken back out.
  bool push(std::string text) {
    items.push_back(std::move(text));
    if (index.grew(count(), [this](uint32_t p) { return at(p); })) return true;
    items.pop_back();
    return false;
  }
  void rename(uint32_t position, std::string to) {
    const auto text_at = [this](uint32_t p) { return at(p); };
    index.remove(position, text_at);
    items[position] = std::move(to);
    ASSERT_TRUE(index.add(position, text_at));
  }
};

TEST(TextIndex, LookupsCostAFewComparisonsWhateverTheTexts) {
  struct shape {
    const char *label;
    std::string (*text)(size_t i);
  };
  const shape shapes[] = {
      {"numbered names", [](size_t i) { return "o" + std::to_string(i); }},
      {"one long common prefix", [](size_t i) { return std::string(300, 'p') + std::to_string(i); }},
      {"names that differ in their first byte only",
       [](size_t i) { return std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i / 26) + "suffix"; }},
      {"every length from 0 up", [](size_t i) { return std::string(i % 2000, 'x') + std::to_string(i / 2000); }},
  };
  constexpr size_t kTexts = 10000;
  for (const shape &s : shapes) {
    SCOPED_TRACE(s.label);
    indexed_texts t;
    for (size_t i = 0; i < kTexts; ++i) t.push(s.text(i));
    ASSERT_TRUE(t.index.ready());
    t.compared = 0;
    for (size_t i = 0; i < kTexts; ++i) {
      ASSERT_EQ(t.find(s.text(i)), i);
      ASSERT_EQ(t.find(s.text(i) + "-absent"), text_index::NOT_FOUND);
    }
    // At most half of the slots are used: about one and a half texts are
    // read per lookup. A scan would read thousands.
    EXPECT_LE(t.compared, 4 * 2 * kTexts);
  }
}

TEST(TextIndex, FindsTheFirstOfEqualTexts) {
  // Up to a few texts are looked through; beyond, the table answers.
  for (size_t filler : {0u, 50u}) {
    indexed_texts t;
    for (size_t i = 0; i < filler; ++i) t.push("f" + std::to_string(i));
    t.push("twin");
    t.push("other");
    t.push("twin");
    EXPECT_EQ(t.find("twin"), filler);
    EXPECT_EQ(t.find("other"), filler + 1);
    EXPECT_EQ(t.find(""), text_index::NOT_FOUND);
    EXPECT_EQ(t.index.ready(), filler > 0);
  }
}

// A caller's rule decides which texts are equal, in the list and in the
// table alike: here names that ignore letter case.
TEST(TextIndex, ACallersRuleTellsTheTextsApart) {
  static const text_index_rule folded = {
      [](std::string_view text) {
        std::string lower(text);
        for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return seeded_hash(lower);
      },
      [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                 return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
      }};
  for (size_t filler : {0u, 50u}) {
    indexed_texts t(folded);
    for (size_t i = 0; i < filler; ++i) t.push("f" + std::to_string(i));
    t.push("Div");
    t.push("DIV");
    EXPECT_EQ(t.find("div"), filler);
    EXPECT_EQ(t.find("F1"), filler > 1 ? 1u : text_index::NOT_FOUND);
    EXPECT_EQ(t.find("dive"), text_index::NOT_FOUND);
    EXPECT_EQ(t.index.ready(), filler > 0);
  }
}

// Renames in a fixed random order against a plain map of what each text's
// position is: every text stays found where it is, as long runs of slots
// are taken apart and closed again.
TEST(TextIndex, RenamesMoveOnlyTheirOwnEntry) {
  indexed_texts t;
  std::map<std::string, uint32_t> where;
  for (uint32_t i = 0; i < 3000; ++i) {
    t.push("n" + std::to_string(i));
    where["n" + std::to_string(i)] = i;
  }
  std::mt19937 order(7);
  for (int step = 0; step < 6000; ++step) {
    const uint32_t position = order() % t.count();
    where.erase(t.items[position]);
    const std::string to = "r" + std::to_string(step);
    t.rename(position, to);
    where[to] = position;
  }
  for (const auto &[text, position] : where) ASSERT_EQ(t.find(text), position) << text;
  EXPECT_EQ(t.find("n0") == text_index::NOT_FOUND, where.count("n0") == 0);

  // Positions that moved (a text taken out of the middle) need a new table.
  t.items.erase(t.items.begin() + 10);
  t.index.clear();
  ASSERT_TRUE(t.index.refresh(t.count(), [&t](uint32_t p) { return t.at(p); }));
  ASSERT_TRUE(t.index.ready());
  for (uint32_t i = 0; i < t.count(); ++i) ASSERT_EQ(t.find(t.items[i]), i);
}

// Without memory a list of a few texts still needs nothing; past them the
// growth fails and the index knows what it knew; with the memory back the
// list grows on.
TEST(TextIndex, ATableRefusedIsAGrowthThatFails) {
  indexed_texts t;
  {
    alloc_refusal_scope short_of_memory(16);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(t.push("k" + std::to_string(i)));
    EXPECT_FALSE(t.push("k8"));
    EXPECT_FALSE(t.index.ready());
    EXPECT_EQ(t.count(), 8u);
    EXPECT_EQ(t.find("k7"), 7u);
  }
  for (uint32_t i = 8; i < 100; ++i) ASSERT_TRUE(t.push("k" + std::to_string(i)));
  ASSERT_TRUE(t.index.ready());
  // A table that fills up keeps what it holds when it cannot double.
  {
    alloc_refusal_scope short_of_memory(256 * sizeof(uint64_t));
    uint32_t pushed = 100;
    while (t.push("k" + std::to_string(pushed))) ++pushed;
    EXPECT_EQ(pushed, 128u);  // half of the 256 slots
    EXPECT_TRUE(t.index.ready());
    t.compared = 0;
    for (uint32_t i = 0; i < pushed; ++i) ASSERT_EQ(t.find("k" + std::to_string(i)), i);
    EXPECT_EQ(t.find("k128"), text_index::NOT_FOUND);
    EXPECT_LE(t.compared, 2 * size_t{pushed});
  }
  // Positions that moved need a table the memory does not give: the
  // refresh says so, and a lookup still answers.
  {
    alloc_refusal_scope short_of_memory(16);
    t.index.clear();
    EXPECT_FALSE(t.index.refresh(t.count(), [&t](uint32_t p) { return t.at(p); }));
    EXPECT_EQ(t.find("k127"), 127u);
  }
  ASSERT_TRUE(t.push("k128"));
  EXPECT_TRUE(t.index.ready());
  for (uint32_t i = 0; i <= 128; ++i) ASSERT_EQ(t.find("k" + std::to_string(i)), i);
}

}  // namespace
