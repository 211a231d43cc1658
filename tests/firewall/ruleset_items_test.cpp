// Rule-set items: the shapes read into one list, the parsed-file cache keyed
// by content, and the checks every item passes.
#include "firewall/ruleset_items.h"

#include <gtest/gtest.h>

#include <string>

#include "core/environment.h"
#include "core/file_utils.h"
#include "http_test_env.h"

namespace {

using strings = std::vector<std::string>;

TEST(RulesetItems, ShapesAndChecks) {
  std::string root = http_test::temp_dir();
  env_fake_scope fake(root);
  std::string json = root + "/set.json", v2 = root + "/v2.json", kw = root + "/kw.json";
  ASSERT_EQ(file_write_text(json.c_str(), R"({"version":2,"rules":[{"domain":["a.example","bücher.example"],"domain_suffix":[".b.example","bad host"],)"
                                          R"("ip_cidr":["10.0.0.0/8","junk"]},{"domain_keyword":["k"]}]})"),
            0);
  ASSERT_EQ(file_write_text(v2.c_str(), R"({"g1":["192.0.2.1","192.0.2.77","2001:db8::/32"],"g2":["198.51.100.0/24","192.0.2.1/32","10.0.0.0/8"]})"), 0);
  ASSERT_EQ(file_write_text(kw.c_str(), R"({"version":1,"rules":[{"domain_keyword":["only"]}]})"), 0);
  ruleset_items items;
  ASSERT_EQ(ruleset_items_parse_json(json.c_str(), items), 0);
  // Names as a query carries them, which is what dnsmasq matches.
  EXPECT_EQ(items.domains, (strings{"a.example", "xn--bcher-kva.example", ".b.example"}));
  EXPECT_EQ(items.ranges, (strings{"10.0.0.0/8"}));
  ASSERT_EQ(ruleset_items_parse_json(kw.c_str(), items), 0);
  EXPECT_TRUE(items.domains.empty() && items.ranges.empty());
  ASSERT_EQ(ruleset_items_parse_v2_json(v2.c_str(), items, true, nullptr), 0);
  EXPECT_EQ(items.ranges, (strings{"192.0.2.0/24", "198.51.100.0/24", "10.0.0.0/8", "2001:db8::/32"}));
  ASSERT_EQ(ruleset_items_parse_v2_json(v2.c_str(), items, true, "g2"), 0);
  EXPECT_EQ(items.ranges, (strings{"198.51.100.0/24", "192.0.2.0/24", "10.0.0.0/8"}));

}

TEST(RulesetItems, CacheFollowsTheContent) {
  std::string root = http_test::temp_dir();
  env_fake_scope fake(root);
  ruleset_items_cache_clear();
  std::string path = root + "/c.json";
  ASSERT_EQ(file_write_text(path.c_str(), R"({"version":1,"rules":[{"domain_suffix":["one.example"]}]})"), 0);
  ruleset_items items;
  ASSERT_EQ(ruleset_items_load_cached(path.c_str(), RULESET_KIND_JSON, items), 0);
  EXPECT_EQ(items.domains, (strings{"one.example"}));
  ASSERT_EQ(file_write_text(path.c_str(), R"({"version":1,"rules":[{"domain_suffix":["two.example"]}]})"), 0);
  ASSERT_EQ(ruleset_items_load_cached(path.c_str(), RULESET_KIND_JSON, items), 0);
  EXPECT_EQ(items.domains, (strings{"two.example"}));
  EXPECT_EQ(ruleset_items_load_cached(path.c_str(), 7, items), -1);
  std::string md5;
  ASSERT_EQ(ruleset_file_md5_hex(path.c_str(), md5), 0);
  EXPECT_EQ(md5.size(), 32u);
  ruleset_items_cache_clear();
}

}  // namespace
