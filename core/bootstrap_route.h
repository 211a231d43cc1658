// The bootstrap route as the HTTP client sees it: the local proxy that gives
// the daemon its own way out when direct access is blocked. The bootstrap
// runtime installs its answers at start-up; with nothing installed there is
// no bootstrap runtime: no proxy to route through and nothing to mark failed.
#pragma once

#include <optional>
#include <string>

constexpr const char *BOOTSTRAP_PROXY_URL = "socks5://127.0.0.2:19999";

struct bootstrap_route_hooks {
  // The proxy URL of the runtime whose proxy works now; none without one.
  std::optional<std::string> (*proxy_url)();
  // The same for one retry of a failed direct request: none while the
  // runtime's carrier-failure cooldown runs (an expired one is cleared first).
  std::optional<std::string> (*retry_proxy_url)();
  // A request through the runtime failed.
  void (*mark_transport_failed)(const char *reason);
  // A caller that asked to abort on bootstrap failure blocks the rebuild.
  void (*rebuild_blocked)(const char *reason);
  // The mode of the active runtime (BOOTSTRAP_ROUTE_MODE_*), 0 without one.
  int (*active_mode)();
};

constexpr int BOOTSTRAP_ROUTE_MODE_NONE = 0;
constexpr int BOOTSTRAP_ROUTE_MODE_VIA_SECTION = 1;
constexpr int BOOTSTRAP_ROUTE_MODE_WHITELIST = 2;

// Installs the runtime's answers (kept by address; none removes them) and
// gives the ones installed before, so a caller can put them back.
const bootstrap_route_hooks *bootstrap_route_install(const bootstrap_route_hooks *hooks);

std::optional<std::string> bootstrap_route_proxy_url();
std::optional<std::string> bootstrap_route_retry_proxy_url();
void bootstrap_route_mark_transport_failed(const char *reason);
void bootstrap_route_rebuild_blocked(const char *reason);
// The active runtime's mode; BOOTSTRAP_ROUTE_MODE_NONE when nothing is installed.
int bootstrap_route_active_mode();
