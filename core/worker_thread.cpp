// Starting worker threads (see worker_thread.h).
#include "core/worker_thread.h"

#include <atomic>

namespace {

// Never reset: a thread let go may run until the process ends.
std::atomic<bool> g_let_go{false};
// A create failure the tests asked for (0: none).
std::atomic<int> g_fail_next{0};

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
