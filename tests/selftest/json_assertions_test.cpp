// The JSON assertions of the self-test groups: what counts as a match, and
// that a missing or mistyped value fails instead of crashing a group.
#include "selftest/json_assertions.h"

#include <gtest/gtest.h>

#include "platform/json_ptr.h"

namespace {

json_ptr parse(const char *text) { return json_ptr(json_tokener_parse(text)); }

TEST(SelftestJsonAssertions, MemberEqualsOnlyMatchesAStringMember) {
  json_ptr o = parse(R"({"tag":"dns-main","port":53,"flag":true,"none":null})");
  EXPECT_TRUE(selftest_json_member_equals(o.get(), "tag", "dns-main"));
  struct row {
    json_object *object;
    const char *key, *expected;
  } misses[] = {{o.get(), "tag", "dns"},    {o.get(), "tag", nullptr}, {o.get(), "port", "53"},
                {o.get(), "none", "null"},  {o.get(), "absent", ""},   {nullptr, "tag", "dns-main"}};
  for (const row &r : misses) EXPECT_FALSE(selftest_json_member_equals(r.object, r.key, r.expected)) << r.key;
}

TEST(SelftestJsonAssertions, FindByTagAndStringMembership) {
  json_ptr a = parse(R"([{"tag":"a"},"b",{"tag":"c","n":1},{"tag":"c","n":2}])");
  EXPECT_TRUE(selftest_json_member_int_equals(selftest_find_by_tag(a.get(), "c"), "n", 1)) << "the first one wins";
  EXPECT_EQ(selftest_find_by_tag(a.get(), "b"), nullptr);
  json_ptr not_array = parse(R"({"tag":"a"})");
  EXPECT_EQ(selftest_find_by_tag(not_array.get(), "a"), nullptr);
  EXPECT_EQ(selftest_find_by_tag(nullptr, "a"), nullptr);

  json_ptr strings = parse(R"(["A","AAAA",1])");
  EXPECT_TRUE(selftest_array_has_string(strings.get(), "AAAA"));
  EXPECT_FALSE(selftest_array_has_string(strings.get(), "AA"));
  EXPECT_FALSE(selftest_array_has_string(strings.get(), "1"));
  json_ptr single = parse(R"("AAAA")");
  EXPECT_TRUE(selftest_json_has_string(single.get(), "AAAA"));
  EXPECT_FALSE(selftest_json_has_string(single.get(), "A"));
  EXPECT_TRUE(selftest_json_has_string(strings.get(), "A"));
  EXPECT_FALSE(selftest_json_has_string(nullptr, "A"));
}

TEST(SelftestJsonAssertions, TypedMembersAndAbsence) {
  json_ptr o = parse(R"({"port":53,"text":"53","on":true,"list":[1,2]})");
  EXPECT_TRUE(selftest_json_member_int_equals(o.get(), "port", 53));
  EXPECT_FALSE(selftest_json_member_int_equals(o.get(), "text", 53));
  EXPECT_TRUE(selftest_json_member_bool_equals(o.get(), "on", true));
  EXPECT_FALSE(selftest_json_member_bool_equals(o.get(), "port", true));
  EXPECT_TRUE(selftest_json_member_absent(o.get(), "path"));
  EXPECT_FALSE(selftest_json_member_absent(o.get(), "port"));
  EXPECT_FALSE(selftest_json_member_absent(nullptr, "path")) << "no object is not an object without the member";
  EXPECT_EQ(selftest_json_array_length(o.get(), "list"), 2);
  EXPECT_EQ(selftest_json_array_length(o.get(), "port"), -1);
}

}  // namespace
