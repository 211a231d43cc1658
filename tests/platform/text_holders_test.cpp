// Holders of texts against a look through the caller's list in its order:
// with many positions holding each of a few texts, every join, leave (of a
// first holder or of another) and move leaves the first holder of each text
// where the look finds it.
#include "platform/text_holders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// A caller's list: texts by position and an order of its own over them. A
// position that left holds a text no lookup asks for.
struct caller_list {
  std::vector<std::string> texts;
  std::vector<uint32_t> order;  // positions, first to last
  std::vector<uint32_t> rank;   // by position
  text_holders holders;

  auto text_at() const {
    return [this](uint32_t at) -> std::string_view { return texts[at]; };
  }
  auto before() const {
    return [this](uint32_t a, uint32_t b) { return rank[a] < rank[b]; };
  }
  uint32_t count() const { return static_cast<uint32_t>(texts.size()); }
  void ranks_again() {
    rank.resize(texts.size());
    for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  }
  uint32_t walk_first(std::string_view text) const {
    for (uint32_t at : order)
      if (texts[at] == text) return at;
    return text_holders::NOT_FOUND;
  }
  void add(std::string text, uint32_t place) {
    texts.push_back(std::move(text));
    order.insert(order.begin() + std::min<size_t>(place, order.size()), count() - 1);
    ranks_again();
    ASSERT_TRUE(holders.join(count() - 1, text_at(), before()));
  }
  void give_up(uint32_t at) {
    holders.leave(at, text_at(), before());
    texts[at] = "gone" + std::to_string(at);
  }
};

const char *const kTexts[] = {"a", "b", "c", ""};

TEST(TextHolders, TheFirstHolderInTheCallersOrderIsFoundThroughEveryChange) {
  std::mt19937 random(5);
  caller_list list;
  ASSERT_TRUE(list.holders.reset(4));
  for (int step = 0; step < 6000; ++step) {
    const std::string text = kTexts[random() % 4];
    const uint32_t pick = static_cast<uint32_t>(random() % 5);
    const uint32_t at = list.count() ? static_cast<uint32_t>(random() % list.count()) : 0;
    const bool holds = at < list.count() && list.texts[at].rfind("gone", 0) != 0;
    if (pick == 0 || list.count() == 0) {
      list.add(text, static_cast<uint32_t>(random() % (list.count() + 1)));
    } else if (pick == 1 && holds) {
      list.give_up(at);
    } else if (pick == 2 && holds) {
      // A rename: the text given up, another taken.
      list.holders.leave(at, list.text_at(), list.before());
      list.texts[at] = text;
      ASSERT_TRUE(list.holders.join(at, list.text_at(), list.before()));
    } else if (pick == 3 && holds) {
      // A move: given up in the old place, taken in the new one.
      list.holders.leave(at, list.text_at(), list.before());
      list.order.erase(std::find(list.order.begin(), list.order.end(), at));
      list.order.insert(list.order.begin() + random() % (list.order.size() + 1), at);
      list.ranks_again();
      ASSERT_TRUE(list.holders.join(at, list.text_at(), list.before()));
    }
    for (const char *t : kTexts)
      ASSERT_EQ(list.holders.first(t, list.count(), list.text_at()), list.walk_first(t))
          << "step " << step << " text '" << t << "'";
  }
  EXPECT_TRUE(list.holders.ready());
  // Without a table a lookup looks through the positions in their order.
  list.holders.clear();
  list.order.clear();
  for (uint32_t p = 0; p < list.count(); ++p) list.order.push_back(p);
  for (const char *t : kTexts) EXPECT_EQ(list.holders.first(t, list.count(), list.text_at()), list.walk_first(t));
}

}  // namespace
