// Case-insensitive comparisons of text seen in place: letters fold, nothing
// else does, and every byte of a view counts (a NUL too).
#include "core/ascii_case.h"

#include <gtest/gtest.h>

#include <string_view>

using namespace std::string_view_literals;

TEST(AsciiCase, FoldsOnlyAsciiLettersAndComparesEveryByte) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"PROXIES", "proxies", true},
      {"", "", true},
      {"a", "", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII folds
      {"a\0x"sv, "a\0y"sv, false},      // strncasecmp would stop at the NUL
      {"a\0x"sv, "A\0X"sv, true},
  };
  for (const auto &c : cases) EXPECT_EQ(ascii_ci_equals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AsciiCase, FindsWithinTheViewAndTheLimit) {
  constexpr std::string_view page = "<HTML><Head></head><body>";
  EXPECT_EQ(ascii_ci_find(page, "<head"), 6u);
  EXPECT_EQ(ascii_ci_find(page, "</HEAD>", 7), 12u);
  EXPECT_EQ(ascii_ci_find(page, "<body", 0, 19), std::string_view::npos);  // starts at the limit
  EXPECT_EQ(ascii_ci_find(page, "<body", 0, 20), 19u);
  EXPECT_EQ(ascii_ci_find(page, "<html", 30), std::string_view::npos);     // past the end
  // A text that starts with a letter is found in either case of it.
  EXPECT_EQ(ascii_ci_find(page, "head"), 7u);
  EXPECT_EQ(ascii_ci_find(page, "HEAD", 8), 14u);
  EXPECT_EQ(ascii_ci_find(page, "head", 8, 14), std::string_view::npos);
  EXPECT_TRUE(ascii_ci_at(page, 19, "<BODY>"));
  EXPECT_FALSE(ascii_ci_at(page, 20, "<body>"));  // runs past the end
  EXPECT_FALSE(ascii_ci_at(page, 99, ""));
  EXPECT_TRUE(ascii_ci_contains(page, "</HeAd>"));
  EXPECT_FALSE(ascii_ci_contains(page.substr(0, 10), "</head>"));
}
