// A growable array of plain values in one block that never needs its memory
// twice. A large block is mapped pages of its own, grown and shrunk where
// they lie (the kernel remaps them): growing a list of hundreds of thousands
// of values copies nothing and holds no second block beside the first, and
// the room past its end that nothing has touched costs no memory. A small
// block is the allocator's. Every growth asks the allocator first
// (fallible_alloc.h): a refusal is a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "platform/fallible_alloc.h"

// The bytes behind a packed_array.
class packed_block {
 public:
  packed_block() = default;
  ~packed_block() { release(); }
  packed_block(packed_block &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)), mapped_(std::exchange(other.mapped_, 0)) {}
  packed_block &operator=(packed_block &&other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
      mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
  }
  packed_block(const packed_block &) = delete;
  packed_block &operator=(const packed_block &) = delete;

  void *data() const { return data_; }
  // Room for `bytes`, keeping what the block held up to there; false
  // (unchanged) when the system refused the memory.
  bool resize(size_t bytes);
  void release();

 private:
  void *data_ = nullptr;
  size_t bytes_ = 0;   // usable
  size_t mapped_ = 0;  // length of the mapping; 0 while the allocator's
};

template <class T>
class packed_array {
  static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");

 public:
  packed_array() = default;
  packed_array(packed_array &&other) noexcept
      : block_(std::move(other.block_)), size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)) {}
  packed_array &operator=(packed_array &&other) noexcept {
    block_ = std::move(other.block_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  T *begin() { return data(); }
  T *end() { return data() + size_; }
  const T *begin() const { return data(); }
  const T *end() const { return data() + size_; }
  const T &operator[](size_t i) const { return data()[i]; }
  T &operator[](size_t i) { return data()[i]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Room for `extra` more values, growing as alloc_grow_for grows a vector;
  // false (unchanged) when the memory was refused.
  bool grow_for(size_t extra) {
    const size_t need = size_ + extra;
    if (need < size_) return false;
    if (need <= capacity_) return true;
    const size_t capacity = alloc_vector_capacity(capacity_, need, sizeof(T), SIZE_MAX / sizeof(T));
    if (capacity == 0 || !block_.resize(capacity * sizeof(T))) return false;
    capacity_ = capacity;
    return true;
  }
  // Appends; false (unchanged) when the memory was refused.
  bool push_back(const T &value) {
    if (!grow_for(1)) return false;
    data()[size_++] = value;
    return true;
  }
  // Keeps the first `n` values.
  void truncate(size_t n) {
    if (n < size_) size_ = n;
  }
  // Hands the room past the last value back.
  void shrink_to_fit() {
    if (size_ < capacity_ && block_.resize(size_ * sizeof(T))) capacity_ = size_;
  }
  void clear() {
    block_.release();
    size_ = capacity_ = 0;
  }

 private:
  T *data() const { return static_cast<T *>(block_.data()); }
  packed_block block_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
