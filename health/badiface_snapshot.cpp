// The bad-interface snapshot, replaced whole under its own mutex.
#include "health/badiface_snapshot.h"

#include "core/thread_annotations.h"
#include "health/badiface_retry.h"
#include "platform/process_wide.h"

namespace {

// The published snapshot and its mutex, made on first use and never
// destroyed.
struct snapshot_state {
  kx_mutex lock;
  badiface_snapshot published GUARDED_BY(lock);
};

snapshot_state &snapshot() { return process_wide<snapshot_state>(); }

}  // namespace

int badiface_set_monitored_snapshot(const char *list_text, bool flag) {
  badiface_snapshot fresh;
  fresh.published = flag;
  if (list_text) {
    std::vector<std::string> names;
    int rc = badiface_list_parse(list_text, names);
    if (rc != 0) return rc;
    for (std::string &n : names) {
      if (fresh.names.size() >= BADIFACE_SNAPSHOT_MAX) break;
      if (n.size() > BADIFACE_SNAPSHOT_NAME_MAX) n.resize(BADIFACE_SNAPSHOT_NAME_MAX);
      fresh.names.push_back(std::move(n));
    }
  }
  snapshot_state &state = snapshot();
  kx_lock_guard lock(state.lock);
  state.published = std::move(fresh);
  return 0;
}

void badiface_state_refresh(const char *list_text) {
  json_ptr state = badiface_state_load();
  if (state) {
    std::vector<std::string> list;
    badiface_list_parse(list_text ? list_text : "", list);
    badiface_prune_premium_refresh(state.get(), list);
    bool ok = badiface_set_incidents(state.get(), list_text ? list_text : "") == 0;
    ok = ok && badiface_state_save(state.get()) == 0;
    if (ok) {
      state.reset();
      badiface_set_monitored_snapshot(nullptr, false);
      return;
    }
  }
  state.reset();
  badiface_set_monitored_snapshot(list_text, true);
}

badiface_snapshot badiface_snapshot_get() {
  snapshot_state &state = snapshot();
  kx_lock_guard lock(state.lock);
  return state.published;
}
