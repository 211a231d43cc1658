// The lines of a file handed over one at a time as the file is read a block
// at a time: a list of any length is read with the memory of one block and
// one line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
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

// Where the last line of an open file that holds anything starts (the
// line breaks at the file's end do not count): read back from the end, in
// time linear in that line's length; false when the file cannot be read.
bool file_last_line_start(int fd, off_t *start);
// The line of an open file that starts at `start`, without its '\n': its
// first `max` bytes in `head`, and in `lost` how many more it has. Read
// with pread (the file's offset stays), in time linear in the line's
// length; false when the file cannot be read.
bool file_line_at(int fd, off_t start, size_t max, std::string *head, size_t *lost);
