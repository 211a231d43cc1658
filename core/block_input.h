// Input taken a block at a time, from a file or from text already in
// memory: the readers of lists and rule sets hold one block of a file of any
// size, never the whole file.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/unique_fd.h"

// The block a file is read in: a few pages, and what one read(2) of a
// rule set on tmpfs returns at once.
constexpr size_t BLOCK_INPUT_SIZE = 65536;

class block_input {
 public:
  // The file at `path`; failed() tells whether it could be opened.
  explicit block_input(const char *path);
  // Text in memory, which must outlive the input.
  explicit block_input(std::string_view text);

  // The bytes not taken yet of the current block, [pos(), end()).
  const char *pos() const { return pos_; }
  const char *end() const { return end_; }
  void advance(size_t n) { pos_ += n; }
  // Makes the next block current once this one is taken: false at the end
  // of the input or on a failure (failed() tells which).
  bool refill();
  // The file could not be opened, or a read failed.
  bool failed() const { return failed_; }

 private:
  unique_fd fd_;
  std::unique_ptr<char[]> block_;
  const char *pos_ = nullptr;
  const char *end_ = nullptr;
  bool failed_ = false;
};
