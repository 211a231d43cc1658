// The text forms of the platform's `uci show` and `uci get`: one line per
// section ("pkg.sec=type") and per option ("pkg.sec.opt='value'"), anonymous
// sections as @type[N] in whole-package listings, and get's raw values.
#pragma once

#include <string>
#include <string_view>

#include "platform/uci_model.h"

// Whole package; anonymous sections as @type[N] unless `real_names`.
void uci_show_package(std::string &out, const uci_package &pkg, std::string_view delimiter,
                      bool real_names);
// One section with its options, under its real name.
void uci_show_section(std::string &out, const uci_package &pkg, const uci_section &s,
                      std::string_view delimiter);
void uci_show_option(std::string &out, const uci_package &pkg, const uci_section &s,
                     const uci_option &o, std::string_view delimiter);
// What `uci get` prints for an option (without the final LF): the raw value,
// or list items joined by the delimiter, an item holding a blank, TAB, CR or
// LF single-quoted.
std::string uci_get_text(const uci_option &o, std::string_view delimiter);
