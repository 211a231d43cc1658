// The route_localnet baseline hook (see route_localnet_baseline.h).
#include "core/route_localnet_baseline.h"

#include <atomic>

namespace {
std::atomic<route_localnet_baseline_reader> g_reader{nullptr};
}  // namespace

void route_localnet_baseline_install(route_localnet_baseline_reader reader) { g_reader.store(reader); }

int route_localnet_baseline_read(std::string &out) {
  route_localnet_baseline_reader reader = g_reader.load();
  return reader ? reader(out) : 0;
}
