// The lines of a file handed over one at a time as the file is read a block
// at a time: a list of any length is read with the memory of one block and
// one line.
#pragma once

#include <string_view>

#include "platform/function_ref.h"

enum class file_lines_status {
  ok,
  unreadable,  // cannot be opened or read
  no_memory,   // a line longer than the memory the system grants
  stopped,     // the callback stopped the read
};

// Calls `line` for every line without its '\n' (a last line without one
// counts too); false from `line` stops the read.
file_lines_status file_for_each_line(const char *path, function_ref<bool(std::string_view line)> line);
