// Reading a routing section's list options from UCI: the list text with its
// buffer limits and truncation warning, a list-or-plain option, and a list's
// values as an array. Shared by the section parser and the proxy-source
// options it reads.
#pragma once

#include <cstddef>

#include "config/config_list.h"
#include "config/config_text.h"

// Buffer sizes of the list options (values joined by "\n").
constexpr size_t SECTION_LIST_BUFFER = 65536;
// A list text above this many bytes may have been cut by its 64 KiB buffer.
constexpr size_t SECTION_LIST_WARN_BYTES = 65279;

// A list option read into 4096 bytes, else the plain option (4096 bytes);
// none when both are empty.
config_text section_read_list_or_option(const char *uci_name, const char *option);
// Every non-empty value of a list option into `out` (empty when the option
// is missing). False, with ERR "Failed to allocate <option> array", when
// memory for the values is refused: the section cannot be built.
bool section_read_option_values(const char *uci_name, const char *option, config_list &out);
// A list option read into a buffer of `buffer_size` bytes: the text (values
// joined by "\n") or none when missing; above 65279 bytes the truncation WARN
// names the option.
config_text section_read_list_text(const char *uci_name, const char *option, size_t buffer_size);
