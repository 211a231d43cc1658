// The failover monitor's per-section state: which outbound a section's
// selector was last seen on, the streaks of consecutive probe results that
// decide a switch, the last backup delay and when the section is due again.
// One process-wide store guarded by its own lock; every operation holds the
// lock only for its own step and hands out copies, never references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json_ptr.h"

constexpr size_t FAILOVER_SECTION_NAME_MAX = 127;  // longer names are cut
constexpr size_t FAILOVER_ACTIVE_NAME_MAX = 15;
constexpr int32_t FAILOVER_STREAK_THRESHOLD = 3;  // checks in a row that switch a section
constexpr int32_t FAILOVER_DELAY_UNKNOWN = -1;

inline constexpr const char *FAILOVER_ACTIVE_MAIN = "main";
inline constexpr const char *FAILOVER_ACTIVE_BACKUP = "failover";

struct failover_section_state {
  std::string section;
  std::string active = FAILOVER_ACTIVE_MAIN;  // the outbound the selector was last seen on
  bool initialised = false;                   // set by every state update
  int32_t main_fail_streak = 0;               // failed main checks on "main", capped at 3
  int32_t main_ok_streak = 0;                 // good main checks on "failover"
  int32_t active_ok_streak = 0;               // good checks of the active outbound
  int32_t backup_delay_ms = FAILOVER_DELAY_UNKNOWN;
  int64_t next_check_ms = 0;  // monotonic; 0: due at once
  bool seen = true;           // touched during the current tick
};

// A copy of the section's state, created when missing; none for an empty name.
std::optional<struct failover_section_state> failover_section_state(const char *section);
// Marks the section seen (creating it); true when now_ms is negative or has
// reached its next check. An empty name is never due.
bool failover_section_check_due(const char *section, int64_t now_ms);
// The next check interval_ms after now_ms; nothing for an empty name or a
// negative now.
void failover_section_schedule_next(const char *section, int64_t interval_ms, int64_t now_ms);
// Records the last backup delay; any negative value means unknown (-1).
void failover_section_set_backup_delay(const char *section, int32_t delay_ms);
// Records one check of the section: the active outbound the selector was
// found on, whether main and backup answered, and a switch just made.
void failover_state_update(const char *section, const char *active, bool main_ok, bool backup_ok,
                           bool switched_to_backup, bool switched_to_main);
// Drops every state.
void failover_state_clear();
// Start of a tick: every state counts as not seen until touched.
void failover_state_mark_unseen();
// End of a complete tick: drops the states no check touched.
void failover_state_drop_unseen();
// One member per section: its streaks, active outbound and the derived
// recovering/unhealthy flags, as the status replies show them.
json_ptr failover_state_to_json();
