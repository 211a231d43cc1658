// Delta ("changes") records: one staged change of a package, in the record
// form "[prefix]pkg.section[.option][='value']" the platform keeps in its
// delta files; reading them back, replaying them onto a package, and showing
// them as `uci changes` does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/uci_model.h"

// Appends the record line (LF-terminated) as the delta file holds it.
void uci_delta_format(std::string &out, std::string_view package, const uci_delta &d);
// Appends the line `uci changes` prints for the record (LF-terminated).
void uci_delta_format_change(std::string &out, std::string_view package, const uci_delta &d);
// Parses one record token (already unquoted by the tokenizer). False for a
// malformed record or one of another package.
bool uci_delta_parse(std::string_view token, std::string_view package, uci_delta &d);
// All well-formed records of a delta file's text, in order; bad records are
// skipped one by one. `held` (when given) is set false when memory was
// refused for a record or for the array of them: the records are then not
// all there.
std::vector<uci_delta> uci_delta_parse_text(std::string_view text, std::string_view package,
                                            bool *held = nullptr);
// Replays records in order as real operations, in one edit batch: each
// costs O(1) amortised (a move O(log n)), and the package is put in order
// once at the end. Returns how many applied. A record is not applied when
// it cannot be (missing section, bad type or name, bad index, or no memory
// for another section or option, or for the order of the sections); it
// then changes nothing. A section renamed onto a name another section
// holds is renamed, as the platform's replay does, so the records after it
// mean what they mean there (a commit refuses a file whose name then has
// two types: it would not read back). A list item the list cannot hold
// leaves the list refused (see uci_section_add_list).
// An add whose name a section already has (the file changed since the record
// was made, or another writer chose the name) gets a generated name no
// section holds,
// and the later records of the same batch that name it follow it there.
size_t uci_delta_replay(uci_package &pkg, const std::vector<uci_delta> &records);
// Numbers in addresses and records, read as the platform's tool reads them
// (with the C library's conversions), so an odd form such as "+1", " 1",
// "1x" or "4294967296" means here what it means there.
// A list item index given to delete: blanks, a sign, at least one digit;
// anything after the digits is ignored. False when there is no number.
bool uci_scan_int(std::string_view text, int &out);
// The N of @type[N]: the whole text is an optionally signed decimal number
// (an empty text is 0). False when anything else is left over.
bool uci_parse_section_index(std::string_view text, int &out);
// A reorder position: the number the text starts with, 0 when none; a
// negative one (also "-1", or a number too large) means the front.
size_t uci_parse_position(std::string_view text);
// True when the record touches `section` (and `option`, when one is given).
bool uci_delta_matches(const uci_delta &d, std::string_view section, std::string_view option);
