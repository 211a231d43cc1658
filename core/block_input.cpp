// Input taken a block at a time (see block_input.h).
#include "core/block_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

block_input::block_input(const char *path) : fd_(path ? open(path, O_RDONLY | O_CLOEXEC) : -1) {
  if (!fd_) {
    failed_ = true;
    return;
  }
  // One block of a fixed size: a refusal here is the process's orderly stop,
  // never a partial read.
  block_ = std::make_unique_for_overwrite<char[]>(BLOCK_INPUT_SIZE);
  pos_ = end_ = block_.get();
}

block_input::block_input(std::string_view text) : pos_(text.data()), end_(text.data() + text.size()) {}

bool block_input::refill() {
  if (failed_ || !fd_) return false;
  for (;;) {
    ssize_t got = read(fd_.get(), block_.get(), BLOCK_INPUT_SIZE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed_ = true;
    if (got <= 0) return false;
    pos_ = block_.get();
    end_ = pos_ + got;
    return true;
  }
}
