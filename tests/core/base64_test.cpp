// The shared Base64 decoder under each caller's rules: the redaction's
// (no blanks, "=" only at the end), the link fields' (blanks skipped, "="
// only in the last group) and the VMess JSON shape's (any group may end
// early).
#include "core/base64.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "alloc_refusal.h"
#include "platform/fallible_alloc.h"

namespace {

constexpr base64_rules kTrailing{.skip_space = false, .padding = base64_padding::trailing};
constexpr base64_rules kFinal{.skip_space = true, .padding = base64_padding::final_group};
constexpr base64_rules kAnyGroup{.skip_space = true, .padding = base64_padding::any_group};

TEST(Base64, DecodesUnderEachCallersRules) {
  const std::optional<std::string> none;
  const struct {
    const char *text;
    std::optional<std::string> trailing, final_group, any_group;
  } cases[] = {
      {"YWJj", "abc", "abc", "abc"},
      {"YWI=", "ab", "ab", "ab"},
      {"YWI", "ab", "ab", "ab"},                        // padding optional
      {"YQ", "a", "a", "a"},
      {"-_-_", "\xfb\xff\xbf", "\xfb\xff\xbf", "\xfb\xff\xbf"},  // URL-safe alphabet
      {"+/+/", "\xfb\xff\xbf", "\xfb\xff\xbf", "\xfb\xff\xbf"},
      {"", "", "", ""},
      {"YWJj\n", none, "abc", "abc"},                   // blanks
      {"YW Jj", none, "abc", "abc"},
      {"A", "", none, none},                            // a lone last character
      {"YWJjZ", "abc", none, none},
      {"YQ===", "a", none, none},                        // extra "=" at the end
      {"YW=j", none, none, "a"},                         // "=" then a character
      {"YQ==YWJj", none, none, "aabc"},                  // "=" in an inner group
      {"Y===", "", none, none},                          // "=" in the second place
      {"=YWJ", none, none, none},
      {"YW*j", none, none, none},                        // outside both alphabets
  };
  for (const auto &c : cases) {
    EXPECT_EQ(base64_decode(c.text, kTrailing), c.trailing) << "trailing: " << c.text;
    EXPECT_EQ(base64_decode(c.text, kFinal), c.final_group) << "final group: " << c.text;
    EXPECT_EQ(base64_decode(c.text, kAnyGroup), c.any_group) << "any group: " << c.text;
  }
  EXPECT_EQ(base64_decode("YWJj"), std::optional<std::string>("abc"));  // the link fields' rules by default
  EXPECT_EQ(base64_char_value('A'), 0);
  EXPECT_EQ(base64_char_value('-'), 62);
  EXPECT_EQ(base64_char_value('_'), 63);
  EXPECT_EQ(base64_char_value('='), -1);
}

TEST(Base64, EncodesTheStandardVectorsInBothAlphabetsAndDecodesBack) {
  const struct {
    std::string bytes, standard, url_unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A", "-_8A"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64_encode(c.bytes, true, false), c.url_unpadded);
    EXPECT_EQ(base64_decode(c.standard), std::optional<std::string>(c.bytes));
  }
}

// A text as large as a whole subscription: a refused buffer is none with the
// refusal told apart from a malformed text, under every padding rule.
TEST(Base64, ARefusedBufferIsNoneAndSaysSo) {
  const std::string text = base64_encode(std::string(3 << 20, 'x'));
  auto refused = std::make_unique<alloc_refusal_scope>(1 << 20);
  for (base64_padding padding : {base64_padding::trailing, base64_padding::final_group}) {
    bool no_memory = false;
    EXPECT_EQ(base64_decode(text, {true, padding}, &no_memory), std::nullopt);
    EXPECT_TRUE(no_memory);
    EXPECT_EQ(base64_decode("Zm9v", {true, padding}, &no_memory), std::optional<std::string>("foo"));
    EXPECT_FALSE(no_memory);
    EXPECT_EQ(base64_decode("Zm9v!", {true, padding}, &no_memory), std::nullopt);
    EXPECT_FALSE(no_memory);
  }
  refused.reset();
  EXPECT_EQ(base64_decode(text)->size(), size_t(3) << 20);
}

// White space is passed over where it stands, between groups, inside one
// or before the padding: the bytes of the same text without it. The only
// block asked for is the decoded output, however large the text.
TEST(Base64, WhiteSpaceIsReadPastAndOnlyTheOutputIsAskedFor) {
  const base64_rules trailing_with_blanks{.skip_space = true, .padding = base64_padding::trailing};
  for (const char *text : {"YWJjZGVm", "YWJjZA==", "YWJjZA", "YQ==YWJj", "Y"}) {
    const std::string plain = text;
    for (size_t at = 0; at <= plain.size(); ++at) {
      const std::string spaced = plain.substr(0, at) + " \r\n\t" + plain.substr(at);
      for (base64_rules rules : {kFinal, kAnyGroup, trailing_with_blanks})
        EXPECT_EQ(base64_decode(spaced, rules), base64_decode(plain, rules)) << spaced;
    }
  }
  std::string wrapped;
  const std::string encoded = base64_encode(std::string(3 << 20, 'x'));
  for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\n";
  alloc_refusal_scope refused((size_t(3) << 20) + 16);
  bool no_memory = true;
  std::optional<std::string> decoded = base64_decode(wrapped, kFinal, &no_memory);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), size_t(3) << 20);
  EXPECT_FALSE(no_memory);
}

}  // namespace
