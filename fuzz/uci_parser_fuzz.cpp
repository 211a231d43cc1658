// Fuzzes the UCI reader: any bytes must parse or fail cleanly, in strict and
// lenient mode and as delta records; whatever parses must write out and read
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/uci_delta.h"
#include "platform/uci_parser.h"
#include "platform/uci_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  for (bool strict : {true, false}) {
    uci_package pkg;
    pkg.name = "fuzz";
    std::vector<uci_parse_error> warnings;
    uci_parse_error err;
    if (uci_parse_package_text(text, pkg, strict, &err, &warnings) != UCI_OK) continue;
    std::string written;
    if (uci_write_package(pkg, written) != UCI_OK) continue; // e.g. a value with control bytes is fine, NUL is not
    uci_package back;
    back.name = "fuzz";
    if (uci_parse_package_text(written, back, true, &err) != UCI_OK) abort();
    std::string again;
    if (uci_write_package(back, again) != UCI_OK || again != written) abort();
  }
  uci_package pkg;
  pkg.name = "fuzz";
  for (const auto &d : uci_delta_parse_text(text, "fuzz")) {
    uci_delta_apply(pkg, d);
    std::string line;
    uci_delta_format(line, "fuzz", d);
  }
  return 0;
}
