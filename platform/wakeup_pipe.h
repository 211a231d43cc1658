// A cross-thread wake-up pipe for the event loop: a non-blocking,
// close-on-exec pair whose write end any thread or signal handler may poke
// with one byte, and whose read end the loop drains.
#pragma once

#include <atomic>
#include <cstddef>

// notify() reads the write end from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free);

class wakeup_pipe {
public:
  wakeup_pipe() = default;
  ~wakeup_pipe() { close(); }
  wakeup_pipe(const wakeup_pipe &) = delete;
  wakeup_pipe &operator=(const wakeup_pipe &) = delete;

  // Creates the pair (pipe2 with O_NONBLOCK | O_CLOEXEC): 0, or -1 with errno
  // set. 0 at once when the pair is already open.
  int open();
  // Withdraws the write end first (later notifies do nothing), then closes
  // both ends. Remove the read end from the loop before.
  void close();
  bool is_open() const { return read_fd() >= 0; }

  int read_fd() const { return read_fd_.load(std::memory_order_acquire); }
  int write_fd() const { return write_fd_.load(std::memory_order_acquire); }

  // Writes one byte (the value carries no meaning unless the reader gives it
  // one, as the signal pipe does with the signal number). A full or closed
  // pipe is ignored. Keeps errno; callable from any thread and from a signal
  // handler (async-signal-safe).
  void notify(unsigned char byte = 1) const noexcept { notify_fd(write_fd(), byte); }
  // Reads until the pipe is empty (EAGAIN) or closed; the bytes read.
  size_t drain() const noexcept { return drain_fd(read_fd()); }

  // The same on a bare descriptor, for code that publishes the write end in
  // an atomic of its own; a negative fd does nothing.
  static void notify_fd(int fd, unsigned char byte = 1) noexcept;
  static size_t drain_fd(int fd) noexcept;

private:
  std::atomic<int> read_fd_{-1};
  std::atomic<int> write_fd_{-1};
};
