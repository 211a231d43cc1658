// Growing a buffer whose size outside input sets (a download, a file, a
// subscription, a list, a section's options), with the system's refusal as a
// result: one request fails, the process lives. The program is built without
// exceptions, so a refused operator new cannot be caught; these ask the
// allocator first through malloc, which answers a refusal with a null
// pointer, and grow the container only once the allocator has said yes.
//
// Between the question and the growth another thread may take the memory;
// the growth then meets the process's new-handler (core/out_of_memory.h),
// which ends the run in order. Small allocations of a fixed size go that way
// too: only the input-sized ones are results.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The first capacity of a buffer grown by alloc_grow_*: what most answers
// and small files need, and no more before a byte has arrived.
constexpr size_t ALLOC_GROW_START = 4096;

// True when `bytes` can be held now: the allocator handed out and took back
// a block of that size. Tests refuse every block above a threshold through
// alloc_refuse_above, in-process, under every build. A debug build started
// with $KX_TEST_HEAP_LIMIT_MB also refuses a block that would take the heap
// in use past that many MiB: the whole memory a small router leaves a child
// the test runs, where a per-block limit only ever sees one block.
bool alloc_can_hold(size_t bytes);

// Capacity for `capacity` characters: true when the string already had it
// or grew to it, false (unchanged) when the memory was refused.
bool alloc_try_reserve(std::string *text, size_t capacity);

// Room for `extra` more characters, growing the capacity by doubling from
// ALLOC_GROW_START: the growth of a body read in pieces of unknown total.
bool alloc_grow_for(std::string *text, size_t extra);

// Appends, growing as alloc_grow_for; false (unchanged) when refused.
bool alloc_try_append(std::string *text, const char *data, size_t length);

// Exactly `length` characters, new ones zero: the buffer a reader of a known
// size fills in place. False (unchanged) when the memory was refused.
bool alloc_try_resize(std::string *text, size_t length);

// The capacity alloc_grow_for gives a vector holding `capacity` elements of
// `element` bytes (at most `max`) that needs `need`, its block already
// granted by the allocator when large; 0 when every step was refused.
size_t alloc_vector_capacity(size_t capacity, size_t need, size_t element, size_t max);

template <class T>
bool alloc_try_reserve(std::vector<T> *items, size_t count) {
  if (count <= items->capacity()) return true;
  if (count > items->max_size() || !alloc_can_hold(count * sizeof(T))) return false;
  items->reserve(count);
  return true;
}

// Room for `extra` more elements. A block of up to ALLOC_GROW_START bytes
// grows as the vector's own growth would (most lists stay that small);
// beyond, the capacity doubles, or, when the allocator refuses the double,
// grows by a half, a quarter or an eighth of itself, never by less: growing
// to the exact need would copy the whole buffer again for every element
// added, and a buffer without an eighth to spare leaves nothing for the work
// that follows.
template <class T>
bool alloc_grow_for(std::vector<T> *items, size_t extra) {
  const size_t need = items->size() + extra;
  if (need < items->size()) return false;
  if (need <= items->capacity()) return true;
  const size_t capacity = alloc_vector_capacity(items->capacity(), need, sizeof(T), items->max_size());
  if (capacity == 0) return false;
  items->reserve(capacity);
  return true;
}

// Tests: every alloc_can_hold of more than `bytes` answers false, as a
// router without that memory would (0 lifts the limit). Process-wide.
void alloc_refuse_above(size_t bytes);
