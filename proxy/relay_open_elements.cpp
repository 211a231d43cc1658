// The translate=no elements a page's conversion has entered (see
// relay_open_elements.h).
#include "proxy/relay_open_elements.h"

#include "core/ascii_case.h"
#include "platform/fallible_alloc.h"
#include "platform/seeded_hash.h"
#include "platform/work_count.h"

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Tag names ignore letter case: the keyed hash of the name in lower case.
uint64_t folded_hash(std::string_view name) {
  seeded_hasher hash;
  for (char c : name) hash.add(static_cast<unsigned char>(ascii_fold(c)));
  return hash.value();
}

const text_index_rule kTagNames = {folded_hash, ascii_ci_equals};

}  // namespace

// The names the index reads: one reader for every call. Each name it reads
// is a comparison, counted.
struct relay_open_elements::name_at {
  const std::vector<element> &entered;
  std::string_view operator()(uint32_t at) const {
    work_count(work_reader::relay_page, entered[at].name.size() + 1);
    return entered[at].name;
  }
};

relay_open_elements::relay_open_elements() : first_by_name_(kTagNames) {}

// The elements of a name that stay entered all came after its first one:
// the first of equal names in the list is that one.
uint32_t relay_open_elements::first_of(std::string_view name) const {
  return first_by_name_.find(name, uint32_t(entered_.size()), name_at{entered_});
}

bool relay_open_elements::enter(std::string_view name, size_t mark) {
  if (!alloc_grow_for(&entered_, 1)) return false;
  const uint32_t at = uint32_t(entered_.size());
  const uint32_t first = first_of(name);
  const bool new_name = first == text_index::NOT_FOUND;
  entered_.push_back(new_name ? element{name, mark, 0, kNone, at, 0}
                              : element{name, mark, entered_[first].count, entered_[first].last, kNone, 0});
  if (!first_by_name_.grew(at + 1, name_at{entered_})) {
    entered_.pop_back();
    return false;
  }
  if (!new_name) entered_[first].last = at;
  return true;
}

void relay_open_elements::leave(uint32_t from) {
  while (entered_.size() > from) {
    const element &e = entered_.back();
    if (e.below == kNone)
      first_by_name_.remove(uint32_t(entered_.size() - 1), name_at{entered_});
    else
      entered_[first_of(e.name)].last = e.below;
    entered_.pop_back();
  }
}

bool relay_open_elements::count(bool closing, std::string_view name, size_t *mark) {
  if (entered_.empty()) return false;
  const uint32_t first = first_of(name);
  if (first == text_index::NOT_FOUND) return false;
  int64_t &count = entered_[first].count;
  if (!closing) {
    count++;
    return false;
  }
  count--;
  // The close balances every element of the name entered at one above the
  // count now; the first of them is the one the conversion was inside.
  uint32_t closed = kNone;
  for (uint32_t e = entered_[first].last; e != kNone && entered_[e].entered == count + 1; e = entered_[e].below) {
    work_count(work_reader::relay_page);
    closed = e;
  }
  if (closed == kNone) return false;
  *mark = entered_[closed].mark;
  leave(closed);
  return true;
}
