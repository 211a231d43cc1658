// Delta records: the index and position values that list deletions and
// reorders carry.
#include "platform/uci_delta.h"

#include <gtest/gtest.h>

namespace {

TEST(UciDelta, IndexIsOneToNineDecimalDigits) {
  const struct {
    const char *text;
    bool ok;
    size_t value;
  } cases[] = {
      {"0", true, 0},          {"7", true, 7},     {"007", true, 7}, {"999999999", true, 999999999},
      {"1000000000", false, 0}, {"", false, 0},    {"-1", false, 0}, {"+1", false, 0},
      {"1 ", false, 0},         {" 1", false, 0},  {"0x1", false, 0}, {"1.0", false, 0},
  };
  for (const auto &c : cases) {
    size_t out = 12345;
    EXPECT_EQ(uci_parse_index(c.text, out), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(out, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
}

}  // namespace
