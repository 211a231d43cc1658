// Holders of texts, the first in the caller's order found first (see
// text_holders.h).
#include "platform/text_holders.h"

#include <algorithm>

#include "platform/fallible_alloc.h"
#include "platform/work_count.h"

uint32_t text_holders::first(std::string_view text, uint32_t count, text_at_fn text_at) const {
  if (!ready()) work_count(work_reader::uci_delta, count);
  return first_.find(text, count, text_at);
}

bool text_holders::reset(uint32_t count) {
  std::vector<uint32_t>().swap(links_);
  return first_.reset(count);
}

void text_holders::clear() {
  std::vector<uint32_t>().swap(links_);
  first_.clear();
}

// Two heaps made one: the later root becomes the first child of the other.
uint32_t text_holders::meld(uint32_t a, uint32_t b, before_fn before) {
  if (before(b, a)) std::swap(a, b);
  const uint32_t child = link(a, CHILD);
  link(b, PREV) = a;
  link(b, NEXT) = child;
  if (child != NOT_FOUND) link(child, PREV) = b;
  link(a, CHILD) = b;
  link(a, NEXT) = link(a, PREV) = NOT_FOUND;
  return a;
}

// The children of `parent` made one heap (the two passes of a pairing
// heap: pairs melded from the first, then the pairs from the last).
uint32_t text_holders::meld_children(uint32_t parent, before_fn before) {
  uint32_t pairs = NOT_FOUND;  // melded pairs, linked through NEXT, last first
  for (uint32_t c = link(parent, CHILD); c != NOT_FOUND;) {
    work_count(work_reader::uci_delta);
    const uint32_t d = link(c, NEXT);
    const uint32_t after = d == NOT_FOUND ? NOT_FOUND : link(d, NEXT);
    const uint32_t pair = d == NOT_FOUND ? c : meld(c, d, before);
    link(pair, NEXT) = pairs;
    pairs = pair;
    c = after;
  }
  link(parent, CHILD) = NOT_FOUND;
  uint32_t root = pairs;
  if (root == NOT_FOUND) return root;
  for (uint32_t p = link(root, NEXT); p != NOT_FOUND;) {
    const uint32_t rest = link(p, NEXT);
    root = meld(root, p, before);
    p = rest;
  }
  link(root, NEXT) = link(root, PREV) = NOT_FOUND;
  return root;
}

bool text_holders::join(uint32_t position, text_at_fn text_at, before_fn before) {
  if (!ready()) return true;
  const uint32_t first = first_.find(text_at(position), 0, text_at);
  if (first == NOT_FOUND) return first_.add(position, text_at);
  work_count(work_reader::uci_delta);
  // Links for both, and for every position below them.
  const size_t need = (std::max(first, position) + size_t{1}) * FIELDS;
  if (need > links_.capacity() && !alloc_try_reserve(&links_, std::max(need, 2 * links_.size()))) return false;
  while (links_.size() < need) links_.push_back(NOT_FOUND);
  const uint32_t root = meld(first, position, before);
  if (root == first) return true;
  first_.remove(first, text_at);
  // The slot `first` had is free again: no growth.
  (void)first_.add(root, text_at);
  return true;
}

void text_holders::leave(uint32_t position, text_at_fn text_at, before_fn before) {
  if (!ready()) return;
  const uint32_t first = first_.find(text_at(position), 0, text_at);
  if (!linked(position)) {
    if (first == position) first_.remove(position, text_at);
    return;
  }
  work_count(work_reader::uci_delta);
  const uint32_t below = meld_children(position, before);
  const uint32_t prev = link(position, PREV), next = link(position, NEXT);
  if (first == position) {
    first_.remove(position, text_at);
    if (below != NOT_FOUND) (void)first_.add(below, text_at);
  } else if (prev != NOT_FOUND) {
    // Cut out of its parent's children; what was below it goes back under
    // the first, which comes before all of it.
    link(prev, link(prev, CHILD) == position ? CHILD : NEXT) = next;
    if (next != NOT_FOUND) link(next, PREV) = prev;
    if (below != NOT_FOUND) (void)meld(first, below, before);
  }
  link(position, NEXT) = link(position, PREV) = NOT_FOUND;
}
