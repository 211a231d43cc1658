// The bad-interface retry tables and their persisted copy (see
// badiface_retry.h).
#include "health/badiface_retry.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstring>

#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "platform/process_wide.h"

namespace {

constexpr const char *kModule = "daemon";
constexpr const char *kMember = "badiface_retry";
constexpr const char *kSeparators = " \t\r\n";

}  // namespace

struct badiface_retry_table {
  std::vector<badiface_retry_entry> entries;
};

namespace {

// The three tables and their lock, made on first use and never destroyed.
struct retry_tables {
  kx_mutex lock;
  badiface_retry_table recovery GUARDED_BY(lock);
  badiface_retry_table bounce GUARDED_BY(lock);
  badiface_retry_table premium_refresh GUARDED_BY(lock);
};

retry_tables &tables() { return process_wide<retry_tables>(); }

std::string cut_name(const std::string &name) { return name.substr(0, BADIFACE_NAME_MAX); }

int find_entry(const badiface_retry_table *table, const std::string &name) {
  for (size_t i = 0; i < table->entries.size(); ++i)
    if (table->entries[i].name == name) return static_cast<int>(i);
  return -1;
}

void set_locked(badiface_retry_table *table, const std::string &name, int attempts) {
  const int i = find_entry(table, name);
  if (i >= 0) {
    table->entries[i].attempts = attempts;
  } else if (table->entries.size() < BADIFACE_LIST_MAX) {
    table->entries.push_back({cut_name(name), attempts});
  }
}

// The integer stored for `name` in `member`, or 0.
int persisted_attempts(json_object *member, const std::string &name) {
  json_object *v = nullptr;
  if (!member || !json_object_object_get_ex(member, name.c_str(), &v)) return 0;
  return json_object_is_type(v, json_type_int) ? json_object_get_int(v) : 0;
}

std::vector<std::string> member_names(json_object *member) {
  std::vector<std::string> names;
  if (!member || !json_object_is_type(member, json_type_object)) return names;
  json_object_object_foreach(member, key, value) {
    (void)value;
    names.emplace_back(key);
  }
  return names;
}

// Deletes the kind's member when it has no entries left.
void drop_if_empty(json_object *state, const char *kind) {
  json_object *member = nullptr;
  if (json_object_object_get_ex(state, kind, &member) && badiface_state_is_empty(member))
    json_object_object_del(state, kind);
}

// Deletes the interfaces of `member` that are not failing (at most 64 a
// cycle; the rest stay with a warning).
void drop_stale_keys(json_object *member, const std::vector<std::string> &failing) {
  std::vector<std::string> stale;
  for (const std::string &name : member_names(member)) {
    if (badiface_list_contains(failing, name)) continue;
    if (stale.size() >= BADIFACE_LIST_MAX) {
      logger_log(LOG_LEVEL_WARN, kModule, "Bad interface retry state stale-key list truncated, keeping %s",
                 name.c_str());
      continue;
    }
    stale.push_back(name);
  }
  for (const std::string &name : stale) json_object_object_del(member, name.c_str());
}

// Sorts one interface's new attempt count into the result lists.
void classify(const std::string &name, int previous, int now, badiface_bump_result *out) {
  if (now <= BADIFACE_ATTEMPT_LIMIT) {
    badiface_list_append(&out->retry, BADIFACE_RETRY_LIST_SIZE, name);
    out->highest = std::max(out->highest, now);
  } else if (previous == BADIFACE_ATTEMPT_LIMIT) {
    badiface_list_append(&out->exhausted, BADIFACE_RETRY_LIST_SIZE, name);
  }
}

// Writes the object into the document unless it is already there; an
// empty object removes the member. 0 or -1.
int store_state(json_object *state) {
  const bool empty = badiface_state_is_empty(state);
  runtime_state_txn txn;
  if (!txn.ok()) return -1;
  json_object *interfaces = runtime_state_interfaces(!empty);
  json_object *stored = nullptr;
  const bool present = interfaces && json_object_object_get_ex(interfaces, kMember, &stored);
  if (empty) {
    if (!present) return 0;
    json_object_object_del(interfaces, kMember);
    return txn.save();
  }
  if (!interfaces) return -1;
  if (present && json_object_equal(stored, state)) return 0;
  json_ptr copy = json_deep_copy(state);
  if (!copy) return -1;
  json_object_object_add(interfaces, kMember, copy.release());
  return txn.save();
}

}  // namespace

