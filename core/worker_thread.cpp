// Starting worker threads (see worker_thread.h).
#include "core/worker_thread.h"

int worker_thread_create(pthread_t *thread, size_t stack_size, void *(*body)(void *), void *arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  if (stack_size > 0) rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  if (rc == 0) rc = pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return rc;
}
