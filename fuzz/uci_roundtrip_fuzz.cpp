// Round trip of the UCI reader and writer: every file the parser accepts
// (strictly or leniently) writes out to a text that parses strictly into the
// same package: the sections in order with their types, which are anonymous,
// the names of named ones, and the options with their values and list items.
// Anonymous names are compared too after a strict parse; after a lenient one
// a section may have changed type, and its name was made from the old one.
// An anonymous section may come back named, with the name it had: the
// writer keeps a name the reader would otherwise generate for it as well as
// for a named one further on (a lenient read that changed a type can leave
// such a pair). Read back, the sections after it are named from their
// places again, so their anonymous names are only compared when no name was
// kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/uci_lookup_bound.h"
#include "fuzz/work_bound.h"
#include "platform/uci_parser.h"
#include "platform/uci_writer.h"

namespace {

bool same_options(const uci_section &a, const uci_section &b) {
  if (a.options.size() != b.options.size()) return false;
  for (size_t i = 0; i < a.options.size(); ++i) {
    const uci_option &x = a.options[i], &y = b.options[i];
    if (x.name != y.name || x.type != y.type) return false;
    if (x.type == uci_option_type::string ? x.value != y.value : x.items != y.items) return false;
  }
  return true;
}

bool kept_a_name(const uci_package &a, const uci_package &b) {
  for (size_t i = 0; i < a.sections.size(); ++i)
    if (a.sections[i]->anonymous && !b.sections[i]->anonymous) return true;
  return false;
}

bool same_package(const uci_package &a, const uci_package &b, bool anonymous_names) {
  if (a.sections.size() != b.sections.size()) return false;
  anonymous_names = anonymous_names && !kept_a_name(a, b);
  for (size_t i = 0; i < a.sections.size(); ++i) {
    const uci_section &x = *a.sections[i], &y = *b.sections[i];
    if (x.type != y.type) return false;
    bool kept_name = x.anonymous && !y.anonymous;
    if (x.anonymous != y.anonymous && !kept_name) return false;
    if ((!x.anonymous || anonymous_names || kept_name) && x.name != y.name) return false;
    if (!same_options(x, y)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  const work_meter parse(work_reader::uci_parse), lookups(work_reader::text_lookup);
  size_t parsed = 0;  // bytes handed to the parser
  for (bool strict : {true, false}) {
    uci_package pkg;
    pkg.name = "fuzz";
    std::vector<uci_parse_error> warnings;
    parsed += size;
    if (uci_parse_package_text(text, pkg, strict, nullptr, &warnings) != UCI_OK) continue;
    std::string written;
    if (uci_write_package(pkg, written) != UCI_OK) abort();
    uci_package back;
    back.name = "fuzz";
    parsed += written.size();
    if (uci_parse_package_text(written, back, true, nullptr) != UCI_OK) abort();
    if (!same_package(pkg, back, strict)) abort();
  }
  // The parser's bound and that of the lookups by name (see
  // uci_delta_fuzz.cpp), per byte read.
  work_bound_check(parse, "uci parse", parsed, 6, 64);
  work_bound_check(lookups, "text_lookup", parsed, UCI_LOOKUP_PER_BYTE, 64);
  return 0;
}
