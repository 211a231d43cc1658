// The time-of-day scheduler of the lists and subscriptions updates: the next
// due time from an interval, an hour and a minute in local time, and a loop
// timer that reaches it. The due time is kept on the wall clock, the wait on
// the monotonic one, and a step of the wall clock (NTP at boot) re-arms the
// timer from the corrected time.
#pragma once

#include <atomic>
#include <cstdint>

struct uloop_timeout;
using uloop_timeout_handler = void (*)(uloop_timeout *t);

// The longest single wait: a step of the wall clock is noticed within it.
constexpr int TIME_OF_DAY_MAX_WAIT_MS = 600000;
// A difference between the wall and the monotonic clock that grew by more
// than this since arming is a step, not drift.
constexpr int64_t TIME_OF_DAY_STEP_SLACK_S = 60;

// The first due time (epoch seconds) after `now` for the interval.
int64_t time_of_day_first_due(int64_t now, int interval_ms, int hour, int minute);
// `due` moved on by whole intervals until it lies after `now`.
int64_t time_of_day_advance(int64_t due, int64_t now, int interval_ms, int hour, int minute);

// Computes the next due time into `due` (from now when it is 0 or less,
// else moved on past now) and arms the timer so that `cb` runs once it is
// reached. A due time that has passed before `cb` ran for it (and not by a
// step of the clock) is kept, and `cb` runs at once.
void timer_arm_time_of_day(uloop_timeout *timer, uloop_timeout_handler cb, int interval_ms, int hour, int minute,
                           std::atomic<int64_t> *due);

// Milliseconds until the next local midnight: 86,400 minus the seconds
// already passed today (86,400 when that is not positive), times 1000;
// 86,400,000 when the local time cannot be read.
int ms_until_next_midnight();
