// Texts kept end to end in blocks (see text_arena.h).
#include "core/text_arena.h"

#include <cstring>

#include "platform/fallible_alloc.h"

namespace {
// A place holds the block in its high 16 bits: the last block index keeps
// REFUSED (block 0xFFFF, offset 0xFFFF) apart from every real place.
constexpr size_t kMaxBlocks = 0xFFFF;
}  // namespace

text_arena::place text_arena::add(std::string_view text) {
  const size_t need = text.size() + 1;
  if (need > TEXT_ARENA_BLOCK || std::memchr(text.data(), 0, text.size())) return REFUSED;
  if (blocks_.empty() || blocks_.back().size() + need > TEXT_ARENA_BLOCK) {
    if (blocks_.size() >= kMaxBlocks || !alloc_grow_for(&blocks_, 1)) return REFUSED;
    blocks_.emplace_back();
    // The first block grows with a short list; later ones are known full.
    if (blocks_.size() > 1 && !alloc_try_reserve(&blocks_.back(), TEXT_ARENA_BLOCK)) {
      blocks_.pop_back();
      return REFUSED;
    }
  }
  std::string &last = blocks_.back();
  if (!alloc_grow_for(&last, need)) {
    if (last.empty()) blocks_.pop_back();
    return REFUSED;
  }
  const place where = static_cast<place>(((blocks_.size() - 1) << 16) | last.size());
  last.append(text);
  last.push_back('\0');
  ++count_;
  return where;
}

text_arena::place text_arena::mark() const {
  if (blocks_.empty()) return 0;
  const size_t used = blocks_.back().size();
  if (used == TEXT_ARENA_BLOCK) return static_cast<place>(blocks_.size() << 16);
  return static_cast<place>(((blocks_.size() - 1) << 16) | used);
}

void text_arena::drop_from(place mark) {
  size_t block = mark >> 16, offset = mark & 0xFFFF;
  if (block >= blocks_.size()) return;
  if (offset == blocks_[block].size()) ++block, offset = 0;  // the mark's block ended there
  for (iterator it(&blocks_, block, offset); it != end(); ++it) --count_;
  if (block >= blocks_.size()) return;
  blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(block) + 1, blocks_.end());
  blocks_[block].resize(offset);
  if (blocks_[block].empty()) blocks_.pop_back();
}

void text_arena::clear() {
  blocks_.clear();
  count_ = 0;
}

text_arena::iterator &text_arena::iterator::operator++() {
  offset_ += std::strlen((*blocks_)[block_].data() + offset_) + 1;
  if (offset_ >= (*blocks_)[block_].size()) {
    ++block_;
    offset_ = 0;
  }
  return *this;
}
