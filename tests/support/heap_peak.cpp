// The heap's peak during a piece of work (see heap_peak.h).
#include "heap_peak.h"

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void *, size_t),
                                                         void (*on_free)(const volatile void *));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *block);
extern "C" int __sanitizer_get_ownership(const volatile void *block);
#endif

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void *, size_t size) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  const int64_t held = g_held.fetch_add(int64_t(size), std::memory_order_relaxed) + int64_t(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void *block) {
  if (!g_watching.load(std::memory_order_relaxed) || !block || !__sanitizer_get_ownership(block)) return;
  g_held.fetch_sub(int64_t(__sanitizer_get_allocated_size(block)), std::memory_order_relaxed);
}
#endif

}  // namespace

bool heap_peak_measured() {
#if defined(__SANITIZE_ADDRESS__)
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
#else
  return false;
#endif
}

size_t heap_peak_of(const std::function<void()> &work) {
  if (!heap_peak_measured()) {
    work();
    return 0;
  }
  g_held = 0;
  g_peak = 0;
  g_watching = true;
  work();
  g_watching = false;
  return size_t(g_peak.load());
}
