// The first catch-all section and how the load settles the sections around
// it, on hand-built records.
#include "config/catch_all.h"

#include <gtest/gtest.h>

#include "config_test_env.h"

namespace {

using config_test::ConfigTest;
using config_test::config_of;
using config_test::section_named;
using config_test::text;

class CatchAllTest : public ConfigTest {};

TEST_F(CatchAllTest, Eligibility) {
  section_record_ptr b = section_named("b", SECTION_TYPE_BLOCK);
  EXPECT_EQ(section_catch_all_eligible(b.get()), 1);
  b->parental_control = true;  // a parental-control block only blocks its own devices
  EXPECT_EQ(section_catch_all_eligible(b.get()), 0);
  section_record_ptr d = section_named("d");
  d->dscp_enabled = true;
  EXPECT_EQ(section_catch_all_eligible(d.get()), 0);
  EXPECT_EQ(section_catch_all_eligible(nullptr), 0);
}

TEST_F(CatchAllTest, FirstCatchAllWinsAndSectionsBelowAreDisabled) {
  std::vector<section_record_ptr> v;
  v.push_back(section_named("above"));
  v.push_back(section_named("dscp"));
  v.push_back(section_named("all1"));
  v.push_back(section_named("all2"));
  v.push_back(section_named("below"));
  auto c = config_of(std::move(v));
  c->sections[1]->dscp_enabled = true;
  c->sections[2]->catch_all = true;
  c->sections[2]->per_section_tproxy = true;
  c->sections[2]->no_sniff = true;
  c->sections[3]->catch_all = true;
  c->sections[0]->no_sniff = true;
  c->sections[0]->disable_fakeip = false;
  section_record *found = sections_resolve_catch_all(c.get());
  ASSERT_EQ(found, c->sections[2].get());
  EXPECT_TRUE(found->disable_fakeip);
  EXPECT_FALSE(found->per_section_tproxy);
  EXPECT_FALSE(found->no_sniff);
  EXPECT_EQ(text(found->load_marks.runtime_override_code),
            "catch_all_disable_fakeip;catch_all_shared_ingress;catch_all_no_sniff_disabled");
  EXPECT_TRUE(c->sections[0]->disable_fakeip);
  EXPECT_FALSE(c->sections[0]->no_sniff);
  EXPECT_EQ(text(c->sections[0]->load_marks.runtime_override_code),
            "catch_all_disable_fakeip;no_sniff_requires_per_section_tproxy");
  EXPECT_FALSE(c->sections[1]->disable_fakeip);  // DSCP keeps its mode
  for (int i : {3, 4}) {
    EXPECT_FALSE(c->sections[i]->enabled);
    EXPECT_EQ(text(c->sections[i]->load_marks.runtime_disabled_reason),
              "section is below the first catch-all and unreachable for this apply");
  }
  EXPECT_TRUE(logged("Section all2: disabled for this apply — it is below the first catch-all section all1"));
  EXPECT_EQ(config_find_catch_all_section(c.get(), apply_build(*c)), c->sections[2].get());
}

TEST_F(CatchAllTest, WithoutACatchAllNothingChanges) {
  EXPECT_EQ(sections_resolve_catch_all(nullptr), nullptr);
  std::vector<section_record_ptr> v;
  v.push_back(section_named("a"));
  v.push_back(section_named("pc", SECTION_TYPE_BLOCK));
  auto c = config_of(std::move(v));
  c->sections[0]->no_sniff = true;
  c->sections[1]->catch_all = true;
  c->sections[1]->parental_control = true;  // not eligible: not a catch-all
  EXPECT_EQ(sections_resolve_catch_all(c.get()), nullptr);
  EXPECT_TRUE(c->sections[0]->no_sniff);
  EXPECT_TRUE(c->sections[1]->enabled);
  EXPECT_EQ(text(c->sections[0]->load_marks.runtime_override_code), "<none>");
  EXPECT_EQ(config_find_catch_all_section(c.get(), apply_build(*c)), nullptr);
}

TEST_F(CatchAllTest, AlwaysFakeipKeepsTheCatchAllsChoice) {
  std::vector<section_record_ptr> v;
  v.push_back(section_named("above"));
  v.push_back(section_named("all"));
  auto c = config_of(std::move(v));
  c->always_fakeip_enable = true;
  c->sections[0]->disable_fakeip = true;
  c->sections[1]->catch_all = true;
  sections_resolve_catch_all(c.get());
  EXPECT_FALSE(c->sections[1]->disable_fakeip);
  EXPECT_FALSE(c->sections[0]->disable_fakeip);
  EXPECT_EQ(text(c->sections[0]->load_marks.runtime_override_code), "catch_all_enable_fakeip");
}

}  // namespace
