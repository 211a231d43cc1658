// The order tree against a plain vector of the same order: every move,
// lookup by rank and rank of a position answers as the vector does.
#include "platform/rank_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

std::vector<uint32_t> walked(const rank_tree &tree) {
  std::vector<uint32_t> order;
  tree.walk([&](uint32_t at) { order.push_back(at); });
  return order;
}

void expect_same(const rank_tree &tree, const std::vector<uint32_t> &order) {
  ASSERT_EQ(tree.size(), order.size());
  ASSERT_EQ(walked(tree), order);
  for (uint32_t r = 0; r < order.size(); ++r) {
    ASSERT_EQ(tree.at(r), order[r]);
    ASSERT_EQ(tree.rank(order[r]), r);
  }
  EXPECT_EQ(tree.at(static_cast<uint32_t>(order.size())), rank_tree::NONE);
}

// Moves to the front, to the end, past the end and anywhere; positions that
// leave for good; positions appended, and appended and taken back.
TEST(RankTree, MovesAnswerAsAVectorOfTheSameOrder) {
  std::mt19937 random(11);
  for (uint32_t count : {0u, 1u, 2u, 7u, 300u}) {
    SCOPED_TRACE(count);
    rank_tree tree;
    ASSERT_TRUE(tree.build(count));
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    uint32_t next = count;
    expect_same(tree, order);
    for (int step = 0; step < 2000; ++step) {
      const uint32_t pick = static_cast<uint32_t>(random() % 8);
      if (pick == 0 || order.empty()) {
        ASSERT_TRUE(tree.append());
        order.push_back(next++);
      } else if (pick == 1) {
        // An append taken back leaves the order as it was.
        ASSERT_TRUE(tree.append());
        tree.pop();
      } else if (pick == 2 && order.size() > 1) {
        const uint32_t at = order[random() % order.size()];
        tree.erase(at);
        order.erase(std::find(order.begin(), order.end(), at));
      } else {
        const uint32_t at = order[random() % order.size()];
        const uint32_t to = static_cast<uint32_t>(random() % (order.size() + 3));  // past the end too
        tree.erase(at);
        order.erase(std::find(order.begin(), order.end(), at));
        tree.insert(at, to);
        order.insert(order.begin() + std::min<size_t>(to, order.size()), at);
      }
      if (step % 97 == 0) expect_same(tree, order);
    }
    expect_same(tree, order);
  }
}

}  // namespace
