// Once-only reports of work this process cannot do (see unavailable.h).
#include "core/unavailable.h"

#include <atomic>
#include <cstdio>
#include <set>
#include <string>

#include "core/logger.h"
#include "core/thread_annotations.h"
#include "platform/process_wide.h"

namespace {
// The features already reported, under the lock, and whether any was reached.
struct unavailable_state {
  kx_mutex lock;
  std::set<std::string> reported GUARDED_BY(lock);
  std::atomic<bool> reached{false};
};
unavailable_state &unavailable() { return process_wide<unavailable_state>(); }
}  // namespace

void feature_unavailable(const char *module, const char *feature) {
  unavailable().reached.store(true);
  {
    kx_lock_guard lock(unavailable().lock);
    if (!unavailable().reported.insert(feature).second) return;
  }
  logger_log(LOG_LEVEL_ERR, module, "%s is not available in this process", feature);
  // Said on standard error too, unless the log already goes there.
  if (!(logger_get_sinks() & LOGGER_SINK_STDERR))
    fprintf(stderr, "kestrelix: %s is not available in this process\n", feature);
}

bool feature_unavailable_reached() { return unavailable().reached.load(); }

void feature_unavailable_forget() {
  kx_lock_guard lock(unavailable().lock);
  unavailable().reported.clear();
  unavailable().reached.store(false);
}
