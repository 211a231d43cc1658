// The HTTP client's view of the bootstrap runtime (see bootstrap_route.h).
#include "core/bootstrap_route.h"

#include <atomic>

namespace {
std::atomic<const bootstrap_route_hooks *> g_hooks{nullptr};
}  // namespace

const bootstrap_route_hooks *bootstrap_route_install(const bootstrap_route_hooks *hooks) {
  return g_hooks.exchange(hooks);
}

std::optional<std::string> bootstrap_route_proxy_url() {
  const bootstrap_route_hooks *hooks = g_hooks.load();
  return hooks ? hooks->proxy_url() : std::nullopt;
}

std::optional<std::string> bootstrap_route_retry_proxy_url() {
  const bootstrap_route_hooks *hooks = g_hooks.load();
  return hooks ? hooks->retry_proxy_url() : std::nullopt;
}

void bootstrap_route_mark_transport_failed(const char *reason) {
  if (const bootstrap_route_hooks *hooks = g_hooks.load()) hooks->mark_transport_failed(reason);
}

void bootstrap_route_rebuild_blocked(const char *reason) {
  if (const bootstrap_route_hooks *hooks = g_hooks.load()) hooks->rebuild_blocked(reason);
}

int bootstrap_route_active_mode() {
  const bootstrap_route_hooks *hooks = g_hooks.load();
  return hooks && hooks->active_mode ? hooks->active_mode() : BOOTSTRAP_ROUTE_MODE_NONE;
}
