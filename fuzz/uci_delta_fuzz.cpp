// A UCI package with a staged delta, as a load reads them: the input up to
// its first NUL byte is the package file, the rest the delta file. Whatever
// both hold, the work counted must stay within a bound linear in the
// input, or the target aborts. What the replay leaves must write out.
//
// The bounds:
// - the parser examines a byte it is given a few times (a blank skipped, a
//   word's run found, then copied; a quoted span found, its line breaks
//   counted, then copied; the first double-quoted word searches the text
//   for an escape and a NUL once): 6 per byte parsed, the file being parsed
//   again, leniently, when a strict parse fails. Inputs a long run grew
//   stay within 4.8;
// - the delta costs, per record, its address read once and a few steps of
//   the replay; per entry of the package a look through a few entries
//   while it is read, and a share of the pass that puts it in order and
//   of an index built again: 4 per input byte (the grown inputs stay
//   within 1.1);
// - sections and options are found by name through the store's indexes
//   (work_reader::text_lookup): UCI_LOOKUP_PER_BYTE per input byte
//   (fuzz/uci_lookup_bound.h).
// A look through the sections, or an index built again, per record costs
// steps per entry per record: a package of a few hundred sections and a
// delta naming them runs past these bounds.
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

namespace {

constexpr uint64_t kParsePerByte = 6;
constexpr uint64_t kDeltaPerByte = 4;
constexpr uint64_t kConstant = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const size_t split = std::min(input.find('\0'), input.size());
  const std::string_view file = input.substr(0, split);
  const std::string_view delta = input.substr(std::min(split + 1, input.size()));
  const work_meter parse(work_reader::uci_parse), replay(work_reader::uci_delta), lookups(work_reader::text_lookup);
  size_t parsed = 0;  // bytes handed to the parser
  for (bool strict : {true, false}) {
    uci_package pkg;
    pkg.name = "kestrelix";
    parsed += file.size();
    if (uci_parse_package_text(file, pkg, strict, nullptr) != UCI_OK) continue;
    parsed += delta.size();
    uci_delta_replay(pkg, uci_delta_parse_text(delta, pkg.name));
    std::string written;
    const uci_status st = uci_write_package(pkg, written);
    if (st != UCI_OK && st != UCI_ERR_INVAL) abort();
    break;
  }
  work_bound_check(parse, "uci parse", parsed, kParsePerByte, kConstant);
  work_bound_check(replay, "uci delta", size, kDeltaPerByte, kConstant);
  work_bound_check(lookups, "text_lookup", size, UCI_LOOKUP_PER_BYTE, kConstant);
  return 0;
}
