// Expansion of embedded "last_config" texts and exact JSON parsing.
#include "cli/decode_vpn.h"

#include <gtest/gtest.h>

#include <cstring>

#include "components/amnezia_vpn_link.h"

namespace {

std::string expand(const char *json) {
  json_ptr parsed = json_parse_exact(json, strlen(json));
  EXPECT_TRUE(parsed) << json;
  json_ptr expanded = cli_decode_vpn_expand(parsed.get(), nullptr);
  EXPECT_TRUE(expanded);
  return json_object_to_json_string_ext(expanded.get(), JSON_C_TO_STRING_PLAIN);
}

TEST(DecodeVpn, LastConfigAtAnyDepthBecomesAnObject) {
  EXPECT_EQ(expand(R"({"containers":[{"awg":{"last_config":"{\"config\":\"[Interface]\",\"last_config\":\"[1]\"}"}}]})"),
            R"({"containers":[{"awg":{"last_config":{"config":"[Interface]","last_config":[1]}}}]})");
}

TEST(DecodeVpn, OtherStringsAndInvalidLastConfigStayText) {
  EXPECT_EQ(expand(R"({"last_config":"not json","other":"{\"a\":1}","n":null,"b":true,"i":5,"d":1.5})"),
            R"({"last_config":"not json","other":"{\"a\":1}","n":null,"b":true,"i":5,"d":1.5})");
}

TEST(JsonParseExact, AcceptsOneValueWithTrailingWhiteSpaceOnly) {
  struct parse_case {
    const char *text;
    bool ok;
  } cases[] = {
      {"{}", true}, {"[1,2] \n\t", true}, {"42", true},     {"\"s\"", true},
      {"{} x", false}, {"{}{}", false}, {"", false},         {"{\"a\":", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(static_cast<bool>(json_parse_exact(c.text, strlen(c.text))), c.ok) << c.text;
  EXPECT_FALSE(json_parse_exact(nullptr, 3));
  const char with_nul[] = "{}\0{}";
  EXPECT_FALSE(json_parse_exact(with_nul, sizeof with_nul - 1));
  EXPECT_TRUE(json_parse_exact("[1]garbage", 3));  // only the first bytes count
}

}  // namespace