int badiface_list_parse(const char *text, std::vector<std::string> &out) {
  out.clear();
  if (!text) return 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(kSeparators), rest.size());
    std::string name(rest.substr(0, end));
    rest.remove_prefix(end);
    if (badiface_list_contains(out, name)) continue;
    if (out.size() >= BADIFACE_LIST_MAX) {
      logger_log(LOG_LEVEL_WARN, kModule, "Bad interface retry state list truncated, skipping %s", name.c_str());
      break;
    }
    out.push_back(std::move(name));
  }
  return 0;
}

bool badiface_list_contains(const std::vector<std::string> &list, const std::string &name) {
  return !name.empty() && std::find(list.begin(), list.end(), name) != list.end();
}

void badiface_list_append(std::string *text, size_t size, const std::string &name) {
  if (!text || name.empty()) return;
  const size_t needed = text->size() + (text->empty() ? 0 : 1) + name.size();
  if (needed >= size) return;
  if (!text->empty()) text->push_back(' ');
  text->append(name);
}

badiface_retry_table *badiface_table_for_kind(const char *kind) {
  if (!kind) return nullptr;
  retry_tables &t = tables();
  if (strcmp(kind, BADIFACE_KIND_RECOVERY) == 0) return &t.recovery;
  if (strcmp(kind, BADIFACE_KIND_BOUNCE) == 0) return &t.bounce;
  if (strcmp(kind, BADIFACE_KIND_PREMIUM_REFRESH) == 0) return &t.premium_refresh;
  return nullptr;
}

int badiface_table_get(badiface_retry_table *table, const std::string &name) {
  if (!table) return 0;
  kx_lock_guard lock(tables().lock);
  const int i = find_entry(table, name);
  return i < 0 ? 0 : table->entries[i].attempts;
}

void badiface_table_set(badiface_retry_table *table, const std::string &name, int attempts) {
  if (!table || name.empty()) return;
  kx_lock_guard lock(tables().lock);
  set_locked(table, name, attempts);
}

void badiface_table_remove(badiface_retry_table *table, const std::string &name) {
  if (!table) return;
  kx_lock_guard lock(tables().lock);
  const int i = find_entry(table, name);
  if (i >= 0) table->entries.erase(table->entries.begin() + i);
}

void badiface_table_clear(badiface_retry_table *table) {
  if (!table) return;
  kx_lock_guard lock(tables().lock);
  table->entries.clear();
}

void badiface_table_replace(badiface_retry_table *table, const std::vector<badiface_retry_entry> &entries) {
  if (!table) return;
  kx_lock_guard lock(tables().lock);
  table->entries.clear();
  for (const badiface_retry_entry &e : entries) set_locked(table, e.name, e.attempts);
}

std::vector<badiface_retry_entry> badiface_table_entries(badiface_retry_table *table) {
  if (!table) return {};
  kx_lock_guard lock(tables().lock);
  return table->entries;
}

void badiface_tables_clear_retry() {
  retry_tables &t = tables();
  kx_lock_guard lock(t.lock);
  t.recovery.entries.clear();
  t.bounce.entries.clear();
}

bool badiface_table_drain(badiface_retry_table *table, std::string *out) {
  if (out) out->clear();
  if (!table) return false;
  kx_lock_guard lock(tables().lock);
  const bool had = !table->entries.empty();
  if (out)
    for (const badiface_retry_entry &e : table->entries) badiface_list_append(out, BADIFACE_RETRY_LIST_SIZE, e.name);
  table->entries.clear();
  return had;
}

