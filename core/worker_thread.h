// Starting the daemon's worker threads: joinable, with a stack sized for
// their work (the default 8 MiB would reserve far more than a router
// spares).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

constexpr size_t WORKER_STACK_2M = 2u * 1024 * 1024;
constexpr size_t WORKER_STACK_1M = 1024u * 1024;
constexpr size_t WORKER_STACK_512K = 512u * 1024;
constexpr size_t WORKER_STACK_256K = 256u * 1024;

// Creates a joinable thread with the stack size: 0 or the pthread error.
int worker_thread_create(pthread_t *thread, size_t stack_size, void *(*body)(void *), void *arg);

// A joinable thread that runs a callable on the system's default stack, for
// work that fans out over threads of its own. The program is built without
// exceptions, so a start the system refuses must be a result: std::thread
// reports it by throwing, which would end the process.
class joinable_thread {
 public:
  joinable_thread() = default;
  // Waits for a thread still running: the work it was given outlives it.
  ~joinable_thread() { join(); }
  joinable_thread(joinable_thread &&other) noexcept;
  joinable_thread &operator=(joinable_thread &&other) noexcept;
  joinable_thread(const joinable_thread &) = delete;
  joinable_thread &operator=(const joinable_thread &) = delete;

  // Runs `body` on a new thread: 0, or the pthread error when none started
  // (the object then holds no thread and `body` never runs).
  int start(std::function<void()> body);
  bool joinable() const { return running_; }
  // Waits for the thread to end; nothing when there is none.
  void join();

 private:
  pthread_t thread_{};
  bool running_ = false;
};

// A thread the process stops waiting for (abandoned, or one that never gets
// joined) may still run when main returns, and exit's global destructors
// would free the process-wide state under it. Every such thread is let go
// through these, so the program's end knows to skip those destructors.
// Detaches the thread and records that one was let go: 0 or the error.
int worker_thread_detach(pthread_t thread);
// Records a thread that will detach itself later, not joined by anyone.
void worker_thread_note_unjoined();
// Whether the process let a thread go since it started.
bool worker_thread_any_let_go();

// Test support: the next create returns `error` without starting a thread
// (a start failure cannot be brought about otherwise).
void worker_thread_fail_next_create_for_tests(int error);
