// An order of a caller's positions (0, 1, 2, ... of a list it keeps) in
// which one position leaves, joins again at any rank, or is found by rank,
// each in time logarithmic in the positions held: a treap whose shape comes
// from priorities the process's keyed hash gives each position, so no
// sequence of moves an input chooses can make it deep.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/function_ref.h"

class rank_tree {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  // Positions 0 .. count-1 in that order. False (and empty) when the
  // memory is refused.
  [[nodiscard]] bool build(uint32_t count);
  // The next position (one past the last the tree was told of) at the end.
  // False (unchanged) when the memory is refused.
  [[nodiscard]] bool append();
  // The held position leaves the order.
  void erase(uint32_t position);
  // The position appended last leaves and is forgotten.
  void pop();
  // A position that left joins again at `rank` (the end when past it).
  void insert(uint32_t position, uint32_t rank);
  // The position at `rank`, or NONE.
  uint32_t at(uint32_t rank) const;
  // The rank of a held position.
  uint32_t rank(uint32_t position) const;
  uint32_t size() const { return size_of(root_); }
  bool ready() const { return ready_; }
  // Forgets every position and lets the memory go.
  void clear();
  // Each held position in order.
  void walk(function_ref<void(uint32_t position)> take) const;

 private:
  // A node's fields, five words a position in one array.
  enum field : uint32_t { LEFT, RIGHT, PARENT, SIZE, PRIORITY, FIELDS };
  uint32_t &at(uint32_t n, field f) { return nodes_[n * FIELDS + f]; }
  uint32_t at(uint32_t n, field f) const { return nodes_[n * FIELDS + f]; }
  uint32_t count() const { return static_cast<uint32_t>(nodes_.size() / FIELDS); }
  uint32_t size_of(uint32_t n) const { return n == NONE ? 0 : at(n, SIZE); }
  void pull(uint32_t n);
  uint32_t merge(uint32_t a, uint32_t b);
  void split(uint32_t t, uint32_t k, uint32_t &left, uint32_t &right);
  void detach(uint32_t n);

  std::vector<uint32_t> nodes_;
  uint32_t root_ = NONE;
  bool ready_ = false;
};
