// Files the daemon alone reads and writes, such as what an engine binary
// answered before: taken back only while nobody else could have written or
// read them.
#pragma once

#include <cstddef>
#include <string>

enum class private_file_status {
  read,     // the text is the file's
  absent,   // missing, not a regular file (or a link), or unreadable
  refused,  // not owned by this user, open to group or others, or over the size limit
  no_memory,  // the memory for its text was refused (logged)
};

// Reads the file at `path` when it is private to this user and at most `max`
// bytes long.
private_file_status private_file_read(const std::string &path, size_t max, std::string *text);
// Replaces `path` atomically with `text`, mode 0600, making its parent
// directory when missing: 0 or -1.
int private_file_write(const std::string &path, const std::string &text);
