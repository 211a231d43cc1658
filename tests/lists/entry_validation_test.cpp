#include "lists/entry_validation.h"

#include <gtest/gtest.h>

#include <string>

TEST(ListEntryValidation, IpOrCidr) {
  struct Case {
    std::string text;
    int expected;
  } cases[] = {
      {"1.2.3.4", 1},        {"10.0.0.0/8", 1},   {"2001:db8::/32", 1},  {"::1", 1},
      {"10.0.0.0/008", 1},   {"10.0.0.0/33", 0},  {"2001:db8::/129", 0}, {"/8", 0},
      {"10.0.0.0/", 0},      {"10.0.0.0/8/8", 0}, {"10.0.0.0/+8", 0},    {"10.0.0.0/ 8", 0},
      {"", 0},               {"example.com", 0},  {"1.2.3.4/99999999999999999999", 0},
      {std::string(128, '1'), 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lists_is_valid_ip_or_cidr(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(lists_is_valid_ip_or_cidr(static_cast<const char *>(nullptr)), 0);
}
