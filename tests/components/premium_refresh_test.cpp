// The Premium refresh slots: a lookup without create finds nothing new, a
// claim takes the first free slot and keeps it for the same name, and a
// queued refresh is due at once with the rescan request raised.
#include "components/premium_refresh.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PremiumRefreshSlots, ClaimOnceAndQueueARefreshDueNow) {
  EXPECT_EQ(premium_refresh_slot_find("awg1", false), -1);
  const int slot = premium_refresh_slot_find("awg1", true);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(premium_refresh_slot_find("awg1", true), slot);
  EXPECT_EQ(premium_refresh_slot_find("awg1", false), slot);
  EXPECT_NE(premium_refresh_slot_find("awg2", true), slot);
  EXPECT_FALSE(premium_refresh_slot_due(slot));

  premium_refresh_rescan_requested.store(0);
  ASSERT_EQ(premium_refresh_queue_now("awg1"), 0);
  EXPECT_TRUE(premium_refresh_slot_due(slot));
  EXPECT_EQ(premium_refresh_rescan_requested.load(), 1);

  // An unusable name is never queued.
  EXPECT_EQ(premium_refresh_queue_now(std::string(16, 'a').c_str()), -1);
  EXPECT_EQ(premium_refresh_queue_now(""), -1);
}

TEST(PremiumRefreshSlots, AFullTableClaimsNoMore) {
  for (int i = 0; i < PREMIUM_REFRESH_SLOTS; ++i)
    ASSERT_GE(premium_refresh_slot_find(("p" + std::to_string(i)).c_str(), true), 0);
  EXPECT_EQ(premium_refresh_slot_find("extra", true), -1);
  EXPECT_EQ(premium_refresh_queue_now("extra"), -1);
  EXPECT_GE(premium_refresh_slot_find("p5", true), 0);
}

}  // namespace
