#include "platform/fallible_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Lifts the test's limit whatever the test's outcome.
struct refusal_scope {
  explicit refusal_scope(size_t bytes) { alloc_refuse_above(bytes); }
  ~refusal_scope() { alloc_refuse_above(0); }
};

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
  refusal_scope limit(64 * 1024);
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

TEST(FallibleAlloc, AVectorWhoseDoublingIsRefusedGrowsToTheExactNeed) {
  std::vector<char> items(40 * 1024, 'a');
  items.shrink_to_fit();
  // Doubling would ask for 80 KiB; 41 KiB fits under the limit.
  refusal_scope limit(60 * 1024);
  ASSERT_TRUE(alloc_grow_for(&items, 1024));
  EXPECT_EQ(items.capacity(), 41u * 1024);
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
