// The bounded inflater: whole streams of each wrapping, the cap to the byte,
// streams cut short or carrying bytes after their end, and a kept output the
// memory refuses.
#include "core/bounded_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "alloc_refusal.h"
#include "platform/work_count.h"
#include "srs_bodies.h"

namespace {

std::string gzip_of(const std::string &plain) { return srs_bodies::deflated(plain, Z_DEFAULT_COMPRESSION, 15 + 16); }

TEST(BoundedInflate, EachStreamEndsInItsOutcome) {
  const std::string plain = srs_bodies::names_text(100000);
  const std::string zlib = srs_bodies::zlib_of(plain), gzip = gzip_of(plain);
  const struct {
    const char *name;
    std::string packed;
    inflate_wrap wrap;
    size_t cap;
    inflate_outcome outcome;
    size_t produced, rest;
  } rows[] = {
      {"zlib", zlib, inflate_wrap::zlib, plain.size(), inflate_outcome::complete, plain.size(), 0},
      {"gzip", gzip, inflate_wrap::gzip, plain.size(), inflate_outcome::complete, plain.size(), 0},
      {"bytes after the end", zlib + "tail", inflate_wrap::zlib, plain.size(), inflate_outcome::complete,
       plain.size(), 4},
      {"a byte past the cap", zlib, inflate_wrap::zlib, plain.size() - 1, inflate_outcome::too_large, plain.size(), 0},
      {"an empty cap", zlib, inflate_wrap::zlib, 0, inflate_outcome::too_large, 1, 0},
      {"cut short", zlib.substr(0, zlib.size() - 5), inflate_wrap::zlib, plain.size(), inflate_outcome::damaged, 0, 0},
      {"gzip read as zlib", gzip, inflate_wrap::zlib, plain.size(), inflate_outcome::damaged, 0, 0},
      {"nothing", "", inflate_wrap::zlib, plain.size(), inflate_outcome::damaged, 0, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    std::string kept;
    const inflate_result r = inflate_bounded(row.packed, row.wrap, row.cap, &kept);
    EXPECT_EQ(r.outcome, row.outcome);
    if (row.outcome == inflate_outcome::damaged) continue;
    EXPECT_EQ(r.produced, row.produced);
    EXPECT_EQ(kept, plain.substr(0, row.produced));
    EXPECT_EQ(r.rest, row.rest);
    // Counted alone, the same.
    EXPECT_EQ(inflate_bounded(row.packed, row.wrap, row.cap).produced, row.produced);
  }
  const inflate_result garbage = inflate_bounded("\x78\x9c\xff\xff\xff\xff", inflate_wrap::zlib, 100);
  EXPECT_EQ(garbage.outcome, inflate_outcome::damaged);
  EXPECT_NE(garbage.detail, nullptr);
}

// A stream of a thousand bytes inflated per byte stops one byte past the
// cap: the work is the cap and what was read of the stream, not the GiB it
// would make.
TEST(BoundedInflate, AStreamOfZerosCostsItsCap) {
  const std::string bomb = srs_bodies::bomb(size_t(1) << 20).substr(4);
  constexpr size_t kCap = size_t(8) << 20;
  const work_meter meter(work_reader::inflate);
  const inflate_result r = inflate_bounded(bomb, inflate_wrap::zlib, kCap);
  EXPECT_EQ(r.outcome, inflate_outcome::too_large);
  EXPECT_EQ(r.produced, kCap + 1);
  if (WORK_COUNTED) {
    EXPECT_LE(meter.units(), kCap + 1 + bomb.size());
  }
}

// A kept output grows as it comes, each growth asked first: one the memory
// refuses ends the inflation with what came before it kept, and the same
// stream inflates whole once the memory is there.
TEST(BoundedInflate, AKeptOutputTheMemoryRefusesEndsTheInflation) {
  const std::string plain = srs_bodies::names_text(size_t(1) << 20);
  const std::string zlib = srs_bodies::zlib_of(plain);
  std::string kept;
  {
    alloc_refusal_scope memory(size_t(256) << 10);
    EXPECT_EQ(inflate_bounded(zlib, inflate_wrap::zlib, plain.size(), &kept).outcome, inflate_outcome::no_memory);
  }
  EXPECT_LE(kept.size(), size_t(256) << 10);
  EXPECT_EQ(plain.compare(0, kept.size(), kept), 0);
  kept.clear();
  EXPECT_EQ(inflate_bounded(zlib, inflate_wrap::zlib, plain.size(), &kept).outcome, inflate_outcome::complete);
  EXPECT_EQ(kept, plain);
}

}  // namespace
