// The Premium refresh scheduler's worker is not part of this build yet: no
// worker runs and the scan does nothing. Its slot table is here, so an
// interface can be queued for a refresh that the scan will find.
#include "components/premium_refresh.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "core/thread_annotations.h"
#include "core/unavailable.h"

std::atomic<int> premium_refresh_rescan_requested{0};

namespace {

struct refresh_slot {
  std::string name;  // empty: free
  int64_t next_refresh = 0;
  bool refresh_requested = false;
};

struct slot_table {
  kx_mutex lock;
  refresh_slot slots[PREMIUM_REFRESH_SLOTS] GUARDED_BY(lock);
};

slot_table &table() {
  static slot_table *t = new slot_table;
  return *t;
}

int find_locked(slot_table &t, const std::string &name, bool create) REQUIRES(t.lock) {
  int free_slot = -1;
  for (int i = 0; i < PREMIUM_REFRESH_SLOTS; ++i) {
    if (t.slots[i].name == name) return i;
    if (free_slot < 0 && t.slots[i].name.empty()) free_slot = i;
  }
  if (!create || free_slot < 0) return -1;
  t.slots[free_slot] = refresh_slot{name, 0, false};
  return free_slot;
}

bool name_usable(const char *iface) {
  return iface && *iface && strlen(iface) <= PREMIUM_REFRESH_NAME_MAX;
}

}  // namespace

int premium_refresh_worker_active() { return 0; }

void premium_refresh_request_stop() {}

void premium_refresh_join() {}

void premium_refresh_scan_cb(uloop_timeout *) { feature_unavailable("premium_refresh", "Premium refresh"); }

void premium_refresh_poll_cb(uloop_timeout *) { feature_unavailable("premium_refresh", "Premium refresh"); }

int premium_refresh_slot_find(const char *iface, bool create) {
  if (!iface || !*iface) return -1;
  slot_table &t = table();
  kx_lock_guard lock(t.lock);
  return find_locked(t, std::string(iface).substr(0, PREMIUM_REFRESH_NAME_MAX), create);
}

int premium_refresh_queue_now(const char *iface) {
  if (!name_usable(iface)) return -1;
  slot_table &t = table();
  {
    kx_lock_guard lock(t.lock);
    const int slot = find_locked(t, iface, true);
    if (slot < 0) return -1;
    t.slots[slot].next_refresh = 0;
    t.slots[slot].refresh_requested = true;
  }
  premium_refresh_rescan_requested.store(1);
  return 0;
}

bool premium_refresh_slot_due(int slot) {
  if (slot < 0 || slot >= PREMIUM_REFRESH_SLOTS) return false;
  slot_table &t = table();
  kx_lock_guard lock(t.lock);
  return !t.slots[slot].name.empty() && t.slots[slot].next_refresh == 0 && t.slots[slot].refresh_requested;
}
