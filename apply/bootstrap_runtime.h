// The bootstrap runtime: the local proxy that gives the daemon its own way
// out when direct access is blocked, the carrier-failure cooldown and the
// rebuild block; the HTTP client reaches it through core/bootstrap_route.h. Only the active slot exists
// so far; preparing, promoting and persisting runtimes comes with the apply
// pipeline, and until then no runtime is ever installed in production, so the
// client reads "no bootstrap".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bootstrap_route.h"

constexpr uint64_t BOOTSTRAP_COOLDOWN_MS = 30000;

enum bootstrap_mode_t : int {
  BOOTSTRAP_MODE_NONE = 0,
  BOOTSTRAP_MODE_VIA_SECTION = 1,
  BOOTSTRAP_MODE_WHITELIST = 2,
};

struct bootstrap_runtime {
  bool active = false;
  bool merged = false;     // carried by the main sing-box configuration
  bool confirmed = false;
  bool transport_failed = false;
  uint64_t cooldown_deadline_ms = 0;  // CLOCK_MONOTONIC milliseconds
  uint64_t epoch = 0;
  int mode = BOOTSTRAP_MODE_NONE;
  std::string section;
  std::string source;
  // A temporary carrier is attached: its proxy carries the runtime, not the
  // main sing-box. An empty URL means the default bootstrap proxy.
  bool carrier_attached = false;
  std::string carrier_proxy_url;
};

// What the HTTP client needs to route through the runtime.
struct bootstrap_transport_spec_t {
  int kind = 0;  // 1: explicit proxy
  std::string proxy_url;
};

const char *bootstrap_mode_name(int mode);

// The runtime whose proxy works now (a copy; the slot may change at any time).
std::optional<bootstrap_runtime> bootstrap_runtime_active();
// The same record: the HTTP client's entry point.
std::optional<bootstrap_runtime> bootstrap_runtime_for_transport();
// The proxy URL of bootstrap_runtime_active(), none without one.
std::optional<std::string> bootstrap_runtime_proxy_url();
// 1 and {kind 1, proxy URL} when a usable runtime exists, else 0.
int bootstrap_transport_spec(bootstrap_transport_spec_t *out);

// true while the record's carrier-failure cooldown runs; out_seconds gets the
// remaining time rounded up (0 otherwise).
bool bootstrap_runtime_cooldown_active(const bootstrap_runtime &record, unsigned *out_seconds);
// Clear an expired cooldown of the record (and of the slot that holds the
// same runtime).
void bootstrap_runtime_expire_cooldown(bootstrap_runtime &record, const char *reason);
void bootstrap_runtime_clear_cooldown(bootstrap_runtime &record, const char *reason);

// A request through the runtime failed: a merged runtime cools down for 30 s,
// a temporary carrier is dropped.
void bootstrap_runtime_mark_transport_failed(const char *reason);
// A caller that asked to abort on bootstrap failure blocks the rebuild.
void bootstrap_rebuild_blocked(const char *reason);
void bootstrap_rebuild_unblock();
bool bootstrap_rebuild_is_blocked();

// Installing and clearing the active slot: the entry the transport preflight
// and the promotion of an apply use; tests use it to stand a runtime up.
void bootstrap_runtime_set_active(const bootstrap_runtime &record);
void bootstrap_runtime_discard_all();

// Installs the runtime's answers as the HTTP client's bootstrap route
// (start-up; tests that stand a runtime up).
void bootstrap_runtime_install_route();

// Milliseconds of CLOCK_MONOTONIC (wall clock when it cannot be read).
uint64_t bootstrap_monotonic_ms();
