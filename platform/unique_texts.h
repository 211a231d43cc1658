// Texts held once each, in the order first added, found by content through
// a text_index: adding or looking up n texts costs about n lookups whatever
// the texts are, where a look through the held texts per text costs
// n * n / 2. The memory for a text, its place and the index is asked for
// before it is taken, so a refusal is a result: the set stays as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text_index.h"

class unique_texts {
 public:
  static constexpr uint32_t NOT_FOUND = text_index::NOT_FOUND;

  // The text's position, at the end when it was not held yet; NOT_FOUND
  // when the memory for it was refused.
  uint32_t add(std::string_view text);
  // The text's position, or NOT_FOUND.
  uint32_t find(std::string_view text) const;
  bool contains(std::string_view text) const { return find(text) != NOT_FOUND; }
  size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  const std::string &operator[](uint32_t position) const { return texts_[position]; }
  const std::vector<std::string> &texts() const { return texts_; }

 private:
  std::string_view at(uint32_t position) const { return texts_[position]; }

  std::vector<std::string> texts_;
  text_index index_;
};
