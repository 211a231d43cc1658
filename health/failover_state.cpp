// The failover section state store (see failover_state.h).
#include "health/failover_state.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <string_view>

#include "core/thread_annotations.h"

namespace {

using state_list = std::list<struct failover_section_state>;

// Every section's state, under the store's lock.
struct failover_store {
  kx_mutex lock;
  state_list states GUARDED_BY(lock);  // newest first
};
failover_store g_store;

std::string_view cut(const char *text, size_t max) {
  std::string_view view = text ? text : "";
  return view.substr(0, std::min(view.size(), max));
}

// The state of the section, created (newest first) when missing; none for an
// empty name. Called with the lock held.
struct failover_section_state *find_or_create(const char *section) REQUIRES(g_store.lock) {
  std::string_view name = cut(section, FAILOVER_SECTION_NAME_MAX);
  if (name.empty()) return nullptr;
  for (auto &state : g_store.states)
    if (state.section == name) return &state;
  g_store.states.emplace_front();
  g_store.states.front().section = name;
  return &g_store.states.front();
}

int32_t incremented(int32_t value) { return value < std::numeric_limits<int32_t>::max() ? value + 1 : value; }

void zero_streaks(struct failover_section_state &s) { s.main_fail_streak = s.main_ok_streak = s.active_ok_streak = 0; }

void record_main_check(struct failover_section_state &s, bool main_ok) {
  if (main_ok) {
    s.main_fail_streak = 0;
    s.main_ok_streak = 0;
    s.active_ok_streak = incremented(s.active_ok_streak);
    return;
  }
  if (s.main_fail_streak < FAILOVER_STREAK_THRESHOLD) ++s.main_fail_streak;
  s.main_ok_streak = 0;
  s.active_ok_streak = 0;
}

void record_backup_check(struct failover_section_state &s, bool main_ok, bool backup_ok) {
  s.main_fail_streak = 0;
  s.active_ok_streak = backup_ok ? incremented(s.active_ok_streak) : 0;
  s.main_ok_streak = main_ok ? incremented(s.main_ok_streak) : 0;
}

json_ptr state_json(const struct failover_section_state &s) {
  const bool on_main = s.active == FAILOVER_ACTIVE_MAIN;
  const bool on_backup = s.active == FAILOVER_ACTIVE_BACKUP;
  json_ptr o(json_object_new_object());
  json_object_object_add(o.get(), "failover_runtime_enabled", json_object_new_boolean(1));
  json_object_object_add(o.get(), "failover_active", json_object_new_string(s.active.c_str()));
  json_object_object_add(o.get(), "failover_main_fail_streak", json_object_new_int(s.main_fail_streak));
  json_object_object_add(o.get(), "failover_main_ok_streak", json_object_new_int(s.main_ok_streak));
  json_object_object_add(o.get(), "failover_active_ok_streak", json_object_new_int(s.active_ok_streak));
  json_object_object_add(o.get(), "failover_backup_delay_ms", json_object_new_int(s.backup_delay_ms));
  json_object_object_add(o.get(), "failover_recovering_main", json_object_new_boolean(on_backup && s.main_ok_streak > 0));
  json_object_object_add(o.get(), "failover_main_unhealthy", json_object_new_boolean(on_main && s.main_fail_streak > 0));
  return o;
}

}  // namespace

std::optional<struct failover_section_state> failover_section_state(const char *section) {
  kx_lock_guard lock(g_store.lock);
  struct failover_section_state *s = find_or_create(section);
  if (!s) return std::nullopt;
  return *s;
}

bool failover_section_check_due(const char *section, int64_t now_ms) {
  kx_lock_guard lock(g_store.lock);
  struct failover_section_state *s = find_or_create(section);
  if (!s) return false;
  s->seen = true;
  return now_ms < 0 || now_ms >= s->next_check_ms;
}

void failover_section_schedule_next(const char *section, int64_t interval_ms, int64_t now_ms) {
  if (now_ms < 0) return;
  kx_lock_guard lock(g_store.lock);
  struct failover_section_state *s = find_or_create(section);
  if (!s) return;
  const int64_t interval = std::max<int64_t>(interval_ms, 0);
  const int64_t max = std::numeric_limits<int64_t>::max();
  s->next_check_ms = interval > max - now_ms ? max : now_ms + interval;
}

void failover_section_set_backup_delay(const char *section, int32_t delay_ms) {
  kx_lock_guard lock(g_store.lock);
  struct failover_section_state *s = find_or_create(section);
  if (s) s->backup_delay_ms = delay_ms < 0 ? FAILOVER_DELAY_UNKNOWN : delay_ms;
}

void failover_state_update(const char *section, const char *active, bool main_ok, bool backup_ok,
                           bool switched_to_backup, bool switched_to_main) {
  kx_lock_guard lock(g_store.lock);
  struct failover_section_state *s = find_or_create(section);
  if (!s) return;
  s->initialised = true;
  s->seen = true;
  // A selector found elsewhere than last time was changed by hand: its
  // streaks say nothing about the outbound it is on now.
  std::string_view seen_on = cut(active, FAILOVER_ACTIVE_NAME_MAX);
  if (s->active != seen_on) {
    s->active = seen_on;
    zero_streaks(*s);
  }
  if (switched_to_backup || switched_to_main) {
    s->active = switched_to_backup ? FAILOVER_ACTIVE_BACKUP : FAILOVER_ACTIVE_MAIN;
    zero_streaks(*s);
  } else if (s->active == FAILOVER_ACTIVE_MAIN) {
    record_main_check(*s, main_ok);
  } else if (s->active == FAILOVER_ACTIVE_BACKUP) {
    record_backup_check(*s, main_ok, backup_ok);
  }
}

void failover_state_clear() {
  state_list dropped;
  {
    kx_lock_guard lock(g_store.lock);
    dropped.swap(g_store.states);
  }
  // freed here, outside the lock
}

void failover_state_mark_unseen() {
  kx_lock_guard lock(g_store.lock);
  for (auto &state : g_store.states) state.seen = false;
}

void failover_state_drop_unseen() {
  state_list dropped;
  {
    kx_lock_guard lock(g_store.lock);
    for (auto it = g_store.states.begin(); it != g_store.states.end();) {
      auto next = std::next(it);
      if (!it->seen) dropped.splice(dropped.end(), g_store.states, it);
      it = next;
    }
  }
}

json_ptr failover_state_to_json() {
  state_list copy;
  {
    kx_lock_guard lock(g_store.lock);
    copy = g_store.states;
  }
  json_ptr out(json_object_new_object());
  if (!out) return out;
  for (const auto &state : copy) {
    json_ptr member = state_json(state);
    if (member) json_object_object_add(out.get(), state.section.c_str(), member.release());
  }
  return out;
}
