// Global exclude entries, free-text entry lists and the duplicate-target rule
// between sections.
#include "config/config_references.h"

#include <gtest/gtest.h>

#include "config_test_env.h"
#include "log_capture.h"

namespace {

using config_test::ConfigTest;
using config_test::strings;

config_list array_of(std::initializer_list<const char *> items) { return config_list(items.begin(), items.end()); }

class ReferencesTest : public ConfigTest {
 protected:
  config_record_ptr config{new config_record()};
  section_record *add(const char *name, uint32_t type = SECTION_TYPE_PROXY) {
    section_record_ptr s(new section_record());
    s->uci_name = name;
    s->connection_type = type;
    config->sections.push_back(std::move(s));
    return config->sections.back().get();
  }
};

TEST_F(ReferencesTest, GlobalExcludeEntries) {
  struct entry_case {
    const char *text;
    bool valid;
  } domains[] = {{"example.com", true},  {".example.com", true},  {"regexp:", false}, {"regexp:^a", true},
                 {"keyword:x", true},    {"keyword:", false},     {"full:.", false},  {"full:a.example", true},
                 {"bad_host", false},    {"-lead.example", false}, {"", false}};
  for (const auto &c : domains) EXPECT_EQ(global_exclude_domain_valid(c.text), c.valid) << c.text;

  config_list ips;
  EXPECT_EQ(global_excludes_parse_list("10.0.0.0/8 2001:db8::/32\n300.1.1.1 ;x", ips, GLOBAL_EXCLUDE_IP), 2);
  EXPECT_EQ(strings(ips), (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_TRUE(logged("global_excludes: skipping invalid ip entry: '300.1.1.1'"));

  config_list names;
  EXPECT_EQ(global_excludes_parse_text("  a.example b.example ; note\n# c.example\n;d.example\r\ne.example#f\n\n",
                                       names, GLOBAL_EXCLUDE_DOMAIN),
            1);
  EXPECT_EQ(strings(names), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(logged("global_excludes: skipping invalid domain entry: 'e.example#f'"));
}

TEST_F(ReferencesTest, TextToList) {
  config_list a = section_text_to_list("  one.example two.example # c\n#skip\nregexp:^a b  \n\tfull:x.example\n", true);
  EXPECT_EQ(strings(a), (std::vector<std::string>{"one.example", "two.example", "regexp:^a b", "full:x.example"}));
  config_list b = section_text_to_list("regexp:^a b\n", false);
  EXPECT_EQ(strings(b), (std::vector<std::string>{"regexp:^a", "b"}));
  EXPECT_EQ(strings(section_text_to_list(nullptr, true)), std::vector<std::string>{});
}

TEST_F(ReferencesTest, HostOrIp) {
  for (const char *ok : {"1.1.1.1", "2001:db8::1", "dns.example", "https://dns.example/dns-query", "h:853"})
    EXPECT_EQ(config_is_valid_host_or_ip(ok), 1) << ok;
  for (const char *bad : {"", "dns example", "a;b", "x?y"}) EXPECT_EQ(config_is_valid_host_or_ip(bad), 0) << bad;
}

TEST_F(ReferencesTest, DuplicateRules) {
  section_record *a = add("a");
  section_record *b = add("b");
  a->community_lists = array_of({"youtube"});
  b->community_lists = array_of({"youtube"});
  b->community_lists_invert = true;
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 0);
  b->community_lists_invert = false;
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 1);
  EXPECT_TRUE(logged("Duplicate community_list 'youtube' in sections 'a' and 'b' (invert=0)"));

  b->community_lists.clear();
  a->user_domains = array_of({"Shop.Example"});
  b->user_domains_text = std::string("# list\nshop.example\n");
  clear_log();
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 1);
  EXPECT_TRUE(logged("Duplicate user_domain 'Shop.Example' (list vs text) in sections 'a' and 'b'"));

  a->user_subnets_text = std::string("10.0.0.0/8");
  b->user_subnets = array_of({"10.0.0.0/8"});
  a->user_lists = array_of({"https://lists.example/a.txt"});
  b->user_lists = array_of({"https://lists.example/a.txt"});
  clear_log();
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 3);
  EXPECT_TRUE(logged("Duplicate user_subnet '10.0.0.0/8' (text vs list) in sections 'a' and 'b'"));
  EXPECT_TRUE(logged("Duplicate user_list 'https://lists.example' in sections 'a' and 'b'"));

