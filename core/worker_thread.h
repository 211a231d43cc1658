// Starting the daemon's worker threads: joinable, with a stack sized for
// their work (the default 8 MiB would reserve far more than a router
// spares).
#pragma once

#include <pthread.h>

#include <cstddef>

constexpr size_t WORKER_STACK_2M = 2u * 1024 * 1024;
constexpr size_t WORKER_STACK_1M = 1024u * 1024;
constexpr size_t WORKER_STACK_512K = 512u * 1024;
constexpr size_t WORKER_STACK_256K = 256u * 1024;

// Creates a joinable thread with the stack size: 0 or the pthread error.
int worker_thread_create(pthread_t *thread, size_t stack_size, void *(*body)(void *), void *arg);
