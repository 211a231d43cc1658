// The allocator options (see malloc_policy.h). glibc gives each thread that
// allocates under contention an arena of its own; an apply parses proxy
// sections on many short threads at once, and every arena keeps the pages
// those threads touched long after they ended. Large blocks (serialized
// configuration documents) are mapped and unmapped on their own: the default
// raises its mapping threshold after the first such block is freed, after
// which every later document text lands inside the heap and leaves holes
// the heap cannot give back.
#include "core/malloc_policy.h"

// Any C library header defines __GLIBC__ on glibc; mallopt is glibc's.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

[[maybe_unused]] constexpr int kArenas = 1;
[[maybe_unused]] constexpr int kMapThreshold = 128 * 1024;

}  // namespace

void malloc_policy_apply() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
#endif
}

void malloc_policy_release() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
