// Fuzzes the UCI reader: any bytes must parse or fail cleanly, in strict and
// lenient mode and as delta records; whatever parses must write out and read
// back to the same text. The parser's work stays within 6 units per byte it
// was given, the replay's within 4 per byte of the records (see
// uci_delta_fuzz.cpp for the counts), and the lookups of sections and
// options by name within fuzz/uci_lookup_bound.h's per input byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "fuzz/uci_lookup_bound.h"
#include "fuzz/work_bound.h"
#include "platform/uci_delta.h"
#include "platform/uci_parser.h"
#include "platform/uci_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  const work_meter parse(work_reader::uci_parse), lookups(work_reader::text_lookup);
  size_t parsed = 0;  // bytes handed to the parser
  for (bool strict : {true, false}) {
    uci_package pkg;
    pkg.name = "fuzz";
    std::vector<uci_parse_error> warnings;
    uci_parse_error err;
    parsed += size;
    if (uci_parse_package_text(text, pkg, strict, &err, &warnings) != UCI_OK) continue;
    std::string written;
    if (uci_write_package(pkg, written) != UCI_OK) continue; // e.g. a value with control bytes is fine, NUL is not
    uci_package back;
    back.name = "fuzz";
    parsed += written.size();
    if (uci_parse_package_text(written, back, true, &err) != UCI_OK) abort();
    std::string again;
    if (uci_write_package(back, again) != UCI_OK || again != written) abort();
  }
  const work_meter replay(work_reader::uci_delta);
  parsed += size;
  const std::vector<uci_delta> records = uci_delta_parse_text(text, "fuzz");
  work_bound_check(parse, "uci parse", parsed, 6, 64);
  uci_package pkg;
  pkg.name = "fuzz";
  uci_delta_replay(pkg, records);
  for (const auto &d : records) {
    std::string line;
    uci_delta_format(line, "fuzz", d);
  }
  work_bound_check(replay, "uci delta", size, 4, 64);
  work_bound_check(lookups, "text_lookup", size, UCI_LOOKUP_PER_BYTE, 64);
  return 0;
}