json_ptr badiface_state_load() {
  runtime_state_txn txn;
  if (!txn.ok()) return json_ptr();
  json_object *stored = nullptr;
  json_object *interfaces = runtime_state_interfaces(false);
  if (!interfaces || !json_object_object_get_ex(interfaces, kMember, &stored)) return json_ptr(json_object_new_object());
  json_ptr copy = json_object_is_type(stored, json_type_object) ? json_deep_copy(stored) : json_ptr();
  if (!copy) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid bad interface retry state in runtime state, resetting");
    return json_ptr(json_object_new_object());
  }
  return copy;
}

json_object *badiface_state_child(json_object *state, const char *kind, bool create) {
  if (!state || !kind) return nullptr;
  json_object *member = nullptr;
  if (json_object_object_get_ex(state, kind, &member) && json_object_is_type(member, json_type_object)) return member;
  if (member) json_object_object_del(state, kind);  // not an object: treated as absent
  if (!create) return nullptr;
  member = json_object_new_object();
  json_object_object_add(state, kind, member);
  return member;
}

bool badiface_state_is_empty(json_object *object) {
  return !object || !json_object_is_type(object, json_type_object) || json_object_object_length(object) == 0;
}

std::string badiface_state_names(json_object *object, size_t size) {
  std::string text;
  for (const std::string &name : member_names(object)) badiface_list_append(&text, size, name);
  return text;
}

int badiface_state_save(json_object *state) {
  if (store_state(state) == 0) return 0;
  logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist bad interface retry state");
  return -1;
}

int badiface_set_incidents(json_object *state, const char *list_text) {
  if (!state) return -1;
  std::vector<std::string> names;
  badiface_list_parse(list_text, names);
  json_object_object_del(state, BADIFACE_KIND_INCIDENTS);
  if (names.empty()) return 0;
  json_object *member = badiface_state_child(state, BADIFACE_KIND_INCIDENTS, true);
  if (!member) return -1;
  for (const std::string &name : names) json_object_object_add(member, name.c_str(), json_object_new_int(1));
  return 0;
}

void badiface_prune_premium_refresh(json_object *state, const std::vector<std::string> &names) {
  badiface_retry_table *table = badiface_table_for_kind(BADIFACE_KIND_PREMIUM_REFRESH);
  std::vector<badiface_retry_entry> kept;
  for (const badiface_retry_entry &e : badiface_table_entries(table))
    if (badiface_list_contains(names, e.name)) kept.push_back(e);
  badiface_table_replace(table, kept);
  json_object *member = badiface_state_child(state, BADIFACE_KIND_PREMIUM_REFRESH, false);
  if (!member) return;
  size_t removed = 0;
  for (const std::string &name : member_names(member)) {
    if (badiface_list_contains(names, name) || removed >= BADIFACE_LIST_MAX) continue;
    json_object_object_del(member, name.c_str());
    badiface_table_remove(table, name);
    ++removed;
  }
  drop_if_empty(state, BADIFACE_KIND_PREMIUM_REFRESH);
}

int badiface_attempts_bump(const char *kind, const char *failing, badiface_bump_result *out) {
  *out = badiface_bump_result{};
  badiface_retry_table *table = badiface_table_for_kind(kind);
  std::vector<std::string> names;
  if (!table || badiface_list_parse(failing, names) != 0) return -1;
  json_ptr state = badiface_state_load();
  if (!state) return -1;
  if (names.empty()) {
    json_object_object_del(state.get(), kind);
    return badiface_state_save(state.get());
  }
  json_object *member = badiface_state_child(state.get(), kind, true);
  if (!member) return -1;
  drop_stale_keys(member, names);
  for (const std::string &name : names) {
    const int previous = std::max(persisted_attempts(member, name), badiface_table_get(table, name));
    const int now = previous + 1;
    json_object_object_add(member, name.c_str(), json_object_new_int(now));
    classify(name, previous, now, out);
  }
  drop_if_empty(state.get(), kind);
  return badiface_state_save(state.get());
}