  // Disabled and block sections take no part.
  b->enabled = false;
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 0);
  b->enabled = true;
  b->connection_type = SECTION_TYPE_BLOCK;
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 0);
}

// Among thousands of sections the hits are the same as between every pair,
// logged in the order of the pairs.
TEST_F(ReferencesTest, DuplicatesAmongManySectionsInPairOrder) {
  constexpr int kCount = 3000;
  std::vector<section_record *> s;
  std::vector<std::string> names(kCount);
  for (int i = 0; i < kCount; ++i) {
    names[i] = "s" + std::to_string(i);
    s.push_back(add(names[i].c_str()));
    std::string own = "d" + std::to_string(i) + ".example";
    s[i]->user_domains = array_of({own.c_str()});
  }
  s[2999]->user_domains_text = std::string("Shared.Example\n");
  s[0]->user_domains = array_of({"d0.example", "shared.example"});
  s[7]->user_subnets = array_of({"10.7.0.0/16"});
  s[5]->user_subnets_text = std::string("10.7.0.0/16");
  for (int i : {30, 10, 20}) s[i]->community_lists = array_of({"youtube"});
  s[20]->community_lists_invert = true;  // meets neither 10 nor 30
  clear_log();
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 3);
  std::vector<std::string> hits;
  for (const auto &line : logged_lines())
    if (line.find("Duplicate") != std::string::npos) hits.push_back(line);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_NE(hits[0].find("user_domain 'shared.example' (list vs text) in sections 's0' and 's2999'"), std::string::npos);
  EXPECT_NE(hits[1].find("user_subnet '10.7.0.0/16' (text vs list) in sections 's5' and 's7'"), std::string::npos);
  EXPECT_NE(hits[2].find("community_list 'youtube' in sections 's10' and 's30'"), std::string::npos);
}

TEST_F(ReferencesTest, SourceScopesDecideWhetherTargetsMeet) {
  section_record *a = add("a");
  section_record *b = add("b");
  a->user_domains = array_of({"x.example"});
  b->user_domains = array_of({"x.example"});
  a->list_source_ips = array_of({"192.0.2.1"});
  b->list_source_ips = array_of({"192.0.2.2"});
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 0);
  a->list_source_ips = array_of({"2001:db8::1"});
  b->list_source_ips = array_of({"2001:DB8:0::1"});
  EXPECT_EQ(section_source_ip_count(a), 1);
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 1);
  // Different sizes never meet; only one side restricted: they meet.
  b->list_source_ips = array_of({"2001:db8::1", "192.0.2.9"});
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 0);
  b->list_source_ips = array_of({"not-an-ip"});
  EXPECT_FALSE(section_has_source_ips(b));
  EXPECT_EQ(config_count_duplicate_targets(config.get()), 1);
}

TEST_F(ReferencesTest, SectionReferences) {
  add("p");
  add("blk", SECTION_TYPE_BLOCK);
  add("off")->enabled = false;
  config_text field = std::string("p");
  config_check_section_reference(config.get(), field, "engine.dns_main_outbound", false);
  EXPECT_EQ(config_test::text(field), "p");
  for (const char *name : {"blk", "off", "none"}) {
    field = std::string(name);
    config_check_section_reference(config.get(), field, "settings.auto_fallback_section", true);
    EXPECT_FALSE(field) << name;
    EXPECT_TRUE(logged(std::string("settings.auto_fallback_section='") + name +
                       "' does not reference an enabled non-block section, clearing"));
  }
  field = std::string();
  clear_log();
  config_check_section_reference(config.get(), field, "x", true);
  EXPECT_FALSE(field);
  EXPECT_FALSE(logged("does not reference"));
}

}  // namespace
