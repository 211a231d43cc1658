// The identity of an engine binary as the caches of probe answers and checked
// configurations see it: a replaced or touched binary is a new identity.
#pragma once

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
