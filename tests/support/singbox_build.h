// A sing-box of a build of its own for one test: a fresh copy of the
// stand-in, first on PATH, that reports the given build tags (none: an
// upstream build). To the product a fresh copy is a new binary, as a
// replaced engine is on a router, so no capability probe, checked
// configuration or version learned of another build answers for this one.
// PATH, KX_SINGBOX_TAGS and the copy are put back when it ends.
#pragma once

#include <string>

#include "env_var_guard.h"

class singbox_build {
 public:
  explicit singbox_build(const char *tags = nullptr);
  ~singbox_build();
  singbox_build(const singbox_build &) = delete;
  singbox_build &operator=(const singbox_build &) = delete;
  // False when the copy could not be made (the stand-in on PATH is unchanged).
  bool ok() const { return !dir_.empty(); }

 private:
  env_var_guard env_{"PATH", "KX_SINGBOX_TAGS"};
  std::string dir_;
};
