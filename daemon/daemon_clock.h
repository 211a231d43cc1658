// The daemon's time seam: the periods it arms its loop timers with, the
// pauses of its shutdown waits, and the wall clock its stale limits compare
// against. Production uses the exact periods and the real clock; a debug
// build divides every period by $KX_TEST_PERIOD_DIVISOR (when set, 1..1000)
// so integration tests run the real binary without waiting minutes, and
// $KX_TEST_WALL_CLOCK (epoch seconds) starts its wall clock at a chosen time,
// running at the divided pace. Sleeps
// and the wall clock are the environment's, which unit tests replace.
#pragma once

#include <atomic>
#include <cstdint>

struct uloop_timeout;

// The period to arm or sleep for a nominal period in milliseconds (at least
// 1 ms for a positive input).
int daemon_period_ms(int nominal_ms);
// Reads $KX_TEST_PERIOD_DIVISOR again (a debug build reads it once, at the
// first period): for tests that divide the periods of their own cases in a
// program whose earlier cases read it. The daemon never calls it.
void daemon_period_divisor_reread();
// Arms (or re-arms) a loop timer at the nominal period.
int daemon_timer_set(uloop_timeout *timer, int nominal_ms);
// Sleeps the nominal period (scaled as above).
void daemon_sleep_ms(int nominal_ms);

// Wall-clock seconds since the epoch.
int64_t daemon_now();
// The monotonic clock in milliseconds at the pace of daemon_now(): the
// difference between the two stays put until the wall clock is stepped.
int64_t daemon_monotonic_ms();
// Stores the current time (epoch seconds) in the cell and returns it.
int64_t atomic_store_now(std::atomic<int64_t> &cell);
