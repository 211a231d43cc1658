// Texts held once each (see unique_texts.h).
#include "platform/unique_texts.h"

#include "platform/fallible_alloc.h"

uint32_t unique_texts::find(std::string_view text) const {
  return index_.find(text, static_cast<uint32_t>(texts_.size()), [this](uint32_t position) { return at(position); });
}

uint32_t unique_texts::add(std::string_view text) {
  const uint32_t held = find(text);
  if (held != NOT_FOUND) return held;
  std::string copy;
  if (!alloc_grow_for(&texts_, 1) || !alloc_try_reserve(&copy, text.size())) return NOT_FOUND;
  copy.assign(text);
  texts_.push_back(std::move(copy));
  const auto count = static_cast<uint32_t>(texts_.size());
  if (index_.grew(count, [this](uint32_t position) { return at(position); })) return count - 1;
  texts_.pop_back();
  return NOT_FOUND;
}
