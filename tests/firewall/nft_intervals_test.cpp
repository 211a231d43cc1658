// Interval parsing and merging: what a list of CIDRs becomes before it
// reaches an interval set.
#include "firewall/nft_intervals.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "alloc_refusal.h"
#include "tests/firewall/shaped_cidrs.h"

namespace {

std::vector<std::string> texts(const std::vector<nft_interval> &v, bool ipv6) {
  std::vector<std::string> out;
  for (const auto &i : v) out.push_back(nft_interval_text(i, ipv6));
  return out;
}

std::vector<nft_interval> intervals_of(const nft_interval_list &list) {
  std::vector<nft_interval> out;
  for (size_t i = 0; i < list.size(); i++) out.push_back(list[i]);
  return out;
}

// An independent merge to hold the collector against: sort by first
// address, then join what overlaps or touches.
std::vector<nft_interval> reference_merge(std::vector<nft_interval> v) {
  std::sort(v.begin(), v.end(), [](const nft_interval &a, const nft_interval &b) { return a.first < b.first; });
  std::vector<nft_interval> out;
  for (const auto &i : v) {
    if (!out.empty() && (i.first <= out.back().last || i.first - 1 == out.back().last))
      out.back().last = std::max(out.back().last, i.last);
    else
      out.push_back(i);
  }
  return out;
}

// The collector's merge and the reference merge must agree; the result as
// nft writes it.
std::vector<std::string> merge_texts(const std::vector<std::string> &cidrs, bool ipv6) {
  std::vector<nft_interval> v;
  nft_interval_collector collected(ipv6);
  for (const auto &c : cidrs) {
    nft_interval i;
    EXPECT_TRUE(nft_interval_parse(c, ipv6, i)) << c;
    EXPECT_TRUE(collected.add(c)) << c;
    v.push_back(i);
  }
  std::vector<std::string> out = texts(reference_merge(v), ipv6);
  nft_interval_list_ptr list = collected.take_merged();
  EXPECT_TRUE(list && list->ipv6() == ipv6);
  EXPECT_EQ(texts(intervals_of(*list), ipv6), out);
  EXPECT_TRUE(collected.empty());
  return out;
}

TEST(nft_intervals, MergesOverlapAdjacencyAndContainment) {
  struct {
    const char *what;
    bool ipv6;
    std::vector<std::string> in, out;
  } cases[] = {
      {"overlap", false, {"10.0.1.0/25", "10.0.0.0/24", "10.0.0.128/25"}, {"10.0.0.0-10.0.1.127"}},
      {"adjacent halves form a prefix", false, {"192.0.2.128/25", "192.0.2.0/25"}, {"192.0.2.0/24"}},
      {"adjacent run", false, {"192.0.4.0/24", "192.0.2.0/24", "192.0.3.0/24"}, {"192.0.2.0-192.0.4.255"}},
      {"contained and repeated", false, {"10.1.2.3", "10.0.0.0/8", "10.200.0.0/16", "10.0.0.0/8"}, {"10.0.0.0/8"}},
      {"a gap of one address stays", false, {"10.0.0.0/31", "10.0.0.3"}, {"10.0.0.0/31", "10.0.0.3"}},
      {"host bits name their block", false, {"1.2.3.4/24"}, {"1.2.3.0/24"}},
      {"/0 takes everything", false, {"1.2.3.4", "0.0.0.0/0", "255.255.255.255"}, {"0.0.0.0/0"}},
      {"both ends of the space", false, {"255.255.255.254/31", "0.0.0.0", "255.255.255.0/24"}, {"0.0.0.0", "255.255.255.0/24"}},
      {"v6 halves", true, {"2001:db8:8000::/33", "2001:db8::/33"}, {"2001:db8::/32"}},
      {"v6 range and host", true, {"2001:db8:1::/48", "2001:db8:2::/48", "::1"}, {"::1", "2001:db8:1::-2001:db8:2:ffff:ffff:ffff:ffff:ffff"}},
      {"v6 top and /0", true, {"ffff::/16", "::/0"}, {"::/0"}},
      {"v4-mapped stays a v6 block", true, {"::ffff:10.0.0.0/104", "::ffff:10.0.0.1"}, {"::ffff:10.0.0.0/104"}},
  };
  for (const auto &c : cases) EXPECT_EQ(merge_texts(c.in, c.ipv6), c.out) << c.what;
}

TEST(nft_intervals, RefusesWhatIsNotAnAddressOfTheFamily) {
  struct {
    const char *text;
    bool ipv6;
  } bad[] = {
      {"10.0.0.0/33", false}, {"10.0.0.0/", false},   {"10.0.0.0/8/8", false}, {"10.0.0.0/-1", false},
      {"1.2.3", false},       {"", false},            {"/8", false},           {"2001:db8::/129", true},
      {"10.0.0.1", true},     {"::ffff:1.2.3.4", false}, {"2001:db8::/0032", true}, {"10.0.0.0/8 ", false},
  };
  for (const auto &b : bad) {
    nft_interval i;
    EXPECT_FALSE(nft_interval_parse(b.text, b.ipv6, i)) << b.text;
    nft_interval_collector collected(b.ipv6);
    EXPECT_FALSE(collected.add(b.text)) << b.text;
    EXPECT_TRUE(collected.empty()) << b.text;
  }
}

// Long shaped lists (runs, containment, repeats, hosts) through both merges;
// a list of the same content has the same digest, another content another.
TEST(nft_intervals, CollectorAgreesWithTheMergeOnLongLists) {
  for (bool ipv6 : {false, true}) {
    std::vector<std::string> cidrs = shaped::cidrs(20000, ipv6, 7);
    std::vector<nft_interval> v;
    nft_interval_collector collected(ipv6), reversed(ipv6), shorter(ipv6);
    collected.reserve(cidrs.size());
    for (const auto &c : cidrs) {
      nft_interval i;
      ASSERT_TRUE(nft_interval_parse(c, ipv6, i) && collected.add(c)) << c;
      v.push_back(i);
    }
    for (auto it = cidrs.rbegin(); it != cidrs.rend(); ++it) reversed.add(*it);
    for (size_t k = 1; k < cidrs.size(); k++) shorter.add(cidrs[k]);
    nft_interval_list_ptr got = collected.take_merged();
    std::vector<nft_interval> want = reference_merge(v);
    ASSERT_EQ(got->size(), want.size()) << ipv6;
    EXPECT_EQ(texts(intervals_of(*got), ipv6), texts(want, ipv6)) << ipv6;
    EXPECT_EQ(reversed.take_merged()->digest(), got->digest());
    EXPECT_NE(shorter.take_merged()->digest(), got->digest());
  }
}

// A refusal mid-way leaves no list, never a shorter one.
TEST(nft_intervals, ARefusedGrowthYieldsNoList) {
  nft_interval_collector collected(false);
  std::vector<std::string> cidrs = shaped::cidrs(5000, false, 9);
  {
    alloc_refusal_scope refused(4096);
    size_t taken = 0;
    for (const auto &c : cidrs) taken += collected.add(c);
    EXPECT_LT(taken, cidrs.size());
    EXPECT_TRUE(collected.refused());
  }
  EXPECT_FALSE(collected.take_merged());
  EXPECT_TRUE(collected.add(cidrs[0]));  // empty again, and usable
  EXPECT_EQ(collected.take_merged()->size(), 1u);
}

TEST(nft_intervals, CommandListsTheElementsAsNftWritesThem) {
  nft_interval_collector collected(false);
  ASSERT_TRUE(collected.add("192.0.2.7") && collected.add("10.0.0.0/8"));
  std::string command = "# ";
  ASSERT_TRUE(nft_intervals_command_append(command, "kestrelix", "s", *collected.take_merged()));
  EXPECT_EQ(command, "# add element inet kestrelix s { 10.0.0.0/8, 192.0.2.7 }");
}

}  // namespace
