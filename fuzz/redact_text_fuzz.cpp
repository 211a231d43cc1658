// Feeds arbitrary bytes to the redaction of another program's text, as a
// log line would carry them, and holds its work to a bound per input byte:
// a shape that costs more than linear time aborts at any size.
#include "fuzz/fuzz_target.h"
#include "fuzz/work_bound.h"
#include "core/redact.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const work_meter meter(work_reader::redact);
  const std::string redacted = kx_redact_text(std::string_view(reinterpret_cast<const char *>(data), size));
  work_bound_check(meter, "redact", size, 8, 64);
  // Redacted text never holds a control byte, and redacting it again
  // changes nothing.
  for (char c : redacted)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  if (kx_redact_text(redacted) != redacted) __builtin_trap();
  return 0;
}
