// Many short texts (the names and ranges of a list) kept end to end, each
// followed by a NUL, in blocks of at most TEXT_ARENA_BLOCK bytes: a list of
// any length costs about its characters, and growing it copies at most one
// block, so its peak stays near its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

constexpr size_t TEXT_ARENA_BLOCK = 65536;

// A text followed by a NUL: usable as a string view and as a C string.
struct text_ref : std::string_view {
  text_ref() = default;
  explicit text_ref(const char *text) : std::string_view(text) {}
  const char *c_str() const { return data(); }
};

class text_arena {
 public:
  // Where a text lies: its block and its offset in the block.
  using place = uint32_t;
  static constexpr place REFUSED = UINT32_MAX;

  // The place of the text now held, or REFUSED when the memory was refused,
  // or the text holds a NUL or is longer than a block. A place's text stays
  // where it is; a pointer into the last block is valid until the next add.
  place add(std::string_view text);
  const char *at(place where) const { return blocks_[where >> 16].data() + (where & 0xFFFF); }
  // The text may be changed in place, its length kept.
  char *at(place where) { return blocks_[where >> 16].data() + (where & 0xFFFF); }
  // The place the next text will get: texts added after it can be dropped.
  place mark() const;
  // Drops every text added since `mark`.
  void drop_from(place mark);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = text_ref;
    using difference_type = std::ptrdiff_t;
    using pointer = const text_ref *;
    using reference = text_ref;
    iterator(const std::vector<std::string> *blocks, size_t block, size_t offset)
        : blocks_(blocks), block_(block), offset_(offset) {}
    text_ref operator*() const { return text_ref((*blocks_)[block_].data() + offset_); }
    iterator &operator++();
    bool operator==(const iterator &o) const { return block_ == o.block_ && offset_ == o.offset_; }
    bool operator!=(const iterator &o) const { return !(*this == o); }

   private:
    const std::vector<std::string> *blocks_;
    size_t block_;
    size_t offset_;
  };
  iterator begin() const { return iterator(&blocks_, 0, 0); }
  iterator end() const { return iterator(&blocks_, blocks_.size(), 0); }

 private:
  std::vector<std::string> blocks_;  // none empty
  size_t count_ = 0;
};
