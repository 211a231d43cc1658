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
// skipped one by one.
std::vector<uci_delta> uci_delta_parse_text(std::string_view text, std::string_view package);
// Replays one record as a real operation. False when it cannot be applied
// (missing section, bad type or name, bad index); the package is then unchanged.
bool uci_delta_apply(uci_package &pkg, const uci_delta &d);
// A list item index or reorder position, as a record or a caller gives it:
// one to nine decimal digits, nothing else.
bool uci_parse_index(std::string_view text, size_t &out);
// True when the record touches `section` (and `option`, when one is given).
bool uci_delta_matches(const uci_delta &d, std::string_view section, std::string_view option);
