// The bootstrap runtime as the HTTP client sees it (see bootstrap_runtime.h).
#include "apply/bootstrap_runtime.h"

#include <mutex>

#include "core/environment.h"
#include "core/logger.h"
#include "core/unavailable.h"

namespace {

constexpr const char *kModule = "bootstrap_runtime";

// The slot is written by the apply (under its lock) and by the failure path
// of any worker that made a request, so it carries a lock of its own.
std::mutex g_mutex;
bootstrap_runtime g_active;
bool g_rebuild_blocked = false;
std::string g_rebuild_blocked_reason;

// A merged runtime works only while the main sing-box runs. Process control
// of sing-box is not part of this build yet, so a merged runtime is never
// usable here.
bool main_singbox_running() {
  feature_unavailable(kModule, "sing-box process control");
  return false;
}

std::optional<bootstrap_runtime> active_locked() {
  if (!g_active.active) return std::nullopt;
  if (g_active.carrier_attached && !g_active.merged) return g_active;
  if (g_active.merged && main_singbox_running()) return g_active;
  return std::nullopt;
}

}  // namespace

uint64_t bootstrap_monotonic_ms() { return static_cast<uint64_t>(env_monotonic_ms()); }

const char *bootstrap_mode_name(int mode) {
  switch (mode) {
    case BOOTSTRAP_MODE_VIA_SECTION: return "via_section";
    case BOOTSTRAP_MODE_WHITELIST: return "whitelist";
    default: return "none";
  }
}

std::optional<bootstrap_runtime> bootstrap_runtime_active() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return active_locked();
}

std::optional<bootstrap_runtime> bootstrap_runtime_for_transport() { return bootstrap_runtime_active(); }

std::optional<std::string> bootstrap_runtime_proxy_url() {
  auto record = bootstrap_runtime_active();
  if (!record) return std::nullopt;
  if (record->carrier_attached && !record->carrier_proxy_url.empty()) return record->carrier_proxy_url;
  return std::string(BOOTSTRAP_PROXY_URL);
}

int bootstrap_transport_spec(bootstrap_transport_spec_t *out) {
  auto url = bootstrap_runtime_proxy_url();
  if (!url) return 0;
  if (out) {
    out->kind = 1;
    out->proxy_url = *url;
  }
  return 1;
}

bool bootstrap_runtime_cooldown_active(const bootstrap_runtime &record, unsigned *out_seconds) {
  if (out_seconds) *out_seconds = 0;
  if (!record.transport_failed) return false;
  uint64_t now = bootstrap_monotonic_ms();
  if (record.cooldown_deadline_ms <= now) return false;
  if (out_seconds) *out_seconds = unsigned((record.cooldown_deadline_ms - now + 999) / 1000);
  return true;
}

void bootstrap_runtime_clear_cooldown(bootstrap_runtime &record, const char *reason) {
  if (!record.transport_failed) return;
  record.transport_failed = false;
  record.cooldown_deadline_ms = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_active.active && g_active.epoch == record.epoch) {
      g_active.transport_failed = false;
      g_active.cooldown_deadline_ms = 0;
    }
  }
  if (reason && *reason) logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap runtime cooldown cleared (%s)", reason);
}

void bootstrap_runtime_expire_cooldown(bootstrap_runtime &record, const char *reason) {
  if (record.transport_failed && !bootstrap_runtime_cooldown_active(record, nullptr))
    bootstrap_runtime_clear_cooldown(record, reason);
}

void bootstrap_runtime_mark_transport_failed(const char *reason) {
  const char *why = reason && *reason ? reason : "unknown";
  auto record = bootstrap_runtime_for_transport();
  if (!record) return;
  bootstrap_runtime_expire_cooldown(*record, "bootstrap cooldown expired");

  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_active.active || g_active.epoch != record->epoch) return;  // replaced meanwhile
  if (g_active.merged) {
    g_active.transport_failed = true;
    g_active.cooldown_deadline_ms = bootstrap_monotonic_ms() + BOOTSTRAP_COOLDOWN_MS;
    bootstrap_runtime snapshot = g_active;
    lock.unlock();
    unsigned seconds = 0;
    bootstrap_runtime_cooldown_active(snapshot, &seconds);
    logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap runtime carrier marked failed for %u sec (%s)",
               seconds ? seconds : unsigned(BOOTSTRAP_COOLDOWN_MS / 1000), why);
    return;
  }
  if (g_active.carrier_attached) {
    g_active = bootstrap_runtime{};
    lock.unlock();
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Bootstrap temporary carrier failed and was removed from the active runtime (%s)", why);
  }
}

void bootstrap_rebuild_blocked(const char *reason) {
  const char *why = reason && *reason ? reason : "bootstrap transport failure";
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_rebuild_blocked = true;
    g_rebuild_blocked_reason = why;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap rebuild blocked: %s", why);
  // The marker belongs in the runtime state document and the incident goes
  // to the notification broker; neither is reachable from this build yet.
  feature_unavailable(kModule, "bootstrap rebuild marker and incident report");
}

void bootstrap_rebuild_unblock() {
  bool was_blocked;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    was_blocked = g_rebuild_blocked;
    g_rebuild_blocked = false;
    g_rebuild_blocked_reason.clear();
  }
  if (was_blocked) logger_log(LOG_LEVEL_INFO, kModule, "Bootstrap rebuild blocked marker cleared");
}

bool bootstrap_rebuild_is_blocked() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_rebuild_blocked;
}

void bootstrap_runtime_set_active(const bootstrap_runtime &record) {
  static uint64_t epoch_counter = 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_active = record;
  if (g_active.active && g_active.epoch == 0) g_active.epoch = ++epoch_counter;
}

void bootstrap_runtime_discard_all() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_active = bootstrap_runtime{};
}

namespace {

std::optional<std::string> retry_proxy_url() {
  auto runtime = bootstrap_runtime_for_transport();
  if (!runtime) return std::nullopt;
  bootstrap_runtime_expire_cooldown(*runtime, "bootstrap cooldown expired");
  if (bootstrap_runtime_cooldown_active(*runtime, nullptr)) return std::nullopt;
  bootstrap_transport_spec_t transport;
  if (bootstrap_transport_spec(&transport) != 1) return std::nullopt;
  return transport.proxy_url;
}

int active_mode() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_active.active ? g_active.mode : BOOTSTRAP_MODE_NONE;
}

const bootstrap_route_hooks kRouteHooks = {
    .proxy_url = bootstrap_runtime_proxy_url,
    .retry_proxy_url = retry_proxy_url,
    .mark_transport_failed = bootstrap_runtime_mark_transport_failed,
    .rebuild_blocked = bootstrap_rebuild_blocked,
    .active_mode = active_mode,
};

}  // namespace

void bootstrap_runtime_install_route() { bootstrap_route_install(&kRouteHooks); }
