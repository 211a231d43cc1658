// Delta records: the numbers that list deletions, @type[N] references and
// reorders carry, read as the platform's tool reads them.
#include "platform/uci_delta.h"

#include <gtest/gtest.h>

namespace {

TEST(UciDelta, NumbersReadAsTheCLibraryReadsThem) {
  const int none = -12345; // "no number"
  const struct {
    const char *text;
    int scanned;    // list index of delete (sscanf %d)
    int index;      // N of @type[N] (whole text)
    size_t position; // reorder position
  } cases[] = {
      {"0", 0, 0, 0},
      {"007", 7, 7, 7},
      {"+1", 1, 1, 1},
      {" 1", 1, 1, 1},
      {"1x", 1, none, 1},
      {"1 ", 1, none, 1},
      {"", none, 0, 0},
      {"x", none, none, 0},
      {"-1", -1, -1, 0},
      {"-", none, none, 0},
      {"4294967296", 0, 0, 0},
      {"4294967297", 1, 1, 1},
      {"99999999999999999999999", -1, -1, 0},
  };
  for (const auto &c : cases) {
    int scanned = none, index = none;
    if (!uci_scan_int(c.text, scanned)) scanned = none;
    if (!uci_parse_section_index(c.text, index)) index = none;
    EXPECT_EQ(scanned, c.scanned) << '"' << c.text << '"';
    EXPECT_EQ(index, c.index) << '"' << c.text << '"';
    EXPECT_EQ(uci_parse_position(c.text), c.position) << '"' << c.text << '"';
  }
}

}  // namespace
