// Where the texts a caller keeps in a list of its own are, by content. A
// list of a few texts is looked through in order; a longer one gets an
// open-addressing table (at most half of the slots used) whose home slots
// come from the process's keyed hash, so a lookup costs a few comparisons
// whatever texts were added. A slot is 8 bytes: the position and 32 bits of
// its text's hash. A lookup reads a caller's text only when those bits
// match, and the table grows and lets a position go without reading any.
// The index holds no texts: it reads the caller's through `text_at`, which
// must give the text of every position below the count it is told. The
// first of equal texts is the one found, and the only one held: a caller
// whose texts repeat, and whose first one may give its text up, keeps them
// in text_holders.
//
// A list past a few texts needs the table: when its memory is refused the
// growth says so (grew, refresh and add return false) and the caller fails
// what it was doing, rather than going on at a look through the list per
// text. A lookup without a table (after clear, or a refusal) still answers
// by looking through the list.
//
// Texts are equal byte for byte unless the index is given a rule of the
// caller's (names that ignore letter case): a hash and an equality that
// agree, texts equal by it hashing alike. A rule's hash must be keyed as the
// process's keyed hash is, or an input could pack the table.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/function_ref.h"

struct text_index_rule {
  uint64_t (*hash)(std::string_view text);
  bool (*equal)(std::string_view a, std::string_view b);
};
// Byte for byte, under the keyed hash.
extern const text_index_rule TEXT_INDEX_EXACT;

class text_index {
 public:
  using text_at_fn = function_ref<std::string_view(uint32_t position)>;
  static constexpr uint32_t NOT_FOUND = UINT32_MAX;

  text_index() = default;
  // The rule must outlive the index (a constant of the caller's).
  explicit text_index(const text_index_rule &rule) : rule_(&rule) {}

  // The position below `count` of a text equal to `text`, or NOT_FOUND.
  // Never allocates.
  uint32_t find(std::string_view text, uint32_t count, text_at_fn text_at) const;
  // The list now holds `count` texts, the last one new. False when the
  // list needs a table and its memory was refused: the index then knows
  // the first count - 1 as before, and the caller takes the new text back
  // out.
  [[nodiscard]] bool grew(uint32_t count, text_at_fn text_at);
  // The table for a list of `count` texts, when it needs one and has none
  // (after clear). False when it needs one and the memory was refused: a
  // lookup then looks through the list, and the next growth fails.
  bool refresh(uint32_t count, text_at_fn text_at);
  // Forgets the position (its text unchanged since it was told), keeping
  // the others: the caller is about to rename it, and adds it back after.
  void remove(uint32_t position, text_at_fn text_at);
  // A ready table takes the position (an equal text held keeps the
  // earlier one); without a table nothing happens. False when the table
  // had to grow and its memory was refused: it holds what it held before,
  // without the position.
  [[nodiscard]] bool add(uint32_t position, text_at_fn text_at);
  // An empty table with room for `count` texts, whatever their number (the
  // memory of the last table kept where it is enough), for a caller that
  // adds its positions itself. False (no table) when it is refused.
  [[nodiscard]] bool reset(uint32_t count);
  // The caller's positions changed (texts removed or moved): the table is
  // dropped until the next refresh.
  void clear();
  bool ready() const { return !slots_.empty(); }

 private:
  // The hash's bits a slot keeps; they also choose the home slot.
  uint32_t tag(std::string_view text) const { return static_cast<uint32_t>(rule_->hash(text)); }
  size_t home(uint32_t tag) const { return tag & (slots_.size() - 1); }
  // The slot holding a position whose text equals `text`, or the free slot
  // where it belongs.
  size_t probe(std::string_view text, uint32_t tag, text_at_fn text_at) const;
  // The first free slot from the tag's home.
  size_t free_slot(uint32_t tag) const;
  bool grow(size_t slots);
  // Takes the position into a table with room for it.
  void place(uint32_t position, text_at_fn text_at);

  const text_index_rule *rule_ = &TEXT_INDEX_EXACT;
  std::vector<uint64_t> slots_;  // 0 free, else tag << 32 | position + 1
  size_t used_ = 0;
};
