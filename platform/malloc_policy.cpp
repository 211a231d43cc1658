// The allocator options (see malloc_policy.h). glibc gives each thread that
// allocates under contention an arena of its own; an apply parses proxy
// sections on many short threads at once, and every arena keeps the pages
// those threads touched long after they ended. Large blocks (serialized
// configuration documents) are mapped and unmapped on their own: the default
// raises its mapping threshold after the first such block is freed, after
// which every later document text lands inside the heap and leaves holes
// the heap cannot give back.
#include "platform/malloc_policy.h"

#include <atomic>
// Any C library header defines __GLIBC__ on glibc; mallopt is glibc's.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

[[maybe_unused]] constexpr int kArenas = 1;
[[maybe_unused]] constexpr int kMapThreshold = 128 * 1024;

std::atomic<uint64_t> releases{0};

}  // namespace

void malloc_policy_apply() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_MMAP_THRESHOLD, kMapThreshold);
#endif
}

void malloc_policy_release() {
  releases.fetch_add(1, std::memory_order_relaxed);
#ifdef __GLIBC__
  // Also gathers the small freed blocks glibc keeps apart (fast bins): a
  // page holding only those is handed back too.
  malloc_trim(0);
#endif
}

uint64_t malloc_policy_releases() { return releases.load(std::memory_order_relaxed); }
