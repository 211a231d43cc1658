// An order of positions by rank (see rank_tree.h).
#include "platform/rank_tree.h"

#include <algorithm>

#include "platform/fallible_alloc.h"
#include "platform/seeded_hash.h"

void rank_tree::clear() {
  std::vector<uint32_t>().swap(nodes_);
  root_ = NONE;
  ready_ = false;
}

void rank_tree::pull(uint32_t n) {
  const uint32_t left = at(n, LEFT), right = at(n, RIGHT);
  at(n, SIZE) = 1 + size_of(left) + size_of(right);
  if (left != NONE) at(left, PARENT) = n;
  if (right != NONE) at(right, PARENT) = n;
}

uint32_t rank_tree::merge(uint32_t a, uint32_t b) {
  if (a == NONE) return b;
  if (b == NONE) return a;
  if (at(a, PRIORITY) > at(b, PRIORITY)) {
    at(a, RIGHT) = merge(at(a, RIGHT), b);
    pull(a);
    return a;
  }
  at(b, LEFT) = merge(a, at(b, LEFT));
  pull(b);
  return b;
}

// The first k positions of t go to `left`, the rest to `right`.
void rank_tree::split(uint32_t t, uint32_t k, uint32_t &left, uint32_t &right) {
  if (t == NONE) {
    left = right = NONE;
    return;
  }
  const uint32_t before = size_of(at(t, LEFT));
  if (before < k) {
    split(at(t, RIGHT), k - before - 1, at(t, RIGHT), right);
    left = t;
  } else {
    split(at(t, LEFT), k, left, at(t, LEFT));
    right = t;
  }
  pull(t);
}

void rank_tree::detach(uint32_t n) {
  at(n, LEFT) = at(n, RIGHT) = at(n, PARENT) = NONE;
  at(n, SIZE) = 1;
}

bool rank_tree::build(uint32_t count) {
  clear();
  if (!alloc_try_reserve(&nodes_, size_t{count} * FIELDS)) return false;
  ready_ = true;
  for (uint32_t i = 0; i < count; ++i) (void)append();  // within the room reserved
  return true;
}

bool rank_tree::append() {
  if (nodes_.size() + FIELDS > nodes_.capacity() && !alloc_try_reserve(&nodes_, 2 * nodes_.size() + FIELDS))
    return false;
  const uint32_t n = count();
  for (uint32_t f = 0; f < FIELDS; ++f) nodes_.push_back(0);
  detach(n);
  // Priorities the input cannot know: the treap's shape is its own.
  at(n, PRIORITY) = static_cast<uint32_t>(seeded_hash(uint64_t{n}));
  root_ = merge(root_, n);
  at(root_, PARENT) = NONE;
  return true;
}

void rank_tree::erase(uint32_t position) {
  const uint32_t parent = at(position, PARENT);
  const uint32_t joined = merge(at(position, LEFT), at(position, RIGHT));
  if (joined != NONE) at(joined, PARENT) = parent;
  if (parent == NONE)
    root_ = joined;
  else
    at(parent, at(parent, LEFT) == position ? LEFT : RIGHT) = joined;
  for (uint32_t up = parent; up != NONE; up = at(up, PARENT)) --at(up, SIZE);
  detach(position);
}

void rank_tree::pop() {
  erase(count() - 1);
  nodes_.erase(nodes_.end() - FIELDS, nodes_.end());
}

void rank_tree::insert(uint32_t position, uint32_t rank) {
  uint32_t left, right;
  split(root_, rank, left, right);
  root_ = merge(merge(left, position), right);
  at(root_, PARENT) = NONE;
}

uint32_t rank_tree::at(uint32_t rank) const {
  uint32_t n = root_;
  while (n != NONE) {
    const uint32_t before = size_of(at(n, LEFT));
    if (rank == before) return n;
    if (rank < before) {
      n = at(n, LEFT);
    } else {
      rank -= before + 1;
      n = at(n, RIGHT);
    }
  }
  return NONE;
}

uint32_t rank_tree::rank(uint32_t position) const {
  uint32_t r = size_of(at(position, LEFT));
  for (uint32_t n = position, up = at(n, PARENT); up != NONE; n = up, up = at(up, PARENT))
    if (at(up, RIGHT) == n) r += size_of(at(up, LEFT)) + 1;
  return r;
}

void rank_tree::walk(function_ref<void(uint32_t position)> take) const {
  uint32_t n = root_;
  if (n == NONE) return;
  while (at(n, LEFT) != NONE) n = at(n, LEFT);
  while (n != NONE) {
    take(n);
    if (at(n, RIGHT) != NONE) {
      n = at(n, RIGHT);
      while (at(n, LEFT) != NONE) n = at(n, LEFT);
      continue;
    }
    uint32_t up = at(n, PARENT);
    while (up != NONE && at(up, RIGHT) == n) {
      n = up;
      up = at(n, PARENT);
    }
    n = up;
  }
}
