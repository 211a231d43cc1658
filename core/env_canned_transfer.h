// The network side of the environment seam: a canned answer for one URL. While
// a scope is in force, a transfer of exactly its URL takes a copy of the
// canned body instead of reaching the network, and the scope records that it
// was asked. The answer belongs to the seam, not to a machine backend, so it
// works on the real machine as well: the built-in self-tests use it inside the
// running product. One scope at a time; a newer one replaces the older.
#pragma once

#include <string>

class env_canned_transfer_scope {
 public:
  env_canned_transfer_scope(std::string url, std::string body);
  ~env_canned_transfer_scope();
  env_canned_transfer_scope(const env_canned_transfer_scope &) = delete;
  env_canned_transfer_scope &operator=(const env_canned_transfer_scope &) = delete;
  // Whether a transfer took the canned body since the scope began.
  bool hit() const;
};

// Asked before a real transfer of `url`: true with a copy of the canned body
// when a scope answers this URL (the scope records the hit), else false and
// `body` untouched.
bool env_canned_transfer(const std::string &url, std::string *body);
