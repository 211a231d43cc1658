// Rule-set items: the shapes read entry by entry into one list, a file that
// cannot be read whole as a failure (never a shorter list), the parsed-file
// cache shared while the content holds, the binary rule-set cache, memory
// refused, and the checks every item passes.
#include "firewall/ruleset_items.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "alloc_refusal.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "http_test_env.h"
#include "lists/list_converter.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"

namespace {

using strings = std::vector<std::string>;

strings of(const text_arena &texts) {
  strings out;
  for (std::string_view t : texts) out.emplace_back(t);
  return out;
}

struct items_fixture : ::testing::Test {
  std::string root = http_test::temp_dir();
  env_fake_scope fake{root};
  void SetUp() override {
    ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0755), 0);
    log_capture_start();
    ruleset_items_cache_clear();
  }
  void TearDown() override {
    ruleset_items_cache_clear();
    lists_install_decompiler(nullptr);
    log_capture_stop();
  }
  std::string file(const std::string &name, const std::string &text) {
    std::string path = root + "/" + name;
    EXPECT_EQ(file_write_text(path.c_str(), text), 0);
    return path;
  }
};

std::string names_rule_set(int count) {
  std::string text = R"({"version":2,"rules":[{"domain_suffix":[)";
  for (int i = 0; i < count; i++) text += (i ? ",\"n" : "\"n") + std::to_string(i) + ".example\"";
  return text + "]}]}";
}

TEST_F(items_fixture, ShapesAndChecks) {
  std::string json = file("set.json", R"({"version":2,"rules":[{"domain":["a.example","bücher.example"],"domain_suffix":[".b.example","bad host"],)"
                                      R"("ip_cidr":["10.0.0.0/8","junk"]},{"domain_keyword":["k"]}]})");
  std::string v2 = file("v2.json", R"({"g1":["192.0.2.1","192.0.2.77","2001:db8::/32"],"g2":["198.51.100.0/24","192.0.2.1/32","10.0.0.0/8"]})");
  std::string kw = file("kw.json", R"({"version":1,"rules":[{"domain_keyword":["only"]}]})");
  std::string names = file("names.json", R"({"g1":["a.example","bad name"],"g2":[".b.example"]})");
  ruleset_items items;
  ASSERT_EQ(ruleset_items_parse_json(json.c_str(), items), 0);
  // Names as a query carries them, which is what dnsmasq matches.
  EXPECT_EQ(of(items.domains), (strings{"a.example", "xn--bcher-kva.example", ".b.example"}));
  EXPECT_EQ(of(items.ranges), (strings{"10.0.0.0/8"}));
  ASSERT_EQ(ruleset_items_parse_json(kw.c_str(), items), 0);
  EXPECT_TRUE(items.domains.empty() && items.ranges.empty());
  ASSERT_EQ(ruleset_items_parse_v2_json(v2.c_str(), items, true, nullptr), 0);
  EXPECT_EQ(of(items.ranges), (strings{"192.0.2.0/24", "198.51.100.0/24", "10.0.0.0/8", "2001:db8::/32"}));
  ASSERT_EQ(ruleset_items_parse_v2_json(v2.c_str(), items, true, "g2"), 0);
  EXPECT_EQ(of(items.ranges), (strings{"198.51.100.0/24", "192.0.2.0/24", "10.0.0.0/8"}));
  ASSERT_EQ(ruleset_items_parse_v2_json(names.c_str(), items, false, nullptr), 0);
  EXPECT_EQ(of(items.domains), (strings{"a.example", ".b.example"}));

  EXPECT_EQ(ruleset_json_has_domain_rules(kw.c_str()), 1);
  EXPECT_EQ(ruleset_json_has_domain_rules(file("ip.json", R"({"rules":[{"ip_cidr":["10.0.0.0/8"]}]})").c_str()), 0);
  EXPECT_EQ(ruleset_json_has_domain_rules((root + "/none.json").c_str()), 0);
}

TEST_F(items_fixture, AFileNotReadWholeIsAFailureNeverAShorterList) {
  const std::string whole = R"({"version":2,"rules":[{"domain_suffix":["a.example","b.example"]}]})";
  const struct {
    const char *name;
    std::string text;  // none: no file
    int kind;
    const char *logged;  // after the path
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() - 8), RULESET_KIND_JSON, " ends before its document does"},
      {"malformed", whole + " x", RULESET_KIND_JSON, " is not valid JSON"},
      {"missing", "", RULESET_KIND_JSON, " cannot be read"},
      {"grouped file cut", R"({"g":["a.example")", RULESET_KIND_V2_JSON, " ends before its document does"},
      {"grouped file that is an array", R"(["a.example"])", RULESET_KIND_V2_JSON, " is not a JSON object"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = root + "/" + c.name;
    if (!c.text.empty()) file(c.name, c.text);
    ruleset_items_ptr items;
    EXPECT_EQ(ruleset_items_load_cached(path.c_str(), c.kind, items), -1);
    EXPECT_EQ(items, nullptr);
    const char *failure = nullptr;
    EXPECT_EQ(ruleset_items_for_each(path.c_str(), c.kind, RULESET_ITEM_DOMAIN, [](ruleset_item_kind, text_ref) { return true; },
                                     &failure),
              -1);
    // The line names the file; why is the caller's to say.
    std::string prefix = c.kind == RULESET_KIND_JSON ? "Failed to parse JSON: " : "Failed to parse v2 JSON: ";
    EXPECT_TRUE(logged(prefix + path));
    EXPECT_EQ(logged_count(prefix + path + c.logged), 0);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(std::string(" ") + failure, c.logged);
  }
  // A complete document without rules is a list without entries.
  ruleset_items items;
  std::string norules = file("norules.json", R"({"version":2})");
  EXPECT_EQ(ruleset_items_parse_json(norules.c_str(), items), 0);
  EXPECT_TRUE(logged("No rules array in JSON: " + norules));
}

