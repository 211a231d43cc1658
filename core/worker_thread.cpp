// Starting worker threads (see worker_thread.h).
#include "core/worker_thread.h"

#include <atomic>
#include <memory>
#include <utility>

namespace {

// Never reset: a thread let go may run until the process ends.
std::atomic<bool> g_let_go{false};
// A create failure the tests asked for (0: none).
std::atomic<int> g_fail_next{0};

void *run_body(void *arg) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()> *>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

int worker_thread_create(pthread_t *thread, size_t stack_size, void *(*body)(void *), void *arg) {
  if (const int injected = g_fail_next.exchange(0)) return injected;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  if (stack_size > 0) rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  if (rc == 0) rc = pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return rc;
}

int worker_thread_detach(pthread_t thread) {
  worker_thread_note_unjoined();
  return pthread_detach(thread);
}

void worker_thread_note_unjoined() { g_let_go.store(true); }

bool worker_thread_any_let_go() { return g_let_go.load(); }

void worker_thread_fail_next_create_for_tests(int error) { g_fail_next.store(error); }

joinable_thread::joinable_thread(joinable_thread &&other) noexcept
    : thread_(other.thread_), running_(std::exchange(other.running_, false)) {}

joinable_thread &joinable_thread::operator=(joinable_thread &&other) noexcept {
  if (this != &other) {
    join();
    thread_ = other.thread_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

int joinable_thread::start(std::function<void()> body) {
  join();
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const int rc = worker_thread_create(&thread_, 0, run_body, owned.get());
  if (rc != 0) return rc;
  owned.release();  // the thread's own now
  running_ = true;
  return 0;
}

void joinable_thread::join() {
  if (!std::exchange(running_, false)) return;
  pthread_join(thread_, nullptr);
}
