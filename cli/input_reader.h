// Bounded reading of a command's input from a file or standard input ("-").
#pragma once

#include <string>

enum class input_read_status { ok, open_failed, read_failed, too_large };

input_read_status cli_read_input(const std::string &path, size_t max_bytes, std::string *out);
