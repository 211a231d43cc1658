// The routing sections' options as the sections loader and its
// de-duplication read and write them: in the calling thread's UCI context
// of the kestrelix package, staged until the load commits or discards.
#pragma once

#include <string>
#include <vector>

// Every value of an option (a plain option as one); none when it is missing
// or its memory was refused.
std::vector<std::string> sections_read_values(const char *section, const char *option);
// A plain option's value; empty when it is missing.
std::string sections_read_value(const char *section, const char *option);
// The option, written again as a list of exactly these entries (none: deleted).
void sections_replace_list(const char *section, const char *option, const std::vector<std::string> &entries);
// `connection_type`, else the legacy option `type` (at most 31 characters).
bool sections_loader_get_connection_type(const char *section, std::string &out);
