// Positions of texts by content (see text_index.h).
#include "platform/text_index.h"

#include "platform/fallible_alloc.h"
#include "platform/seeded_hash.h"

namespace {

// Lists of up to this many texts are looked through: a table would cost
// more than it saves.
constexpr uint32_t kScanMax = 8;
constexpr size_t kFirstSlots = 16;

uint64_t exact_hash(std::string_view text) { return seeded_hash(text); }
bool exact_equal(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

const text_index_rule TEXT_INDEX_EXACT = {exact_hash, exact_equal};

void text_index::clear() {
  std::vector<uint32_t>().swap(slots_);
  used_ = 0;
}

size_t text_index::home(std::string_view text) const { return rule_->hash(text) & (slots_.size() - 1); }

size_t text_index::probe(std::string_view text, text_at_fn text_at) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = home(text);; slot = (slot + 1) & mask)
    if (slots_[slot] == 0 || rule_->equal(text_at(slots_[slot] - 1), text)) return slot;
}

bool text_index::grow(size_t slots, text_at_fn text_at) {
  std::vector<uint32_t> fresh;
  if (!alloc_try_reserve(&fresh, slots)) {
    clear();
    return false;
  }
  fresh.assign(slots, 0);
  fresh.swap(slots_);
  for (uint32_t held : fresh)
    if (held != 0) slots_[probe(text_at(held - 1), text_at)] = held;
  return true;
}

void text_index::add(uint32_t position, text_at_fn text_at) {
  if (!ready() || (2 * (used_ + 1) > slots_.size() && !grow(2 * slots_.size(), text_at))) return;
  uint32_t &slot = slots_[probe(text_at(position), text_at)];
  if (slot != 0) return;
  slot = position + 1;
  ++used_;
}

void text_index::refresh(uint32_t count, text_at_fn text_at) {
  if (ready() || count <= kScanMax) return;
  size_t slots = kFirstSlots;
  while (slots < 2 * static_cast<size_t>(count)) slots *= 2;
  if (!grow(slots, text_at)) return;
  for (uint32_t position = 0; position < count && ready(); ++position) add(position, text_at);
}

void text_index::grew(uint32_t count, text_at_fn text_at) {
  if (ready())
    add(count - 1, text_at);
  else
    refresh(count, text_at);
}

uint32_t text_index::find(std::string_view text, uint32_t count, text_at_fn text_at) const {
  if (!ready()) {
    for (uint32_t position = 0; position < count; ++position)
      if (rule_->equal(text_at(position), text)) return position;
    return NOT_FOUND;
  }
  const uint32_t held = slots_[probe(text, text_at)];
  return held == 0 ? NOT_FOUND : held - 1;
}

// Linear probing's deletion: each later entry of the run moves back into
// the hole unless its home lies between the hole and where it stands.
void text_index::remove(uint32_t position, text_at_fn text_at) {
  if (!ready()) return;
  const size_t mask = slots_.size() - 1;
  size_t hole = home(text_at(position));
  while (slots_[hole] != 0 && slots_[hole] != position + 1) hole = (hole + 1) & mask;
  if (slots_[hole] == 0) return;
  for (size_t next = (hole + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
    const size_t at = home(text_at(slots_[next] - 1));
    const bool stays = hole <= next ? (hole < at && at <= next) : (hole < at || at <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = 0;
  --used_;
}
