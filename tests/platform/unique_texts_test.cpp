// Unique texts: each held once in the order first added, found by content
// in a few slots however many are held, and a refused growth leaves the
// set as it was.
#include "platform/unique_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "alloc_refusal.h"
#include "platform/work_count.h"

namespace {

TEST(UniqueTexts, EachTextOnceInTheOrderFirstAddedFoundInAFewSlots) {
  constexpr uint32_t kTexts = 20000;
  unique_texts set;
  const work_meter lookups(work_reader::text_lookup);
  for (uint32_t i = 0; i < kTexts; ++i) {
    ASSERT_EQ(set.add("t" + std::to_string(i)), i);
    ASSERT_EQ(set.add("t" + std::to_string(i / 2)), i / 2);
  }
  EXPECT_LE(lookups.units(), 8u * 3 * kTexts);
  ASSERT_EQ(set.size(), kTexts);
  EXPECT_EQ(set[7], "t7");
  EXPECT_EQ(set.find("t19999"), 19999u);
  EXPECT_FALSE(set.contains("t20000"));
  EXPECT_FALSE(set.contains(""));
  EXPECT_EQ(set.add(""), kTexts);
}

TEST(UniqueTexts, ARefusedTextLeavesTheSetAsItWas) {
  unique_texts set;
  ASSERT_EQ(set.add("short"), 0u);
  {
    const alloc_refusal_scope refuse(1024);
    EXPECT_EQ(set.add(std::string(4096, 'x')), unique_texts::NOT_FOUND);
  }
  EXPECT_EQ(set.size(), 1u);
  EXPECT_FALSE(set.contains(std::string(4096, 'x')));
  EXPECT_EQ(set.add(std::string(4096, 'x')), 1u);
}

}  // namespace
