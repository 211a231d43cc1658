// Exact case-insensitive set of domain names (see domain_set.h).
#include "firewall/domain_set.h"

#include <cstring>

#include "platform/fallible_alloc.h"
#include "platform/seeded_hash.h"

namespace {

constexpr size_t kFirstCapacity = 16;
// Linear probing stays quick up to 7/8 full: the tags are scanned, not the
// names, and only a matching tag costs a comparison.
constexpr size_t kLoadNumerator = 7, kLoadDenominator = 8;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view without_leading_dots(std::string_view name) {
  size_t at = name.find_first_not_of('.');
  return at == std::string_view::npos ? std::string_view() : name.substr(at);
}

// The process's keyed hash of the lowered name: a list's author cannot
// pick names that share a run of slots.
uint32_t name_hash(std::string_view name) {
  seeded_hasher h;
  for (char c : name) h.add(static_cast<unsigned char>(lower(c)));
  return static_cast<uint32_t>(h.value());
}

uint8_t tag_of(uint32_t hash) { return static_cast<uint8_t>(1 + (hash >> 24) % 255); }

bool same_name(const char *stored, std::string_view name) {
  for (char c : name)
    if (*stored++ != lower(c)) return false;
  return *stored == '\0';
}

bool is_name(std::string_view name) {
  return !name.empty() && name.size() < TEXT_ARENA_BLOCK && !std::memchr(name.data(), 0, name.size());
}

}  // namespace

size_t domain_set::probe(std::string_view name, uint32_t hash) const {
  const size_t mask = tags_.size() - 1;
  const uint8_t tag = tag_of(hash);
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    if (tags_[slot] == 0) return slot;
    if (tags_[slot] == tag && same_name(names_.at(places_[slot]), name)) return slot;
  }
}

bool domain_set::rehash(size_t capacity, text_arena::place limit) {
  std::vector<uint32_t> places;
  std::vector<uint8_t> tags;
  if (!alloc_try_reserve(&places, capacity) || !alloc_try_reserve(&tags, capacity)) return false;
  places.resize(capacity);
  tags.resize(capacity);
  places.swap(places_);
  tags.swap(tags_);
  for (size_t i = 0; i < tags.size(); ++i) {
    if (tags[i] == 0 || places[i] >= limit) continue;
    const char *stored = names_.at(places[i]);
    size_t slot = probe(stored, name_hash(stored));
    places_[slot] = places[i];
    tags_[slot] = tags[i];
  }
  return true;
}

int domain_set::add(std::string_view raw) {
  std::string_view name = without_leading_dots(raw);
  if (!is_name(name)) return 0;
  if ((names_.size() + 1) * kLoadDenominator > tags_.size() * kLoadNumerator &&
      !rehash(tags_.empty() ? kFirstCapacity : tags_.size() * 2, text_arena::REFUSED))
    return -1;
  const uint32_t hash = name_hash(name);
  const size_t slot = probe(name, hash);
  if (tags_[slot] != 0) return 0;
  const text_arena::place where = names_.add(name);
  if (where == text_arena::REFUSED) return -1;
  char *stored = names_.at(where);
  for (size_t i = 0; i < name.size(); ++i) stored[i] = lower(stored[i]);
  places_[slot] = where;
  tags_[slot] = tag_of(hash);
  return 1;
}

int domain_set::contains(std::string_view raw) const {
  std::string_view name = without_leading_dots(raw);
  if (!is_name(name) || tags_.empty()) return 0;
  return tags_[probe(name, name_hash(name))] != 0 ? 1 : 0;
}

bool domain_set::forget_from(text_arena::place mark) {
  const bool rebuilt = tags_.empty() || rehash(tags_.size(), mark);
  if (!rebuilt) {
    places_.clear();
    tags_.clear();
    names_.clear();
    return false;
  }
  names_.drop_from(mark);
  return true;
}
