// A thread stack the program maps and unmaps itself, with a guard page below
// it. The C library keeps the stacks it mapped for ended threads for reuse
// (glibc up to 40 MiB, each with the pages its thread touched still
// resident); work that starts many short threads at once hands their stacks
// back to the system once it has joined them.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <utility>

class thread_stack {
 public:
  explicit thread_stack(size_t size) : size_(size), guard_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *p = mmap(nullptr, size_ + guard_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    if (mprotect(p, guard_, PROT_NONE) != 0) {
      munmap(p, size_ + guard_);
      return;
    }
    base_ = p;
  }
  ~thread_stack() {
    if (base_) munmap(base_, size_ + guard_);
  }
  thread_stack(thread_stack &&other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(other.size_), guard_(other.guard_) {}
  thread_stack(const thread_stack &) = delete;
  thread_stack &operator=(const thread_stack &) = delete;
  thread_stack &operator=(thread_stack &&) = delete;

  // Makes the thread `attr` starts run on this stack, which must outlive it
  // (until it is joined); false without a mapping, and `attr` is unchanged.
  bool use_in(pthread_attr_t &attr) const {
    return base_ && pthread_attr_setstack(&attr, static_cast<char *>(base_) + guard_, size_) == 0;
  }

 private:
  void *base_ = nullptr;
  size_t size_;
  size_t guard_;
};
