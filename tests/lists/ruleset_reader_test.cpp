// Rule sets written entry by entry and read back entry by entry: what the
// writer publishes every reader sees whole, whatever its size; the shapes
// the readers pass over; the errors that end a read.
#include "lists/ruleset_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "http_test_env.h"
#include "lists/ruleset_writer.h"

namespace {

struct entry {
  unsigned scope;
  std::string key, text;
  bool operator==(const entry &o) const { return scope == o.scope && key == o.key && text == o.text; }
};

std::vector<entry> read_text(const std::string &text, unsigned scopes, ruleset_read_result *result = nullptr) {
  std::vector<entry> out;
  ruleset_read_result r = ruleset_read_entries_text(text, scopes, [&](ruleset_entry_scope s, std::string_view k, std::string_view t) {
    out.push_back({s, std::string(k), std::string(t)});
    return true;
  });
  if (result) *result = r;
  return out;
}

TEST(RulesetReader, EntriesOfEachShapeAndWhatIsPassedOver) {
  const std::string doc = R"({"version":3,"groups":["g1"],"rules":[
      {"domain_suffix":["a.example",""],"ip_cidr":["10.0.0.0/8",7,["x"],{"y":"z"}],"invert":true},
      {"type":"logical","rules":[{"domain":["nested.example"]}]},
      {"domain":"single.example"}, "stray", [1]
    ],"top":["t1"],"obj":{"k":["deep"]}})";
  ruleset_read_result r;
  std::vector<entry> rules = read_text(doc, RULESET_RULE_MEMBERS, &r);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.rules_seen);
  EXPECT_EQ(rules, (std::vector<entry>{{RULESET_RULE_MEMBERS, "domain_suffix", "a.example"},
                                       {RULESET_RULE_MEMBERS, "domain_suffix", ""},
                                       {RULESET_RULE_MEMBERS, "ip_cidr", "10.0.0.0/8"}}));
  std::vector<entry> top = read_text(doc, RULESET_TOP_ARRAYS, &r);
  EXPECT_EQ(top, (std::vector<entry>{{RULESET_TOP_ARRAYS, "groups", "g1"}, {RULESET_TOP_ARRAYS, "top", "t1"}}));
  EXPECT_EQ(read_text(doc, RULESET_RULE_MEMBERS | RULESET_TOP_ARRAYS).size(), 5u);

  // Not an object at the top: a document without entries, not an error.
  EXPECT_TRUE(read_text(R"(["a","b"])", RULESET_TOP_ARRAYS, &r).empty());
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.rules_seen);
}

TEST(RulesetReader, AReadEndsInItsErrorOrWhereTheCallerStops) {
  ruleset_read_result r;
  // A rule set cut in the middle gives its entries so far and an error: a
  // caller must not take it for the whole list.
  std::vector<entry> cut = read_text(R"({"rules":[{"ip_cidr":["10.0.0.0/8","10.1.0.0/16")", RULESET_RULE_MEMBERS, &r);
  EXPECT_EQ(cut.size(), 2u);
  EXPECT_EQ(r.error, json_pull_error::truncated);
  read_text(R"({"rules":[{"ip_cidr":["10.0.0.0/8"]}]} trailing)", RULESET_RULE_MEMBERS, &r);
  EXPECT_EQ(r.error, json_pull_error::malformed);
  r = ruleset_read_entries((http_test::temp_dir() + "/none.json").c_str(), RULESET_RULE_MEMBERS,
                           [](ruleset_entry_scope, std::string_view, std::string_view) { return true; });
  EXPECT_EQ(r.error, json_pull_error::unreadable);

  int seen = 0;
  r = ruleset_read_entries_text(R"({"rules":[{"domain":["a","b","c"]}]})", RULESET_RULE_MEMBERS,
                                [&](ruleset_entry_scope, std::string_view, std::string_view) { return ++seen < 2; });
  EXPECT_TRUE(r.stopped);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(seen, 2);
}

// A rule set larger than the whole-file read cap, written by the writer and
// read back by the reader: every entry, in order, with the texts that need
// escaping intact.
TEST(RulesetWriter, APublishedRuleSetOfAnySizeReadsBackWhole) {
  const std::string path = http_test::temp_dir() + "/big.json";
  const std::vector<std::string> odd = {"quote\"d", "back\\slash", "tab\tnew\nline", "\x01", "caf\xc3\xa9"};
  size_t names = 0;
  {
    ruleset_writer out(path.c_str(), 2);
    for (const std::string &t : odd) out.add_text("domain_keyword", t);
    for (; out.entries() * 24 < FILE_READ_ALL_MAX + 1024; ++names) out.add("domain_suffix", "host-" + std::to_string(names) + ".example.org");
    out.add("ip_cidr", "192.0.2.0/24");
    ASSERT_EQ(out.publish(), 0);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_GT(static_cast<size_t>(st.st_size), FILE_READ_ALL_MAX);

  std::vector<std::string> keywords;
  size_t suffixes = 0, ranges = 0;
  bool in_order = true;
  ruleset_read_result r = ruleset_read_entries(path.c_str(), RULESET_RULE_MEMBERS, [&](ruleset_entry_scope, std::string_view k, std::string_view t) {
    if (k == "domain_keyword") keywords.emplace_back(t);
    if (k == "domain_suffix") in_order &= t == "host-" + std::to_string(suffixes++) + ".example.org";
    if (k == "ip_cidr") ranges++;
    return true;
  });
  EXPECT_TRUE(r.ok()) << ruleset_read_error_text(r);
  EXPECT_EQ(keywords, odd);
  EXPECT_EQ(suffixes, names);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ranges, 1u);

  // Nothing to write leaves the target as it was.
  ruleset_writer empty(path.c_str(), 2);
  EXPECT_EQ(empty.publish(), -1);
  EXPECT_EQ(stat(path.c_str(), &st), 0);
}

}  // namespace
