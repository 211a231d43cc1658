// Feeds arbitrary bytes to the redaction of another program's text, as a
// log line would carry them, and holds its work to a bound per input byte:
// a shape that costs more than linear time aborts at any size. The same
// bytes go through it line by line too, with what each line leaves to the
// next, each line cut as a log line is.
#include "fuzz/fuzz_target.h"
#include "fuzz/work_bound.h"
#include "core/redact.h"
#include "core/utf8_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Redacted text is well-formed UTF-8 without a control character (C0, DEL
// or C1).
void check_plain(const std::string &text) {
  for (size_t i = 0, n; i < text.size(); i += n) {
    n = utf8_sequence_length(text, i);
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (n == 0 || c < 0x20 || c == 0x7f || (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0))
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const work_meter meter(work_reader::redact);
  const std::string redacted = kx_redact_text(input);
  work_bound_check(meter, "redact", size, 8, 64);
  check_plain(redacted);
  // Redacting it again changes nothing.
  if (kx_redact_text(redacted) != redacted) __builtin_trap();

  // Line by line: a line's first half as a reader's limit would keep it
  // (its other half lost), no longer than the log line's room.
  const work_meter lines(work_reader::redact);
  redact_carry carry = redact_carry::none;
  for (size_t start = 0; start <= size;) {
    const size_t end = std::min(input.find('\n', start), size);
    const std::string_view line = input.substr(start, end - start);
    const size_t lost = line.size() % 3 == 0 ? 0 : line.size() / 2;
    const std::string shown = kx_redact_excerpt(line.substr(0, line.size() - lost), 200, lost, &carry);
    if (shown.size() > 200) __builtin_trap();
    check_plain(shown);
    start = end + 1;
  }
  work_bound_check(lines, "redact lines", size, 8, 64);
  return 0;
}
