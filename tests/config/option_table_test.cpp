// The value parsers behind the option tables: sizes, durations, range specs,
// marks, product paths and section names.
#include "config/option_table.h"

#include <gtest/gtest.h>

namespace {

TEST(OptionValues, ByteSizes) {
  struct size_case {
    const char *text;
    int rc;
    uint64_t bytes;
  } cases[] = {
      {"0", 0, 0},           {"256M", 0, 268435456},   {"512MiB", 0, 536870912}, {"1k", 0, 1024},
      {"2gB", 0, 2147483648}, {"7B", 0, 7},             {"3i", 0, 3},             {"1T", 0, 1ull << 40},
      {"1.5G", -1, 0},       {"", -1, 0},               {"-1", -1, 0},            {" 1", -1, 0},
      {"1MiBx", -1, 0},      {"16777216T", -1, 0},      {"18446744073709551616", -1, 0}, {"1MM", -1, 0},
  };
  for (const auto &c : cases) {
    uint64_t out = 99;
    EXPECT_EQ(config_parse_byte_size(c.text, &out), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(OptionValues, KibSizes) {
  struct size_case {
    const char *text;
    int rc;
    uint64_t kib;
  } cases[] = {{"2048b", 0, 2}, {"2049b", 0, 3}, {"0b", 0, 0}, {"10", 0, 10}, {"1m", 0, 1024},
               {"1GiB", 0, 1048576}, {"1t", 0, 1ull << 30}, {"5kb", 0, 5}, {"x", -1, 0}, {"1bb1", -1, 0}};
  for (const auto &c : cases) {
    uint64_t out = 99;
    EXPECT_EQ(config_parse_kib_size(c.text, &out), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(out, c.kib) << c.text;
    }
  }
}

TEST(OptionValues, Durations) {
  for (const char *ok : {"500ms", "1h2m3s", "1.5s", "10ns", "3us", "2m"}) EXPECT_TRUE(config_duration_text_valid(ok)) << ok;
  for (const char *bad : {"", "5", ".5s", "5.s", "5 s", "5sec", "ms", "1d"})
    EXPECT_FALSE(config_duration_text_valid(bad)) << bad;
}

TEST(OptionValues, RangeSpecs) {
  EXPECT_TRUE(config_validate_range_spec("1-3", 1));
  EXPECT_TRUE(config_validate_range_spec("0", 0));
  EXPECT_TRUE(config_validate_range_spec("5-5", 1));
  for (const char *bad : {"0", "200-100", "5-", "-5", "1-2-3", "a", "", "1 -2", "99999999999"})
    EXPECT_FALSE(config_validate_range_spec(bad, 1)) << bad;
}

TEST(OptionValues, Marks) {
  EXPECT_EQ(config_parse_mark("0x10000"), 0x10000u);
  EXPECT_EQ(config_parse_mark("010"), 8u);
  EXPECT_EQ(config_parse_mark("42abc"), 42u);
  EXPECT_EQ(config_parse_mark("-5"), 0u);
  EXPECT_EQ(config_parse_mark("0x100000000"), 0u);
  EXPECT_EQ(config_parse_mark("abc"), 0u);
}

TEST(OptionValues, ProductPathsAndNames) {
  for (const char *ok : {"/etc/kestrelix/sing-box.d", "/tmp/kestrelix/fptn/state.json", "/usr/share/kestrelix"})
    EXPECT_TRUE(config_path_is_product_path(ok)) << ok;
  for (const char *bad : {"/etc/kestrelixx", "etc/kestrelix/x", "/etc/kestrelix/../shadow", "/tmp/kestrelix//x",
                          "/etc/passwd", "/tmp/kestrelix/a b;reboot", ""})
    EXPECT_FALSE(config_path_is_product_path(bad)) << bad;

  EXPECT_EQ(config_name_is_shell_safe("cfg01ab2c"), 1);
  EXPECT_EQ(config_name_is_shell_safe(std::string(32, 'a').c_str()), 1);
  EXPECT_EQ(config_name_is_shell_safe(std::string(33, 'a').c_str()), 0);
  for (const char *bad : {"", "a-b", "a b", "a'b", "ä"}) EXPECT_EQ(config_name_is_shell_safe(bad), 0) << bad;
}

TEST(OptionValues, UrlsAreRedactedForLogs) {
  EXPECT_EQ(config_log_text("https://user:pw@dns.example/secret-path"), "https://dns.example");
  EXPECT_EQ(config_log_text("1.1.1.1"), "1.1.1.1");
}

}  // namespace
