// Interval parsing and merging: what a list of CIDRs becomes before it
// reaches an interval set.
#include "firewall/nft_intervals.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/firewall/shaped_cidrs.h"

namespace {

std::vector<std::string> texts(const std::vector<nft_interval> &v, bool ipv6) {
  std::vector<std::string> out;
  for (const auto &i : v) out.push_back(nft_interval_text(i, ipv6));
  return out;
}

// The merge of a vector and the collector's merge must agree; the result
// as nft writes it.
std::vector<std::string> merge_texts(const std::vector<std::string> &cidrs, bool ipv6) {
  std::vector<nft_interval> v;
  nft_interval_collector collected(ipv6);
  for (const auto &c : cidrs) {
    nft_interval i;
    EXPECT_TRUE(nft_interval_parse(c, ipv6, i)) << c;
    EXPECT_TRUE(collected.add(c)) << c;
    v.push_back(i);
  }
  nft_intervals_merge(v);
  std::vector<std::string> out = texts(v, ipv6);
  EXPECT_EQ(texts(collected.take_merged(), ipv6), out);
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

// Long shaped lists (runs, containment, repeats, hosts) through both merges.
TEST(nft_intervals, CollectorAgreesWithTheMergeOnLongLists) {
  for (bool ipv6 : {false, true}) {
    std::vector<std::string> cidrs = shaped::cidrs(20000, ipv6, 7);
    std::vector<nft_interval> v;
    nft_interval_collector collected(ipv6);
    collected.reserve(cidrs.size());
    for (const auto &c : cidrs) {
      nft_interval i;
      ASSERT_TRUE(nft_interval_parse(c, ipv6, i) && collected.add(c)) << c;
      v.push_back(i);
    }
    nft_intervals_merge(v);
    std::vector<nft_interval> got = collected.take_merged();
    ASSERT_EQ(got.size(), v.size()) << ipv6;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), v.begin(), [](const nft_interval &a, const nft_interval &b) {
      return a.first == b.first && a.last == b.last;
    })) << ipv6;
    // Merging a merged list again changes nothing.
    nft_intervals_merge(got);
    EXPECT_EQ(texts(got, ipv6), texts(v, ipv6));
  }
}

TEST(nft_intervals, CommandListsTheElementsAsNftWritesThem) {
  std::vector<nft_interval> v(2);
  ASSERT_TRUE(nft_interval_parse("10.0.0.0/8", false, v[0]));
  ASSERT_TRUE(nft_interval_parse("192.0.2.7", false, v[1]));
  EXPECT_EQ(nft_intervals_command("kestrelix", "s", false, v), "add element inet kestrelix s { 10.0.0.0/8, 192.0.2.7 }");
}

}  // namespace
