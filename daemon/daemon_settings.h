// The daemon's own settings: timer periods, schedules and log settings read
// from the package kestrelix at start-up, after every reload run and on the
// bus reload of scope "settings", and the re-arming of the periodic timers
// from them.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int DAEMON_HEALTH_INTERVAL_DEFAULT_MS = 600000;
constexpr int DAEMON_LISTS_INTERVAL_DEFAULT_MS = 86400000;
constexpr int DAEMON_SUBS_INTERVAL_DEFAULT_MS = 43200000;
constexpr int DAEMON_UPDATE_HOUR_DEFAULT = 9;
constexpr int DAEMON_UPDATE_MINUTE_DEFAULT = 0;
constexpr int DAEMON_FAILOVER_PERIOD_MS = 5000;
constexpr int DAEMON_SECTIONS_AUTOLOAD_MS = 3600000;

// The settings as last read. Read and written on the loop thread only (the
// atomics are for readers on workers and the bus).
struct daemon_settings_t {
  std::atomic<int> health_enabled{0};
  std::atomic<int> health_interval_ms{DAEMON_HEALTH_INTERVAL_DEFAULT_MS};
  std::atomic<int> lists_interval_ms{DAEMON_LISTS_INTERVAL_DEFAULT_MS};
  std::atomic<int> lists_hour{DAEMON_UPDATE_HOUR_DEFAULT};
  std::atomic<int> lists_minute{DAEMON_UPDATE_MINUTE_DEFAULT};
  std::atomic<int> subs_interval_ms{DAEMON_SUBS_INTERVAL_DEFAULT_MS};
  std::atomic<int> subs_hour{DAEMON_UPDATE_HOUR_DEFAULT};
  std::atomic<int> subs_minute{DAEMON_UPDATE_MINUTE_DEFAULT};
  std::atomic<int> sections_auto_load{0};
  std::atomic<int> zapret2_auto_strategies{0};
  // Next due times of the two update timers (epoch seconds, 0 = not yet
  // computed), used by the periodic scheduler.
  std::atomic<int64_t> lists_next_due{0};
  std::atomic<int64_t> subs_next_due{0};
};
daemon_settings_t &daemon_settings();

// The failover monitor (5 s timer while on) and the health timer's
// post-reload check flag.
std::atomic<int> &failover_monitor_enabled();
std::atomic<int> &health_post_reload_check();

// "1h" .. "3d", "off"/"disabled" 0; any other non-empty text gives the
// default, and so does an empty one.
int update_interval_parse(const char *text, int default_ms);

void daemon_reload_settings();
void daemon_rearm_timers(bool after_runtime_change);
void health_timer_arm(int delay_ms, bool post_reload_check, bool force);
void failover_timer_arm(int delay_ms);
void lists_update_timer_rearm();
void subscriptions_update_timer_rearm();

// Test support: the defaults back.
void daemon_settings_reset_for_tests();
