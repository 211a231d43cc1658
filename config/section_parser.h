// The section parser: one UCI section of type `section` of the package
// kestrelix into a section record, with every option's default and check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/section_record.h"

// A new record, or none (the reason is logged): missing or unusable name,
// an enabled VPN section without interface, or memory exhausted. A disabled
// section is returned with only its identity and type read.
section_record_ptr section_parse_from_uci(const char *uci_name);

// "H:MM" or "HH:MM" with hour 0..23 and minute 0..59.
bool section_time_text_valid(const char *text);
// The valid time text as "%02d:%02d".
std::string section_time_text_normalize(const char *text);

// Forgets the cached names of the sections that domain_list sections refer
// to (the next parse reads them again).
void section_domain_list_refs_reset();

// The name of every option of a routing section the parser reads, sorted.
const std::vector<std::string_view> &section_option_names();
// Whether the parser reads an option of this name.
bool section_option_known(const char *option);