TEST_F(items_fixture, RefusedMemoryFailsTheReadAndTheProcessGoesOn) {
  std::string path = file("big.json", names_rule_set(5000));
  ruleset_items items;
  {
    alloc_refusal_scope refused(16384);
    EXPECT_EQ(ruleset_items_parse_json(path.c_str(), items), -1);
    EXPECT_TRUE(items.domains.empty());
    ruleset_items_ptr shared;
    EXPECT_EQ(ruleset_items_load_cached(path.c_str(), RULESET_KIND_JSON, shared), -1);
  }
  EXPECT_TRUE(logged("Failed to parse JSON: " + path));
  ASSERT_EQ(ruleset_items_parse_json(path.c_str(), items), 0);
  EXPECT_EQ(items.domains.size(), 5000u);
}

TEST_F(items_fixture, TheCacheSharesItemsWhileTheContentHolds) {
  std::string path = file("c.json", R"({"version":1,"rules":[{"domain_suffix":["one.example"]}]})");
  ruleset_items_ptr first, again;
  ASSERT_EQ(ruleset_items_load_cached(path.c_str(), RULESET_KIND_JSON, first), 0);
  ASSERT_EQ(ruleset_items_load_cached(path.c_str(), RULESET_KIND_JSON, again), 0);
  EXPECT_EQ(first.get(), again.get());
  file("c.json", R"({"version":1,"rules":[{"domain_suffix":["two.example"]}]})");
  ASSERT_EQ(ruleset_items_load_cached(path.c_str(), RULESET_KIND_JSON, again), 0);
  EXPECT_EQ(of(again->domains), (strings{"two.example"}));
  EXPECT_EQ(of(first->domains), (strings{"one.example"}));  // a holder keeps what it was given
  EXPECT_EQ(ruleset_items_load_cached(path.c_str(), 7, again), -1);

  // The digest of a file longer than one block of the read.
  std::string big = file("big.json", names_rule_set(2000));
  std::string md5;
  ASSERT_EQ(ruleset_file_md5_hex(big.c_str(), md5), 0);
  EXPECT_EQ(md5, net_test::sh_out("md5sum '" + big + "' | cut -c1-32").substr(0, 32));
  EXPECT_EQ(ruleset_file_md5_hex((root + "/none").c_str(), md5), -1);
  EXPECT_TRUE(logged("Failed to open file for MD5: " + root + "/none"));
}

TEST_F(items_fixture, BinaryRuleSetCacheRoundTrip) {
  int decompiled = 0;
  std::string json_text = R"({"version":2,"rules":[{"domain":["a.example","bücher.example"],"domain_suffix":[".b.example"],)"
                          R"("domain_keyword":["k"],"ip_cidr":["10.0.0.0/8","2001:db8::/32"]}]})";
  lists_install_decompiler([&](const char *, const char *json) {
    decompiled++;
    return file_write_text(json, json_text);
  });
  std::string srs = file("list.srs", "SRS one");
  std::string md5;
  ASSERT_EQ(ruleset_file_md5_hex(srs.c_str(), md5), 0);
  const std::string cache = root + "/tmp/kestrelix/cache/list.srs.cache";
  const std::string expected = "md5:" + md5 + "\n[domains]\na.example\nxn--bcher-kva.example\n.b.example\n[ip_cidr]\n10.0.0.0/8\n2001:db8::/32\n";
  ruleset_items items;
  ASSERT_EQ(ruleset_items_from_srs_cached(srs.c_str(), items), 0);
  EXPECT_EQ(of(items.domains), (strings{"a.example", "xn--bcher-kva.example", ".b.example"}));
  EXPECT_EQ(of(items.ranges), (strings{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ(slurp(cache), expected);
  EXPECT_EQ(access((root + "/tmp/kestrelix/cache/list.srs.json").c_str(), F_OK), -1);  // the decompiled form is gone

  ASSERT_EQ(ruleset_items_from_srs_cached(srs.c_str(), items), 0);
  EXPECT_EQ(decompiled, 1);
  EXPECT_EQ(items.domains.size(), 3u);

  // A cache without its ranges section, or of other content, is made again.
  file("tmp/kestrelix/cache/list.srs.cache", "md5:" + md5 + "\n[domains]\na.example\n");
  ASSERT_EQ(ruleset_items_from_srs_cached(srs.c_str(), items), 0);
  EXPECT_EQ(decompiled, 2);
  EXPECT_EQ(slurp(cache), expected);
  file("list.srs", "SRS two");
  ASSERT_EQ(ruleset_items_from_srs_cached(srs.c_str(), items), 0);
  EXPECT_EQ(decompiled, 3);

  // A decompiled form that ends early is a failure, and no cache is kept.
  json_text.resize(json_text.size() - 4);
  file("list.srs", "SRS three");
  EXPECT_EQ(ruleset_items_from_srs_cached(srs.c_str(), items), -1);
  EXPECT_TRUE(items.domains.empty());
  ASSERT_EQ(ruleset_file_md5_hex(srs.c_str(), md5), 0);
  EXPECT_NE(slurp(cache).rfind("md5:" + md5, 0), 0u);
}

}  // namespace
