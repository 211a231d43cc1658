// The soundness check of a downloaded list body and the bounded inflater it
// reads a binary rule set with, on arbitrary bytes, every way a body reaches
// them:
//   - as a body, its format sniffed, and as the data of a binary rule set
//     ("SRS", a version, the bytes): checked, whatever the stream would
//     inflate to;
//   - deflated into a rule set's data: always sound, the stream whole and
//     within its cap (for inputs up to the cap's floor);
//   - as a gzip stream, its output kept under a small cap: never more than
//     one byte past it, and what it keeps is what it counts.
// And whatever the bytes, the inflater's work (work_reader::inflate: bytes
// taken in and given out) stays within what the caps allow: each of the two
// checks of the raw bytes gives at most its cap and a byte (the cap the
// body's size sets: LISTS_SRS_INFLATE_RATIO_MAX bytes per byte, 1 MiB at
// least), the gzip reading its cap and a byte, the deflated input itself;
// and each reading takes the bytes in once.
#include "core/bounded_inflate.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/work_bound.h"
#include "lists/list_body.h"
#include "lists/list_converter.h"
#include "lists/ruleset_files.h"
#include "tests/support/srs_bodies.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t kKeptCap = size_t(64) << 10;
// The bytes taken in by the four readings and given out by the deflated one.
constexpr uint64_t kPerByte = 5;
// A deflated input's header, blocks and check value.
constexpr uint64_t kOverhead = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string header("SRS\x01", 4);
  const work_meter meter(work_reader::inflate);

  lists_body_unsound_reason(bytes, lists_detect_format_checked(bytes.data(), bytes.size()));
  lists_body_unsound_reason(header + bytes, LISTS_FORMAT_SRS);
  const std::string whole = header + srs_bodies::zlib_of(bytes, Z_DEFAULT_COMPRESSION);
  if (size <= LISTS_SRS_INFLATED_FLOOR && !lists_body_unsound_reason(whole, LISTS_FORMAT_SRS).empty()) abort();

  std::string kept;
  const inflate_result r = inflate_bounded(bytes, inflate_wrap::gzip, kKeptCap, &kept);
  if (kept.size() != r.produced || r.produced > kKeptCap + 1) abort();
  if (r.outcome == inflate_outcome::too_large && r.produced != kKeptCap + 1) abort();

  const uint64_t caps = 2 * (lists_srs_inflated_cap(size + header.size()) + 1) + kKeptCap + 1;
  work_bound_check(meter, "inflate", size, kPerByte, caps + kOverhead);
  return 0;
}
