// Which positions of a caller's list hold each text, where several
// positions may hold the same one: the first of them in an order the
// caller keeps (not necessarily the positions' own) is found in a few
// comparisons, and when it gives the text up the next one takes its place.
// A text_index keeps the first holder of each text; the holders of a text
// held more than once form a pairing heap in the caller's order under it,
// linked through a table by position made when a text is first held twice.
// Each change costs O(1), or O(log n) amortised when a first holder or one
// with holders under it leaves. Like text_index it holds no texts: it reads
// the caller's through `text_at`, and compares two positions through
// `before`, which must keep its answer for two positions while neither
// leaves.
//
// Without a table (a list of a few texts, or after clear or a refusal) a
// lookup looks through the list in the positions' order and joins and
// leaves change nothing: the caller builds the table with reset and a join
// per position.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/function_ref.h"
#include "platform/text_index.h"

class text_holders {
 public:
  using text_at_fn = text_index::text_at_fn;
  using before_fn = function_ref<bool(uint32_t a, uint32_t b)>;
  static constexpr uint32_t NOT_FOUND = text_index::NOT_FOUND;
  // Lists of up to this many texts need no table.
  static constexpr uint32_t SCAN_MAX = 8;

  bool ready() const { return first_.ready(); }
  // The first holder of `text` among positions below `count`, or NOT_FOUND;
  // without a table, the first position that holds it (the caller's order
  // must then be the positions' own). Steps that depend on the input (a
  // look through the list, the holders met when one leaves) are counted as
  // staged UCI changes, the store being the one that keeps holders.
  uint32_t first(std::string_view text, uint32_t count, text_at_fn text_at) const;
  // An empty table with room for `count` holders, its memory kept from the
  // last one where it is enough; false (no table) when it is refused.
  [[nodiscard]] bool reset(uint32_t count);
  // No table: lookups look through the list.
  void clear();
  // The position holds its text now. False (nothing changed) when memory
  // for it is refused.
  [[nodiscard]] bool join(uint32_t position, text_at_fn text_at, before_fn before);
  // The position, which holds the text text_at still gives, gives it up.
  void leave(uint32_t position, text_at_fn text_at, before_fn before);

 private:
  // A holder's place in the heap of its text, three words a position: its
  // first child, its next sibling, and the one before it (its previous
  // sibling, or its parent when it is a first child).
  enum field : uint32_t { CHILD, NEXT, PREV, FIELDS };
  uint32_t &link(uint32_t position, field f) { return links_[position * FIELDS + f]; }
  bool linked(uint32_t position) const { return position < links_.size() / FIELDS; }
  uint32_t meld(uint32_t a, uint32_t b, before_fn before);
  uint32_t meld_children(uint32_t parent, before_fn before);

  text_index first_;
  std::vector<uint32_t> links_;
};
