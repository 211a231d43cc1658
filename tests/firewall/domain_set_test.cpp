// The set behind the duplicate and exclusion checks of the dnsmasq files:
// which spellings are one name, exact membership at the size of a large
// list, forgetting an abandoned list's names, and memory refused.
#include "firewall/domain_set.h"

#include <gtest/gtest.h>

#include <string>

#include "alloc_refusal.h"

namespace {

std::string name(int i) { return "host" + std::to_string(i) + ".zone" + std::to_string(i % 997) + ".example"; }

TEST(DomainSet, OneNameLessItsLeadingDotsAndAsciiCase) {
  domain_set set;
  EXPECT_EQ(set.add("..Video.Example"), 1);
  EXPECT_EQ(set.add("video.example"), 0);
  EXPECT_EQ(set.add("..."), 0);
  EXPECT_EQ(set.add(""), 0);
  EXPECT_EQ(set.add("Äb.example"), 1);
  const struct {
    std::string name;
    int member;
  } cases[] = {
      {"VIDEO.EXAMPLE", 1},
      {".video.example", 1},
      {"sub.video.example", 0},  // a name, not its subdomains
      {"video.exampl", 0},
      {"video.example.", 0},
      {std::string("video.example\0x", 15), 0},
      {"äb.example", 0},  // only ASCII letters fold
      {"Äb.example", 1},
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(set.contains(c.name), c.member) << c.name;
  EXPECT_EQ(set.size(), 2u);
}

TEST(DomainSet, ExactAtListScaleAndForgetsAnAbandonedList) {
  domain_set set;
  constexpr int kNames = 200000;  // many blocks of names, many table growths
  for (int i = 0; i < kNames; i++) ASSERT_EQ(set.add(name(i)), 1) << i;
  EXPECT_EQ(set.add(name(4711)), 0);
  EXPECT_EQ(set.size(), size_t(kNames));
  for (int i = 0; i < kNames; i += 97) {
    std::string n = name(i);
    EXPECT_EQ(set.contains(n), 1) << n;
    n.back() = 'X';
    EXPECT_EQ(set.contains(n), 0) << n;
  }
  const text_arena::place mark = set.mark();
  for (int i = 0; i < 3000; i++) ASSERT_EQ(set.add("late" + name(i)), 1);
  ASSERT_TRUE(set.forget_from(mark));
  EXPECT_EQ(set.size(), size_t(kNames));
  EXPECT_EQ(set.contains("late" + name(7)), 0);
  EXPECT_EQ(set.contains(name(kNames - 1)), 1);
  EXPECT_EQ(set.add("late" + name(7)), 1);  // the place it had is free again
}

TEST(DomainSet, RefusedMemoryIsAnErrorAndTheSetStaysUsable) {
  domain_set set;
  int rc = 0, added = 0;
  {
    alloc_refusal_scope refused(16384);
    while ((rc = set.add(name(added))) == 1) added++;
  }
  EXPECT_EQ(rc, -1);
  EXPECT_GT(added, 0);
  EXPECT_EQ(set.contains(name(added)), 0);
  EXPECT_EQ(set.contains(name(added - 1)), 1);
  EXPECT_EQ(set.add(name(added)), 1);
}

}  // namespace
