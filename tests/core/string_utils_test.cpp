#include "core/string_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/logger.h"
#include "log_capture.h"
#include "platform/fallible_alloc.h"

TEST(SafeStrcpy, CutsAndTerminates) {
  char buf[4];
  EXPECT_EQ(safe_strcpy(buf, "abcdef", sizeof buf), 3u);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(safe_strcpy(buf, "ab", sizeof buf), 2u);
  EXPECT_STREQ(buf, "ab");
  // Missing arguments or size 0 leave the destination alone.
  buf[0] = 'x';
  EXPECT_EQ(safe_strcpy(buf, nullptr, sizeof buf), 0u);
  EXPECT_EQ(safe_strcpy(buf, "zz", 0), 0u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(safe_strcpy(nullptr, "zz", 4), 0u);

  std::string s = "old";
  EXPECT_EQ(safe_strcpy(s, "abcdef", 4), 3u);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(safe_strcpy(s, "abcdef", 0), 0u);
  EXPECT_EQ(s, "");
}

TEST(SafeSnprintf, ReportsWhetherTheTextFitted) {
  char buf[11];
  EXPECT_EQ(safe_snprintf(buf, 10, "%s", "0123456789"), 0);
  EXPECT_STREQ(buf, "012345678");
  EXPECT_EQ(safe_snprintf(buf, 11, "%s", "0123456789"), 1);
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(safe_snprintf(buf, 0, "%s", "x"), 0);

  std::string s;
  EXPECT_EQ(safe_snprintf(s, 10, "%s-%d", "abcdef", 1234), 0);
  EXPECT_EQ(s, "abcdef-12");
  EXPECT_EQ(safe_snprintf(s, 11, "%s-%d", "abcdef", 123), 1);
  EXPECT_EQ(s, "abcdef-123");
  std::string big(1000, 'q');
  EXPECT_EQ(str_format("<%s>", big.c_str()), "<" + big + ">");
}

TEST(SafeStrdup, CopiesOrReportsNone) {
  EXPECT_FALSE(safe_strdup(nullptr).has_value());
  EXPECT_EQ(safe_strdup("abc").value(), "abc");
  EXPECT_EQ(safe_strdup("").value(), "");
  // Memory refused for the copy is none, with the reason logged.
  log_capture_start();
  const std::string long_text(5000, 'l');
  alloc_refuse_above(1024);
  EXPECT_FALSE(safe_strdup(long_text.c_str()).has_value());
  EXPECT_EQ(safe_strdup("short").value(), "short");  // within the limit
  alloc_refuse_above(0);
  EXPECT_EQ(logged_lines(),
            std::vector<std::string>{"[common] safe_strdup: memory allocation failed for string of length 5000"});
  EXPECT_EQ(logged_entries()[0].priority, LOG_LEVEL_ERR);
  log_capture_stop();
}

TEST(SafeAtoi, StrictDecimalWithinIntRange) {
  struct Case {
    const char *text;
    int expected;
  } cases[] = {
      {"42", 42},          {"42\n", 42},         {" 42", 42},     {"42 \t\r\n", 42},
      {"-17", -17},        {"+5", 5},            {"42abc", -1},   {"4x", -1},
      {"", -1},            {"abc", -1},          {"2147483647", 2147483647},
      {"2147483648", -1},  {"-2147483648", -2147483647 - 1},    {"-2147483649", -1},
      {"99999999999999999999", -1},              {"42\v", -1},    {"42\x01", -1},
      {" ", -1},           {"0x10", -1},         {"1 2", -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(safe_atoi_default(c.text, -1), c.expected) << "'" << c.text << "'";
    EXPECT_EQ(safe_atoi_default(std::string(c.text), -1), c.expected) << "'" << c.text << "'";
  }
  EXPECT_EQ(safe_atoi_default(nullptr, 7), 7);
  EXPECT_EQ(safe_atoi("12"), 12);
  EXPECT_EQ(safe_atoi("junk"), 0);
  // A NUL inside a std::string is not white space: the rest would be unseen.
  EXPECT_EQ(safe_atoi_default(std::string("42\0" "9", 4), -1), -1);
}

TEST(SafeStrcat, AppendsWithinTheBuffer) {
  char buf[5];
  strcpy(buf, "ab");
  EXPECT_EQ(safe_strcat_nonnull(buf, "cd", 4), 0);
  EXPECT_STREQ(buf, "abc");
  strcpy(buf, "ab");
  EXPECT_EQ(safe_strcat_nonnull(buf, "cd", 5), 1);
  EXPECT_STREQ(buf, "abcd");
  // Already full.
  EXPECT_EQ(safe_strcat_nonnull(buf, "e", 5), 0);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(safe_strcat(buf, nullptr, 5), 0);

  std::string s = "ab";
  EXPECT_EQ(safe_strcat(s, "cd", 4), 0);
  EXPECT_EQ(s, "abc");
  s = "ab";
  EXPECT_EQ(safe_strcat(s, "cd", 5), 1);
  EXPECT_EQ(s, "abcd");
  EXPECT_EQ(safe_strcat(s, "e", 5), 0);
  EXPECT_EQ(s, "abcd");
}

TEST(ShellQuote, QuotesOneWord) {
  char buf[16];
  EXPECT_EQ(shell_quote("it's", buf, 10), 1);
  EXPECT_STREQ(buf, "'it'\\''s'");
  EXPECT_EQ(strlen(buf), 9u);
  memset(buf, 'z', sizeof buf);
  EXPECT_EQ(shell_quote("it's", buf, 9), 0);
  EXPECT_EQ(buf[0], 'z');  // nothing written
  EXPECT_EQ(shell_quote("", buf, 3), 1);
  EXPECT_STREQ(buf, "''");
  EXPECT_EQ(shell_quote(nullptr, buf, sizeof buf), 0);

  EXPECT_EQ(shell_quote(std::string_view("it's")), "'it'\\''s'");
  EXPECT_EQ(shell_quote(std::string_view("a\0b", 3)), "'a'");
}

TEST(ShellQuote, HostileWordsReachTheShellAsOneLiteralArgument) {
  const char *hostile[] = {"a b",      "$(touch /tmp/x)", "`id`",  "x; rm -rf /", "'",  "''''",
                           "a\nb",     "\\'",              "$HOME", "*",           "-n", "\"q\"",
                           "a'b'c'd'", "|&<>"};
  for (const char *word : hostile) {
    std::string cmd = "printf %s " + shell_quote(std::string_view(word));
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char chunk[256];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) got.append(chunk, n);
    EXPECT_EQ(pclose(p), 0) << word;
    EXPECT_EQ(got, word);
  }
}

TEST(DirectTag, EmptyMissingOrDirectOut) {
  EXPECT_EQ(is_direct_or_empty_tag(nullptr), 1);
  EXPECT_EQ(is_direct_or_empty_tag(""), 1);
  EXPECT_EQ(is_direct_or_empty_tag("direct-out"), 1);
  EXPECT_EQ(is_direct_or_empty_tag("direct"), 0);
  EXPECT_EQ(is_direct_or_empty_tag(std::string("proxy-a")), 0);
}

TEST(TextNonEmptyLines, DropsEmptyLinesAndTheNewlines) {
  EXPECT_EQ(text_non_empty_lines("a\n\nbc\n"), (std::vector<std::string>{"a", "bc"}));
  EXPECT_EQ(text_non_empty_lines("last without newline"), (std::vector<std::string>{"last without newline"}));
  EXPECT_TRUE(text_non_empty_lines("\n\n").empty());
  EXPECT_TRUE(text_non_empty_lines("").empty());
}
