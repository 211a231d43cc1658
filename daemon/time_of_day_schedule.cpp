// The time-of-day scheduler (see time_of_day_schedule.h).
#include "daemon/time_of_day_schedule.h"

#include <time.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/logger.h"
#include "daemon/daemon_clock.h"
#include "platform/loop.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 86400000;
// How many days ahead a multi-day interval looks for its first slot.
constexpr int kFirstDueSearchDays = 400;

// Local broken-down time of `when`; false when it cannot be read.
bool local_time(int64_t when, tm *out) {
  const time_t t = static_cast<time_t>(when);
  return localtime_r(&t, out) != nullptr;
}

// The epoch seconds of a local time (day overflow normalised); -1 when it
// cannot be formed.
int64_t form(tm parts) {
  parts.tm_isdst = -1;
  const time_t t = mktime(&parts);
  return t == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

int64_t at_day(const tm &today, int day_offset, int hour, int minute) {
  tm parts = today;
  parts.tm_mday += day_offset;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = 0;
  return form(parts);
}

// The loop timers this scheduler arms, with what they wait for.
struct armed_timer {
  uloop_timeout *timer;
  uloop_timeout_handler cb;
  std::atomic<int64_t> *due;
  int interval_ms, hour, minute;
  int64_t clock_offset_ms;  // wall minus monotonic when armed
  int64_t served_due;       // the due time whose callback ran last
};
struct armed_tag {};
// Loop thread only.
std::vector<armed_timer> &armed() { return process_wide<std::vector<armed_timer>, armed_tag>(); }

int64_t clock_offset_ms() { return daemon_now() * 1000 - daemon_monotonic_ms(); }

armed_timer *armed_of(uloop_timeout *timer) {
  for (armed_timer &a : armed())
    if (a.timer == timer) return &a;
  return nullptr;
}

// The wall clock moved against the monotonic one since the timer was armed
// (NTP at boot): a due time computed before is not to be trusted.
bool clock_stepped(const armed_timer &a, int64_t *step_ms) {
  *step_ms = clock_offset_ms() - a.clock_offset_ms;
  return llabs(*step_ms) > TIME_OF_DAY_STEP_SLACK_S * 1000;
}

// A due time that has passed while its callback has not run: every reload's
// completion re-arms the timers, and one that lands between the due time and
// the timer's own wake would otherwise move the day's update a whole
// interval on. A stepped clock is rescheduled instead, as by the wake.
bool due_unserved(const armed_timer *a, int64_t due, int64_t now) {
  int64_t step_ms = 0;
  return a && due > 0 && due <= now && a->served_due != due && !clock_stepped(*a, &step_ms);
}

// Waits for the rest of the way to the due time, at most one slice.
void wait_for_due(armed_timer &a, int fallback_ms) {
  const int64_t left_s = a.due->load() - daemon_now();
  int64_t delay = left_s > 0 ? left_s * 1000 : fallback_ms;
  if (delay < 1 || delay > INT_MAX) delay = fallback_ms;
  if (delay > TIME_OF_DAY_MAX_WAIT_MS) delay = TIME_OF_DAY_MAX_WAIT_MS;
  daemon_timer_set(a.timer, static_cast<int>(delay));
}

void time_of_day_wake(uloop_timeout *timer) {
  armed_timer *a = armed_of(timer);
  if (!a) return;
  int64_t step_ms = 0;
  if (clock_stepped(*a, &step_ms)) {
    logger_log(LOG_LEVEL_INFO, kModule, "Wall clock stepped by %lld s; rescheduling the update timer",
               static_cast<long long>(step_ms / 1000));
    a->due->store(0);
    timer_arm_time_of_day(timer, a->cb, a->interval_ms, a->hour, a->minute, a->due);
    return;
  }
  if (daemon_now() < a->due->load()) {
    wait_for_due(*a, a->interval_ms);
    return;
  }
  a->served_due = a->due->load();
  // The callback may re-arm through this table: call a copy.
  const uloop_timeout_handler cb = a->cb;
  cb(timer);
}

}  // namespace

int64_t time_of_day_first_due(int64_t now, int interval_ms, int hour, int minute) {
  const int64_t interval_s = interval_ms / 1000;
  tm today{};
  if (interval_ms < 1 || now < 0 || !local_time(now, &today)) return now;
  if (interval_ms < kHourMs) return now + interval_s;
  if (interval_ms < kDayMs) {
    const int hours = static_cast<int>(interval_ms / kHourMs);
    int64_t due = at_day(today, 0, today.tm_hour / hours * hours, minute);
    if (due >= 0 && due <= now) due = at_day(today, 0, today.tm_hour / hours * hours + hours, minute);
    return due > now ? due : now + interval_s;
  }
  if (interval_ms < 2 * kDayMs) {
    int64_t due = at_day(today, 0, hour, minute);
    if (due >= 0 && due <= now) due = at_day(today, 1, hour, minute);
    return due > now ? due : now + interval_s;
  }
  for (int day = 0; day < kFirstDueSearchDays; day++) {
    const int64_t due = at_day(today, day, hour, minute);
    if (due >= 0 && due - now >= interval_s) return due;
  }
  return now + interval_s;
}

int64_t time_of_day_advance(int64_t due, int64_t now, int interval_ms, int hour, int minute) {
  const int64_t interval_s = interval_ms / 1000;
  while (due > 0 && due <= now) {
    tm parts{};
    if (interval_ms < kHourMs || !local_time(due, &parts)) return now + interval_s;
    int64_t next;
    if (interval_ms < kDayMs) {
      parts.tm_hour += static_cast<int>(interval_ms / kHourMs);
      parts.tm_min = minute;
      parts.tm_sec = 0;
      next = form(parts);
    } else {
      next = at_day(parts, static_cast<int>(interval_ms / kDayMs), hour, minute);
    }
    if (next <= due) return now + interval_s;
    due = next;
  }
  return due;
}

void timer_arm_time_of_day(uloop_timeout *timer, uloop_timeout_handler cb, int interval_ms, int hour, int minute,
                           std::atomic<int64_t> *due) {
  const int64_t now = daemon_now();
  armed_timer *a = armed_of(timer);
  int64_t when = due->load();
  // A due time computed afresh (new settings, a stepped clock) has served nothing yet.
  const bool fresh = when <= 0;
  const bool unserved = due_unserved(a, when, now);
  if (!unserved) {
    if (fresh) when = time_of_day_first_due(now, interval_ms, hour, minute);
    when = time_of_day_advance(when, now, interval_ms, hour, minute);
  }
  due->store(when);
  if (!a) {
    armed().push_back({});
    a = &armed().back();
  }
  *a = {timer, cb, due, interval_ms, hour, minute, clock_offset_ms(), fresh ? 0 : a->served_due};
  if (timer->pending) uloop_timeout_cancel(timer);
  timer->cb = time_of_day_wake;
  if (unserved)
    uloop_timeout_set(timer, 0);  // the wake runs on the loop's next pass
  else
    wait_for_due(*a, interval_ms);
}

int ms_until_next_midnight() {
  time_t now = static_cast<time_t>(daemon_now());
  struct tm local {};
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) return 86400000;
  int left = 86400 - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  if (left <= 0) left = 86400;
  return left * 1000;
}
