// Once-only reports of features missing from this build (see unavailable.h).
#include "core/unavailable.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "core/logger.h"

namespace {
std::mutex g_mutex;
std::set<std::string> g_reported;
std::atomic<bool> g_reached{false};
}  // namespace

void feature_unavailable(const char *module, const char *feature) {
  g_reached.store(true);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_reported.insert(feature).second) return;
  }
  logger_log(LOG_LEVEL_ERR, module, "%s is not available in this build", feature);
  // Said on standard error too, unless the log already goes there.
  if (!(logger_get_sinks() & LOGGER_SINK_STDERR))
    fprintf(stderr, "kestrelix: %s is not available in this build\n", feature);
}

bool feature_unavailable_reached() { return g_reached.load(); }
