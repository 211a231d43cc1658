// The daemon's time seam (see daemon_clock.h).
#include "daemon/daemon_clock.h"

#include <cstdlib>

#include "core/environment.h"
#include "platform/loop.h"

namespace {

#ifndef NDEBUG
int divisor_from_environment() {
  const char *text = getenv("KX_TEST_PERIOD_DIVISOR");
  if (!text || !*text) return 1;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (*end != '\0' || v < 1 || v > 1000) return 1;
  return static_cast<int>(v);
}

// 0 until first read. Read once: the periods of one process never change
// under it (only a test asks for a new reading).
std::atomic<int> g_divisor{0};
#endif

int divisor() {
#ifdef NDEBUG
  return 1;
#else
  int value = g_divisor.load(std::memory_order_relaxed);
  if (value == 0) {
    value = divisor_from_environment();
    g_divisor.store(value, std::memory_order_relaxed);
  }
  return value;
#endif
}

// The start of the test wall clock ($KX_TEST_WALL_CLOCK, epoch seconds, a
// debug build only), 0 when unset: the daemon's wall clock then starts there
// and runs as fast as its periods are divided, so a time-of-day job is
// reached in seconds and fires once.
int64_t test_wall_clock_start() {
#ifdef NDEBUG
  return 0;
#else
  static const int64_t value = [] {
    const char *text = getenv("KX_TEST_WALL_CLOCK");
    if (!text || !*text) return int64_t{0};
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    return *end == '\0' && v > 0 ? static_cast<int64_t>(v) : int64_t{0};
  }();
  return value;
#endif
}

}  // namespace

void daemon_period_divisor_reread() {
#ifndef NDEBUG
  g_divisor.store(divisor_from_environment(), std::memory_order_relaxed);
#endif
}

int daemon_period_ms(int nominal_ms) {
  if (nominal_ms <= 0) return nominal_ms;
  int d = divisor();
  if (d == 1) return nominal_ms;
  int scaled = nominal_ms / d;
  return scaled > 0 ? scaled : 1;
}

int daemon_timer_set(uloop_timeout *timer, int nominal_ms) {
  return uloop_timeout_set(timer, daemon_period_ms(nominal_ms));
}

void daemon_sleep_ms(int nominal_ms) { env_sleep_ms(daemon_period_ms(nominal_ms)); }

// The monotonic clock keeps the wall clock's pace: divided with it under
// the test wall clock, real otherwise.
int64_t daemon_monotonic_ms() { return env_monotonic_ms() * (test_wall_clock_start() != 0 ? divisor() : 1); }

int64_t daemon_now() {
  const int64_t start = test_wall_clock_start();
  if (start == 0) return env_wall_time();
  static const int64_t origin_ms = daemon_monotonic_ms();
  return start + (daemon_monotonic_ms() - origin_ms) / 1000;
}

int64_t atomic_store_now(std::atomic<int64_t> &cell) {
  int64_t now = daemon_now();
  cell.store(now);
  return now;
}
