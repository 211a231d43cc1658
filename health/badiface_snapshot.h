// The in-memory snapshot of the interfaces in incident: published when the
// persisted bad-interface state cannot be loaded or saved, so readers in the
// same process still know the list.
#pragma once

#include <string>
#include <vector>

constexpr size_t BADIFACE_SNAPSHOT_MAX = 64;
constexpr size_t BADIFACE_SNAPSHOT_NAME_MAX = 63;

struct badiface_snapshot {
  std::vector<std::string> names;  // at most 64, each at most 63 characters
  bool published = false;          // true: readers use this, not the file
};

// Parses the list (none: empty) and replaces the published snapshot and flag
// with it: 0, or the parse error with the published snapshot unchanged.
int badiface_set_monitored_snapshot(const char *list_text, bool flag);
// The health worker's refresh with the interfaces now in incident.
void badiface_state_refresh(const char *list_text);
// A copy of the published snapshot.
badiface_snapshot badiface_snapshot_get();

// Zero-fills one bad-interface retry record.
template <class Record>
void bad_interface_state_clear(Record *record) {
  if (record) *record = Record{};
}
