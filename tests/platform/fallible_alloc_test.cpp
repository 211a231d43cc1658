#include "platform/fallible_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "alloc_refusal.h"

namespace {

TEST(FallibleAlloc, GrowthDoublesFromASmallStartAndNeverReservesAhead) {
  std::string body;
  std::string chunk(ALLOC_GROW_START, 'y');
  ASSERT_TRUE(alloc_try_append(&body, chunk.data(), 100));
  EXPECT_EQ(body.capacity(), ALLOC_GROW_START);
  ASSERT_TRUE(alloc_try_append(&body, chunk.data(), chunk.size()));
  EXPECT_EQ(body.capacity(), 2 * ALLOC_GROW_START);
  EXPECT_EQ(body.size(), ALLOC_GROW_START + 100);
}

TEST(FallibleAlloc, ARefusalLeavesTheBufferAsItWas) {
  std::string body(100, 'a');
  std::vector<int> items(10, 7);
  alloc_refusal_scope limit(64 * 1024);
  std::string big(128 * 1024, 'b');  // its own allocation is not asked
  EXPECT_FALSE(alloc_try_append(&body, big.data(), big.size()));
  EXPECT_EQ(body, std::string(100, 'a'));
  EXPECT_FALSE(alloc_try_reserve(&body, 1 << 20));
  EXPECT_FALSE(alloc_try_reserve(&items, 1 << 20));
  EXPECT_EQ(items, std::vector<int>(10, 7));
  EXPECT_FALSE(alloc_try_resize(&body, big.size()));
  EXPECT_EQ(body, std::string(100, 'a'));
  // Within the limit the same calls grow.
  EXPECT_TRUE(alloc_try_resize(&body, 200));
  EXPECT_EQ(body, std::string(100, 'a') + std::string(100, '\0'));
  EXPECT_TRUE(alloc_try_append(&body, big.data(), 1000));
  EXPECT_TRUE(alloc_grow_for(&items, 100));
  EXPECT_GE(items.capacity(), 110u);
}

TEST(FallibleAlloc, AVectorWhoseDoublingIsRefusedGrowsByTheLargestStepAllowed) {
  // 40 KiB held; doubling asks 80, a half step 60, a quarter step 50, an
  // eighth 45. The largest step within the limit is taken, and without an
  // eighth to spare the growth is refused: growing by the exact need would
  // copy the whole buffer again for every element added.
  struct step_case {
    size_t limit_kib;
    bool grows;
    size_t capacity_kib;
  };
  for (const step_case &c : {step_case{100, true, 80}, step_case{60, true, 60}, step_case{50, true, 50},
                             step_case{47, true, 45}, step_case{44, false, 40}}) {
    std::vector<char> items(40 * 1024, 'a');
    items.shrink_to_fit();
    alloc_refusal_scope limit(c.limit_kib * 1024);
    EXPECT_EQ(alloc_grow_for(&items, 1), c.grows) << c.limit_kib;
    EXPECT_EQ(items.capacity(), c.capacity_kib * 1024) << c.limit_kib;
    EXPECT_EQ(items.size(), 40u * 1024);
  }
}

TEST(FallibleAlloc, AVectorGrownOneByOneStaysAsSmallAsItsOwnGrowthWouldKeepIt) {
  // Most lists hold a few items: a small one is not given room for more
  // than the vector itself would give it.
  std::vector<std::string> items;
  ASSERT_TRUE(alloc_grow_for(&items, 1));
  EXPECT_EQ(items.capacity(), 1u);
  items.emplace_back("one");
  ASSERT_TRUE(alloc_grow_for(&items, 1));
  EXPECT_EQ(items.capacity(), 2u);
  // A large one grows geometrically: 100,000 additions, a few dozen blocks.
  std::vector<uint64_t> many;
  size_t blocks = 0;
  for (uint64_t i = 0; i < 100000; ++i) {
    size_t before = many.capacity();
    ASSERT_TRUE(alloc_grow_for(&many, 1));
    blocks += many.capacity() != before;
    many.push_back(i);
  }
  EXPECT_LT(blocks, 40u);
}

TEST(FallibleAlloc, SizesPastWhatTheContainerCanHoldAreRefused) {
  std::string text;
  EXPECT_FALSE(alloc_try_reserve(&text, text.max_size() + 1));
  std::vector<uint64_t> items;
  EXPECT_FALSE(alloc_try_reserve(&items, items.max_size() + 1));
  text = "abc";
  EXPECT_FALSE(alloc_grow_for(&text, SIZE_MAX - 1));
}

}  // namespace
