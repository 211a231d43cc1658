// List options and their JSON form: the documents and fingerprints built
// from a list see the same array text a parsed configuration array gives.
#include "config/config_list.h"

#include <gtest/gtest.h>

#include "core/json_helpers.h"

namespace {

TEST(ConfigList, JsonFormKeepsOrderAndTextOfAParsedArray) {
  const char *texts[] = {
      R"([])",
      R"(["br-lan"])",
      R"(["https://lists.example/a.lst?x=1&y=\"2\"", "10.0.0.0/8", "", "xn--e1afmkfd.xn--p1ai"])",
  };
  for (const char *text : texts) {
    json_ptr parsed = json_parse_strict(text);
    ASSERT_TRUE(parsed) << text;
    const config_list list = config_list_from_json(parsed.get());
    json_ptr built = config_list_to_json(list);
    ASSERT_TRUE(built && json_object_is_type(built.get(), json_type_array)) << text;
    for (int flags : {JSON_C_TO_STRING_PLAIN, 0})
      EXPECT_EQ(json_to_text(built.get(), flags), json_to_text(parsed.get(), flags)) << text;
    EXPECT_EQ(config_list_from_json(built.get()), list) << text;
  }
}

TEST(ConfigList, AnythingButAnArrayReadsAsEmpty) {
  EXPECT_TRUE(config_list_from_json(nullptr).empty());
  for (const char *text : {R"("a")", R"({"a": ["b"]})", "7"}) {
    json_ptr parsed = json_parse_strict(text);
    EXPECT_TRUE(config_list_from_json(parsed.get()).empty()) << text;
  }
}

TEST(ConfigList, MembershipIsExact) {
  const config_list list = {"br-lan", "wg0"};
  EXPECT_TRUE(config_list_has(list, "wg0"));
  EXPECT_FALSE(config_list_has(list, "WG0"));
  EXPECT_FALSE(config_list_has(list, "br"));
  EXPECT_FALSE(config_list_has({}, ""));
}

}  // namespace
