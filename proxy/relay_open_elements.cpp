// The translate=no elements a page's conversion has entered (see
// relay_open_elements.h).
#include "proxy/relay_open_elements.h"

#include "core/ascii_case.h"
#include "core/environment.h"
#include "platform/fallible_alloc.h"

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kFree = UINT32_MAX;      // a slot never used
constexpr uint32_t kLeft = UINT32_MAX - 1;  // a slot whose name has no element entered now
// A name hashes as a polynomial in the key, modulo a prime: two names of at
// most 64 characters share a hash for at most 64 keys, and the key is new in
// every tracker, so no page can be written whose names pack the table.
constexpr uint64_t kPrime = (uint64_t(1) << 31) - 1;
constexpr size_t kFirstSlots = 16;

}  // namespace

// Any key from 1 to the prime less one serves; one a page cannot foresee
// comes from the clock and where the tracker lies.
relay_open_elements::relay_open_elements()
    : key_((uint64_t(env_monotonic_ns()) ^ reinterpret_cast<uintptr_t>(this)) % (kPrime - 1) + 1) {}

uint32_t &relay_open_elements::slot(std::string_view name) {
  uint64_t hash = 0;
  for (char c : name) hash = (hash * key_ + uint8_t(ascii_fold(c)) + 1) % kPrime;
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != kFree && (slots_[i] == kLeft || !ascii_ci_equals(entered_[slots_[i]].name, name)))
    i = (i + 1) & mask;
  return slots_[i];
}

bool relay_open_elements::grow() {
  std::vector<uint32_t> old;
  const size_t size = slots_.empty() ? kFirstSlots : slots_.size() * 2;
  if (!alloc_try_reserve(&old, size)) return false;
  old.assign(size, kFree);
  old.swap(slots_);
  used_ = 0;
  for (uint32_t e : old)
    if (e != kFree && e != kLeft) {
      slot(entered_[e].name) = e;
      used_++;
    }
  return true;
}

bool relay_open_elements::enter(std::string_view name, size_t mark) {
  if ((used_ + 1) * 2 > slots_.size() && !grow()) return false;
  if (!alloc_grow_for(&entered_, 1)) return false;
  uint32_t &last = slot(name);
  const int64_t count = last == kFree ? 0 : entered_[last].count;
  if (last == kFree) used_++;
  // A free slot reads as no element below. The room was granted above:
  // resize only takes it.
  static_assert(kFree == kNone);
  entered_.resize(entered_.size() + 1);
  entered_.back() = {name, mark, count, count, last};
  last = uint32_t(entered_.size() - 1);
  return true;
}

void relay_open_elements::leave(uint32_t first) {
  while (entered_.size() > first) {
    const element &e = entered_.back();
    uint32_t &last = slot(e.name);
    last = e.below == kNone ? kLeft : e.below;
    if (e.below != kNone) entered_[e.below].count = e.count;
    entered_.pop_back();
  }
  // Nothing entered: the names counted so far matter no more.
  if (entered_.empty()) {
    slots_.clear();
    used_ = 0;
  }
}

bool relay_open_elements::count(bool closing, std::string_view name, size_t *mark) {
  if (entered_.empty()) return false;
  const uint32_t last = slot(name);
  if (last == kFree) return false;
  int64_t &count = entered_[last].count;
  if (!closing) {
    count++;
    return false;
  }
  count--;
  // The close balances every element of the name entered at one above the
  // count now; the first of them is the one the conversion was inside.
  uint32_t closed = kNone;
  for (uint32_t e = last; e != kNone && entered_[e].entered == count + 1; e = entered_[e].below) closed = e;
  if (closed == kNone) return false;
  *mark = entered_[closed].mark;
  leave(closed);
  return true;
}
