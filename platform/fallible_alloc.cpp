// Fallible growth of input-sized buffers (see fallible_alloc.h).
#include "platform/fallible_alloc.h"

#include <atomic>
#include <cstdlib>

#ifndef NDEBUG
#include <malloc.h>
#endif

#if !defined(NDEBUG) && (defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__))
// The sanitizer's allocator serves the program; it counts what is in use.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

std::atomic<size_t> refuse_above{0};

#ifndef NDEBUG
// The heap cap a test gave the process ($KX_TEST_HEAP_LIMIT_MB), in bytes;
// 0 when there is none.
size_t test_heap_limit() {
  static const size_t limit = [] {
    const char *text = getenv("KX_TEST_HEAP_LIMIT_MB");
    if (!text || !*text) return size_t{0};
    char *end = nullptr;
    unsigned long mib = strtoul(text, &end, 10);
    if (*end != '\0' || mib == 0 || mib > 65536) return size_t{0};
    return static_cast<size_t>(mib) << 20;
  }();
  return limit;
}

size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

bool within_test_heap_limit(size_t bytes) {
  const size_t limit = test_heap_limit();
  if (limit == 0) return true;
  const size_t used = heap_in_use();
  return used <= limit && bytes <= limit - used;
}
#endif

// What std::string's growth asks of the allocator for `capacity`
// characters: at least twice the old capacity, plus the terminator.
size_t string_block_for(const std::string &text, size_t capacity) {
  size_t doubled = text.capacity() > text.max_size() / 2 ? text.max_size() : text.capacity() * 2;
  return (capacity < doubled ? doubled : capacity) + 1;
}

}  // namespace

void alloc_refuse_above(size_t bytes) { refuse_above.store(bytes, std::memory_order_relaxed); }

bool alloc_can_hold(size_t bytes) {
  size_t limit = refuse_above.load(std::memory_order_relaxed);
  if (limit != 0 && bytes > limit) return false;
#ifndef NDEBUG
  if (!within_test_heap_limit(bytes)) return false;
#endif
  void *block = malloc(bytes == 0 ? 1 : bytes);
  if (!block) return false;
  free(block);
  return true;
}

bool alloc_try_reserve(std::string *text, size_t capacity) {
  if (capacity <= text->capacity()) return true;
  if (capacity > text->max_size() || !alloc_can_hold(string_block_for(*text, capacity))) return false;
  text->reserve(capacity);
  return true;
}

bool alloc_grow_for(std::string *text, size_t extra) {
  size_t need = text->size() + extra;
  if (need < text->size() || need > text->max_size()) return false;
  if (need <= text->capacity()) return true;
  size_t capacity = text->capacity() < ALLOC_GROW_START ? ALLOC_GROW_START : text->capacity();
  while (capacity < need) capacity = capacity > text->max_size() / 2 ? need : capacity * 2;
  // A string never grows by less than double, so there is no smaller step
  // to fall back to.
  return alloc_try_reserve(text, capacity);
}

size_t alloc_vector_capacity(size_t capacity, size_t need, size_t element, size_t max) {
  if (need > max) return 0;
  if (need <= ALLOC_GROW_START / element) return need > 2 * capacity ? need : 2 * capacity;
  for (unsigned shift = 0; shift <= 3; ++shift) {
    const size_t step = capacity >> shift;
    size_t target = capacity > max - step ? max : capacity + step;
    if (target < need) target = need;
    if (alloc_can_hold(target * element)) return target;
    if (target == need) return 0;
  }
  return 0;
}

bool alloc_try_append(std::string *text, const char *data, size_t length) {
  if (!alloc_grow_for(text, length)) return false;
  text->append(data, length);
  return true;
}

bool alloc_try_resize(std::string *text, size_t length) {
  if (!alloc_try_reserve(text, length)) return false;
  text->resize(length);
  return true;
}
