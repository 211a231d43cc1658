// The identity of an engine binary as the caches of probe answers and checked
// configurations see it: a replaced or touched binary is a new identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct BinaryIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
};

bool operator==(const BinaryIdentity &a, const BinaryIdentity &b);
// 1 with the identity of whatever is at `path`; else 0 and a zeroed identity.
int binary_identity_stat(const std::string &path, BinaryIdentity *out);
// 1 with the identity of an executable regular file at `path`; else 0 and a
// zeroed identity.
int binary_identity_read(const std::string &path, BinaryIdentity *out);

// The identity as text for files kept between runs: its seven values in
// their order, separated by single spaces.
std::string binary_identity_format(const BinaryIdentity &identity);
// Reads that text at the start of `text`: the number of characters taken
// (with the blanks after it), or 0 when it is not there.
size_t binary_identity_parse(const char *text, BinaryIdentity *out);

// While a scope is open on a thread, binary_identity_stat and
// binary_identity_read answer for a path from the reading made the first time
// they were asked in the outermost scope: one configuration build judges every
// proxy against one binary.
class binary_identity_scope {
 public:
  binary_identity_scope();
  ~binary_identity_scope();
  binary_identity_scope(const binary_identity_scope &) = delete;
  binary_identity_scope &operator=(const binary_identity_scope &) = delete;
};
