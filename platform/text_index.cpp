// Positions of texts by content (see text_index.h).
#include "platform/text_index.h"

#include <algorithm>

#include "platform/fallible_alloc.h"
#include "platform/seeded_hash.h"
#include "platform/work_count.h"

namespace {

// Lists of up to this many texts are looked through: a table would cost
// more than it saves.
constexpr uint32_t kScanMax = 8;
constexpr size_t kFirstSlots = 16;

uint64_t exact_hash(std::string_view text) { return seeded_hash(text); }
bool exact_equal(std::string_view a, std::string_view b) { return a == b; }

uint32_t slot_tag(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
uint32_t slot_position(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
uint64_t make_slot(uint32_t tag, uint32_t position) { return uint64_t{tag} << 32 | (uint64_t{position} + 1); }

}  // namespace

const text_index_rule TEXT_INDEX_EXACT = {exact_hash, exact_equal};

void text_index::clear() {
  std::vector<uint64_t>().swap(slots_);
  used_ = 0;
}

size_t text_index::probe(std::string_view text, uint32_t tag, text_at_fn text_at) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = home(tag);; slot = (slot + 1) & mask) {
    work_count(work_reader::text_lookup);
    const uint64_t held = slots_[slot];
    if (held == 0 || (slot_tag(held) == tag && rule_->equal(text_at(slot_position(held)), text))) return slot;
  }
}

size_t text_index::free_slot(uint32_t tag) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = home(tag);
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  return slot;
}

// The held positions are told apart already: each moves to the first free
// slot from its home, by its tag alone.
bool text_index::grow(size_t slots) {
  std::vector<uint64_t> fresh;
  if (!alloc_try_reserve(&fresh, slots)) return false;
  fresh.assign(slots, 0);
  fresh.swap(slots_);
  for (uint64_t held : fresh)
    if (held != 0) slots_[free_slot(slot_tag(held))] = held;
  return true;
}

void text_index::place(uint32_t position, text_at_fn text_at) {
  const std::string_view text = text_at(position);
  const uint32_t t = tag(text);
  uint64_t &slot = slots_[probe(text, t, text_at)];
  if (slot != 0) return;
  slot = make_slot(t, position);
  ++used_;
}

// A table that must grow for the position keeps what it had when the
// memory is refused.
bool text_index::add(uint32_t position, text_at_fn text_at) {
  if (!ready()) return true;
  if (2 * (used_ + 1) > slots_.size() && !grow(2 * slots_.size())) return false;
  place(position, text_at);
  return true;
}

namespace {
size_t slots_for(uint32_t count) {
  size_t slots = kFirstSlots;
  while (slots < 2 * static_cast<size_t>(count)) slots *= 2;
  return slots;
}
}  // namespace

bool text_index::refresh(uint32_t count, text_at_fn text_at) {
  if (ready() || count <= kScanMax) return true;
  if (!grow(slots_for(count))) return false;
  for (uint32_t position = 0; position < count; ++position) place(position, text_at);
  return true;
}

bool text_index::reset(uint32_t count) {
  const size_t slots = slots_for(count);
  used_ = 0;
  if (slots_.size() >= slots) {
    std::fill(slots_.begin(), slots_.end(), 0);
    return true;
  }
  clear();
  return grow(slots);
}

bool text_index::grew(uint32_t count, text_at_fn text_at) {
  return ready() ? add(count - 1, text_at) : refresh(count, text_at);
}

uint32_t text_index::find(std::string_view text, uint32_t count, text_at_fn text_at) const {
  if (!ready()) {
    for (uint32_t position = 0; position < count; ++position)
      if (rule_->equal(text_at(position), text)) {
        work_count(work_reader::text_lookup, position + 1);
        return position;
      }
    work_count(work_reader::text_lookup, count);
    return NOT_FOUND;
  }
  const uint64_t held = slots_[probe(text, tag(text), text_at)];
  return held == 0 ? NOT_FOUND : slot_position(held);
}

// Linear probing's deletion: each later entry of the run moves back into
// the hole unless its home lies between the hole and where it stands.
void text_index::remove(uint32_t position, text_at_fn text_at) {
  if (!ready()) return;
  const size_t mask = slots_.size() - 1;
  const uint32_t t = tag(text_at(position));
  size_t hole = home(t);
  while (slots_[hole] != 0 && slots_[hole] != make_slot(t, position)) hole = (hole + 1) & mask;
  if (slots_[hole] == 0) return;
  for (size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const size_t at = home(slot_tag(slots_[next]));
    const bool stays = hole <= next ? (hole < at && at <= next) : (hole < at || at <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = 0;
  --used_;
}