int badiface_attempts_bump_memory(const char *kind, const char *failing, badiface_bump_result *out) {
  *out = badiface_bump_result{};
  badiface_retry_table *table = badiface_table_for_kind(kind);
  std::vector<std::string> names;
  if (!table || badiface_list_parse(failing, names) != 0) return -1;
  std::vector<badiface_retry_entry> rebuilt;
  for (const std::string &name : names) {
    const int previous = badiface_table_get(table, name);
    rebuilt.push_back({cut_name(name), previous + 1});
    classify(name, previous, previous + 1, out);
  }
  badiface_table_replace(table, rebuilt);
  return 0;
}

void badiface_mark_exhausted(const std::string &name, bool in_recovery, bool in_bounce) {
  if (in_recovery) badiface_table_set(badiface_table_for_kind(BADIFACE_KIND_RECOVERY), name, BADIFACE_ATTEMPTS_EXHAUSTED);
  if (in_bounce) badiface_table_set(badiface_table_for_kind(BADIFACE_KIND_BOUNCE), name, BADIFACE_ATTEMPTS_EXHAUSTED);
  json_ptr state = badiface_state_load();
  bool ok = static_cast<bool>(state);
  const struct {
    const char *kind;
    bool wanted;
  } kinds[] = {{BADIFACE_KIND_RECOVERY, in_recovery}, {BADIFACE_KIND_BOUNCE, in_bounce}};
  for (const auto &k : kinds) {
    if (!ok || !k.wanted) continue;
    json_object *member = badiface_state_child(state.get(), k.kind, true);
    if (member) json_object_object_add(member, name.c_str(), json_object_new_int(BADIFACE_ATTEMPTS_EXHAUSTED));
  }
  if (ok) ok = badiface_state_save(state.get()) == 0;
  if (!ok)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to persist exhausted interface recovery state for %s", name.c_str());
}

void badiface_note_recovered(const char *kind, const char *label) {
  badiface_retry_table *table = badiface_table_for_kind(kind);
  json_ptr state = badiface_state_load();
  json_object *member = state ? badiface_state_child(state.get(), kind, false) : nullptr;
  std::string drained;
  if (!member) {
    if (badiface_table_drain(table, &drained))
      logger_log(LOG_LEVEL_WARN, kModule, "%s recovered: %s", label, drained.c_str());
    return;
  }
  const std::string persisted = badiface_state_names(member, BADIFACE_RETRY_LIST_SIZE);
  json_object_object_del(state.get(), kind);
  if (badiface_state_save(state.get()) != 0) return;
  badiface_table_drain(table, &drained);
  const std::string &names = !persisted.empty() ? persisted : drained;
  if (names.empty())
    logger_log(LOG_LEVEL_WARN, kModule, "%s recovered", label);
  else
    logger_log(LOG_LEVEL_WARN, kModule, "%s recovered: %s", label, names.c_str());
}

std::string badiface_recovered_list(const char *incidents, const char *structural, const char *probe,
                                    const char *tested) {
  std::vector<std::string> incident_names, failing, tested_names;
  const std::string failing_text = std::string(structural ? structural : "") + " " + (probe ? probe : "");
  badiface_list_parse(incidents, incident_names);
  badiface_list_parse(failing_text.c_str(), failing);
  badiface_list_parse(tested, tested_names);
  std::string out;
  for (const std::string &name : incident_names)
    if (badiface_list_contains(tested_names, name) && !badiface_list_contains(failing, name))
      badiface_list_append(&out, BADIFACE_INCIDENT_LIST_SIZE, name);
  return out;
}
