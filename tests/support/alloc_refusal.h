// A test's stand-in for a router short of memory: while it lives, every
// block of more than the given size that an input-sized buffer asks for is
// refused (alloc_refuse_above); the limit is lifted whatever the outcome.
#pragma once

#include <cstddef>

#include "platform/fallible_alloc.h"

struct alloc_refusal_scope {
  explicit alloc_refusal_scope(size_t bytes) { alloc_refuse_above(bytes); }
  ~alloc_refusal_scope() { alloc_refuse_above(0); }
  alloc_refusal_scope(const alloc_refusal_scope &) = delete;
  alloc_refusal_scope &operator=(const alloc_refusal_scope &) = delete;
};
