// The bad-interface retry memory: per remedy kind and interface the number of
// consecutive failing health cycles, kept twice: in process tables (under
// one lock) and in `interfaces.badiface_retry` of the runtime state document,
// so counting survives a daemon restart and goes on when saving fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json_ptr.h"

constexpr size_t BADIFACE_LIST_MAX = 64;
constexpr size_t BADIFACE_NAME_MAX = 63;
// Attempts 1..3 apply the remedy; the 4th failing cycle exhausts it.
constexpr int BADIFACE_ATTEMPT_LIMIT = 3;
constexpr int BADIFACE_ATTEMPTS_EXHAUSTED = 4;
// Sizes of the space-separated name lists passed between the steps.
constexpr size_t BADIFACE_RETRY_LIST_SIZE = 512;
constexpr size_t BADIFACE_INCIDENT_LIST_SIZE = 2048;

inline constexpr const char *BADIFACE_KIND_RECOVERY = "recovery";
inline constexpr const char *BADIFACE_KIND_BOUNCE = "bounce";
inline constexpr const char *BADIFACE_KIND_PREMIUM_REFRESH = "premium_refresh";
inline constexpr const char *BADIFACE_KIND_INCIDENTS = "incidents";

// Up to 64 distinct names separated by blanks, tabs, CR or LF; a 65th name
// ends the parse with a warning. A missing text gives an empty list. 0.
int badiface_list_parse(const char *text, std::vector<std::string> &out);
bool badiface_list_contains(const std::vector<std::string> &list, const std::string &name);
// Appends the name after a blank (none before the first) when the result
// stays below `size`; a name that does not fit is skipped silently.
void badiface_list_append(std::string *text, size_t size, const std::string &name);

// --- Process tables (each operation takes the lock itself) ------------------
struct badiface_retry_entry {
  std::string name;  // at most 63 characters
  int32_t attempts = 0;
};
struct badiface_retry_table;

// "recovery", "bounce", "premium_refresh"; none for anything else.
badiface_retry_table *badiface_table_for_kind(const char *kind);
int badiface_table_get(badiface_retry_table *table, const std::string &name);
void badiface_table_set(badiface_retry_table *table, const std::string &name, int attempts);
void badiface_table_remove(badiface_retry_table *table, const std::string &name);
void badiface_table_clear(badiface_retry_table *table);
// Replaces the table's entries (at most 64, in the given order).
void badiface_table_replace(badiface_retry_table *table, const std::vector<badiface_retry_entry> &entries);
std::vector<badiface_retry_entry> badiface_table_entries(badiface_retry_table *table);
void badiface_tables_clear_retry();
// The names joined by blanks (at most 511 characters), then the table is
// emptied; true when it held entries.
bool badiface_table_drain(badiface_retry_table *table, std::string *out);

// --- The persisted object -----------------------------------------------------
// A private copy of `interfaces.badiface_retry` (an empty object when absent
// or unusable); none when the runtime state cannot be opened.
json_ptr badiface_state_load();
json_object *badiface_state_child(json_object *state, const char *kind, bool create);
bool badiface_state_is_empty(json_object *object);
// The member names of `object` joined by blanks, within `size`.
std::string badiface_state_names(json_object *object, size_t size);
// Stores the object (an empty one removes `interfaces.badiface_retry`),
// writing only when it differs; 0 or -1.
int badiface_state_save(json_object *state);
// "incidents" := the names of the text, each 1 (no member when empty).
int badiface_set_incidents(json_object *state, const char *list_text);
// Keeps only the named interfaces in the premium_refresh table and member.
void badiface_prune_premium_refresh(json_object *state, const std::vector<std::string> &names);

// --- Counting -------------------------------------------------------------------
struct badiface_bump_result {
  std::string retry;      // names at attempts 1..3
  std::string exhausted;  // names that reached attempt 4 in this cycle
  int highest = 0;        // the highest attempt of the retry list
};
// One more failing cycle of kind `kind` for the failing names, persisted;
// names not failing lose their entry. 0, or -1 with nothing saved.
int badiface_attempts_bump(const char *kind, const char *failing, badiface_bump_result *out);
// The same on the kind's process table alone; 0 or -1.
int badiface_attempts_bump_memory(const char *kind, const char *failing, badiface_bump_result *out);
// Attempts 4 in the kinds the interface failed, in the tables and persisted.
void badiface_mark_exhausted(const std::string &name, bool in_recovery, bool in_bounce);
// Ends the kind for all its interfaces with a "<label> recovered" line.
void badiface_note_recovered(const char *kind, const char *label);
// The incident names that were tested in this cycle and fail in neither list.
std::string badiface_recovered_list(const char *incidents, const char *structural, const char *probe,
                                    const char *tested);
