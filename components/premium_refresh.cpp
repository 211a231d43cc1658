// Premium refresh (see premium_refresh.h): scan and completion on the loop,
// the worker on its own thread touching only its context, the shared result
// and the done flag.
#include "components/premium_refresh.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "components/amnezia_premium.h"
#include "components/wg_import.h"
#include "config/status_cache.h"
#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/http_transport_state.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/string_utils.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "platform/loop.h"

std::atomic<int> premium_refresh_rescan_requested{0};

namespace {

constexpr const char *kModule = "daemon";

constexpr size_t kLastErrorMax = 127;
constexpr size_t kStateListMax = 4096;
constexpr int64_t kRefreshLeadSeconds = 600;  // refresh this long before the expiry
constexpr int kScanBusyMs = 1000;
constexpr int kScanRetryMs = 60000;
constexpr int kScanIdleMs = 3600000;
constexpr int kScanAfterCompletionMs = 100;
constexpr int kPollMs = 250;
constexpr int64_t kRetryAfterTroubleSeconds = 60;
constexpr int64_t kDeferredSeconds = 1;
constexpr int kFailuresMax = 3;
constexpr std::array<int64_t, 3> kBackoffSeconds{300, 900, 3600};
constexpr const char *kBootstrapAddress = "127.0.0.2";
constexpr int kBootstrapPort = 19999;
constexpr uint32_t RELOAD_REASON_FULL_REBUILD = 0x1;

// Results of one refresh.
constexpr int REFRESH_OK = 0;
constexpr int REFRESH_FAILED = -1;
constexpr int REFRESH_DEFERRED = -4;

struct refresh_slot {
  std::string iface;  // empty: free
  int64_t next_refresh = 0;
  bool requested = false;
  int failures = 0;
  std::string last_error;
};

struct refresh_context {
  std::string iface, source;
  amnezia_premium_meta meta;
  std::string primary_proxy, fallback_proxy;
};

struct refresh_result {
  std::string iface;
  int code = REFRESH_FAILED;
  bool imported = false, endpoint_changed = false, discard = false;
  bool fallback_used = false, first_attempt_direct = false, fallback_configured = false;
  std::string message;
};

struct refresh_state {
  kx_mutex slots_lock;
  std::array<refresh_slot, PREMIUM_REFRESH_SLOTS> slots GUARDED_BY(slots_lock);
  premium_refresh_hooks hooks;  // set once at start-up, before the loop runs
  std::atomic<bool> running{false}, done{false}, cancel{false};
  pthread_t thread{};
  refresh_result result;  // the worker's until `done`, the loop's after
};

refresh_state &state() {
  static refresh_state s;
  return s;
}

int64_t now_seconds() { return env_wall_time(); }

int find_slot_index(refresh_state &s, const std::string &name, bool claim) REQUIRES(s.slots_lock) {
  if (name.empty()) return -1;
  std::string iface = name.substr(0, PREMIUM_REFRESH_NAME_MAX);
  int free_slot = -1;
  for (int i = 0; i < PREMIUM_REFRESH_SLOTS; ++i) {
    if (s.slots[size_t(i)].iface == iface) return i;
    if (free_slot < 0 && s.slots[size_t(i)].iface.empty()) free_slot = i;
  }
  if (!claim || free_slot < 0) return -1;
  s.slots[size_t(free_slot)] = refresh_slot{};
  s.slots[size_t(free_slot)].iface = iface;
  return free_slot;
}

refresh_slot *find_slot(refresh_state &s, const std::string &iface, bool claim) REQUIRES(s.slots_lock) {
  int index = find_slot_index(s, iface, claim);
  return index < 0 ? nullptr : &s.slots[size_t(index)];
}

bool daemon_busy() {
  const premium_refresh_hooks &h = state().hooks;
  return daemon_shutdown_requested.load() != 0 || (h.daemon_busy && h.daemon_busy());
}

bool iface_exists(const std::string &iface) {
  std::string type;
  return kx_uci_get("network", iface.c_str(), nullptr, type) == 0 && type == "interface";
}

std::string bootstrap_proxy() { return str_format("http://%s:%d", kBootstrapAddress, kBootstrapPort); }

// The interface to refresh next and when it is due.
struct due_choice {
  std::string iface;
  int64_t due = 0;
};

std::optional<due_choice> choose_due(const std::string &list) {
  std::optional<due_choice> best;
  refresh_state &s = state();
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\n', start);
    if (end == std::string::npos) end = list.size();
    std::string iface = list.substr(start, end - start);
    start = end + 1;
    if (!iface_exists(iface)) {
      if (amnezia_premium_state_remove(iface) == 0) {
        premium_refresh_slot_clear(iface);
        logger_log(LOG_LEVEL_INFO, kModule, "Removed orphan Amnezia Premium state for %s", iface.c_str());
      } else {
        logger_log(LOG_LEVEL_WARN, kModule, "Failed to remove orphan Amnezia Premium state for %s", iface.c_str());
      }
      continue;
    }
    int64_t now = now_seconds(), expiry = 0, due = now, next = 0;
    bool requested = false;
    {
      kx_lock_guard lock(s.slots_lock);
      if (refresh_slot *slot = find_slot(s, iface, false)) {
        requested = slot->requested;
        next = slot->next_refresh;
      }
    }
    if (!requested && amnezia_premium_get_expiry(iface, &expiry) == 1 && expiry > kRefreshLeadSeconds)
      due = expiry - kRefreshLeadSeconds;
    due = std::max(due, next);
    if (!best || due < best->due) best = due_choice{iface, due};
  }
  return best;
}

// The worker's context, or none (the slot is then put off and the reason
// logged where there is one).
std::optional<refresh_context> build_context(const std::string &iface, const http_transport_info_t &transport) {
  refresh_context ctx;
  ctx.iface = iface;
  if (amnezia_premium_get_source(iface, &ctx.source) != 0) return std::nullopt;
  if (amnezia_premium_meta_load(iface, &ctx.meta) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Premium interface %s has invalid optional country metadata; refreshing without it",
               iface.c_str());
    ctx.meta = amnezia_premium_meta{};
  }
  if (transport.state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || transport.state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK) {
    ctx.primary_proxy = bootstrap_proxy();
  } else if (tcp_port_listening(kBootstrapAddress, kBootstrapPort) && state().hooks.bootstrap_proxy_url &&
             state().hooks.bootstrap_proxy_url()) {
    ctx.fallback_proxy = bootstrap_proxy();
  }
  return ctx;
}

// Whether the refresh may go on: the state and the interface are still there.
bool still_wanted(const refresh_context &ctx, refresh_result &r) {
  if (amnezia_premium_state_exists(ctx.iface) == 1 && iface_exists(ctx.iface)) return true;
  r.discard = amnezia_premium_state_exists(ctx.iface) != 1 || !iface_exists(ctx.iface);
  return false;
}

// What the importer did not report keeps its saved value.
amnezia_premium_meta merged_meta(const amnezia_premium_meta &fresh, const amnezia_premium_meta &saved) {
  amnezia_premium_meta out = fresh;
  if (!out.server_country_code) out.server_country_code = saved.server_country_code;
  if (!out.server_country_name) out.server_country_name = saved.server_country_name;
  if (!out.available_countries) out.available_countries = saved.available_countries;
  return out;
}

void import_locked(const refresh_context &ctx, const std::string &config, const std::string &expires,
                   const amnezia_premium_meta &fresh, refresh_result &r) {
  bool same = false;
  std::string compare_error;
  if (wg_endpoint_compare(ctx.iface, config, &same, &compare_error) != 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule,
               "Premium interface %s endpoint could not be compared (%s); config reload will follow refresh",
               ctx.iface.c_str(), compare_error.empty() ? "unknown reason" : compare_error.c_str());
    same = false;
  }
  r.endpoint_changed = !same;
  r.code = amnezia_premium_import(ctx.iface, ctx.source, config, expires, merged_meta(fresh, ctx.meta), &r.message);
  r.imported = r.code == REFRESH_OK;
}

void apply_refresh(const refresh_context &ctx, const std::string &config, const std::string &expires,
                   const amnezia_premium_meta &fresh, refresh_result &r) {
  if (expires.empty()) {
    r.message = "Amnezia Premium refresh returned no valid expiry";
    r.code = REFRESH_FAILED;
    return;
  }
  r.code = REFRESH_DEFERRED;
  if (premium_refresh_should_cancel() || !still_wanted(ctx, r)) return;
  const premium_refresh_hooks &h = state().hooks;
  if (!h.apply_trylock || h.apply_trylock() != 0) return;
  if (!premium_refresh_should_cancel() && still_wanted(ctx, r)) import_locked(ctx, config, expires, fresh, r);
  h.apply_unlock();
}

void run_refresh(const refresh_context &ctx, refresh_result &r) {
  r.iface = ctx.iface;
  r.first_attempt_direct = ctx.primary_proxy.empty();
  r.fallback_configured = !ctx.fallback_proxy.empty();
  const char *country = ctx.meta.server_country_code ? ctx.meta.server_country_code->c_str() : nullptr;
  auto cancel = [] { return premium_refresh_should_cancel() != 0; };
  std::string config, expires;
  amnezia_premium_meta fresh;
  bool retry = false;
  r.code = amnezia_premium_fetch(ctx.source, country, ctx.primary_proxy.empty() ? nullptr : ctx.primary_proxy.c_str(),
                                 AMNEZIA_PREMIUM_REFRESH, cancel, &config, &expires, &fresh, &r.message, &retry);
  if (r.code != REFRESH_OK && retry && r.fallback_configured && ctx.fallback_proxy != ctx.primary_proxy) {
    if (premium_refresh_should_cancel()) {
      r.message = "Amnezia Premium refresh cancelled";
      r.code = REFRESH_DEFERRED;
      return;
    }
    r.fallback_used = true;
    r.code = amnezia_premium_fetch(ctx.source, country, ctx.fallback_proxy.c_str(), AMNEZIA_PREMIUM_REFRESH, cancel,
                                   &config, &expires, &fresh, &r.message, nullptr);
  }
  if (r.code == REFRESH_OK) apply_refresh(ctx, config, expires, fresh, r);
}

void *refresh_worker(void *arg) {
  std::unique_ptr<refresh_context> ctx(static_cast<refresh_context *>(arg));
  refresh_result r;
  run_refresh(*ctx, r);
  state().result = std::move(r);
  kx_uci_free_context();
  state().done.store(true);
  return nullptr;
}

int start_worker(const due_choice &chosen, const http_transport_info_t &transport) {
  refresh_state &s = state();
  std::optional<refresh_context> ctx = build_context(chosen.iface, transport);
  if (!ctx) {
    premium_refresh_slot_set_deadline(chosen.iface, kRetryAfterTroubleSeconds);
    return kScanRetryMs;
  }
  s.cancel.store(false);
  s.done.store(false);
  s.running.store(true);
  auto *owned = new refresh_context(std::move(*ctx));
  int rc = worker_thread_create(&s.thread, WORKER_STACK_1M, refresh_worker, owned);
  if (rc != 0) {
    s.running.store(false);
    delete owned;
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to start Premium refresh worker: %s", strerror(rc));
    premium_refresh_slot_set_deadline(chosen.iface, kRetryAfterTroubleSeconds);
    return kScanRetryMs;
  }
  logger_log(LOG_LEVEL_INFO, kModule, "Premium interface %s refresh started via %s", chosen.iface.c_str(),
             http_transport_state_label(transport.state));
  if (s.hooks.arm_poll) s.hooks.arm_poll(kPollMs);
  return -1;
}

std::string bootstrap_detail(const refresh_result &r) {
  if (!r.first_attempt_direct || r.fallback_configured) return {};
  bool listening = tcp_port_listening(kBootstrapAddress, kBootstrapPort);
  return str_format("; bootstrap fallback %s:%d %s", kBootstrapAddress, kBootstrapPort,
                    listening ? "is listening now but was not configured" : "is not listening");
}

void book_failure(const refresh_result &r) {
  std::string error = r.message.empty() ? "unknown error" : r.message.substr(0, kLastErrorMax);
  std::string detail = bootstrap_detail(r);
  int64_t delay = kBackoffSeconds[0];
  bool first = true;
  refresh_state &s = state();
  {
    kx_lock_guard lock(s.slots_lock);
    if (refresh_slot *slot = find_slot(s, r.iface, true)) {
      first = slot->failures == 0 || slot->last_error != error;
      slot->failures = first ? 1 : std::min(slot->failures + 1, kFailuresMax);
      slot->last_error = error;
      slot->requested = false;
      delay = kBackoffSeconds[size_t(slot->failures - 1)];
      slot->next_refresh = now_seconds() + delay;
    }
  }
  const char *via = r.fallback_used ? " after bootstrap fallback" : "";
  if (first)
    logger_log(LOG_LEVEL_WARN, kModule, "Premium interface %s refresh failed%s: %s%s; retry in %u seconds",
               r.iface.c_str(), via, error.c_str(), detail.c_str(), unsigned(delay));
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Premium interface %s refresh still failing%s: %s%s; retry in %u seconds",
               r.iface.c_str(), via, error.c_str(), detail.c_str(), unsigned(delay));
}

void book_import(const refresh_result &r) {
  int64_t expiry = 0;
  if (amnezia_premium_get_expiry(r.iface, &expiry) != 1 || premium_status_set_expiry(r.iface, expiry) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "Premium interface %s was refreshed, but runtime status expiry could not be updated",
               r.iface.c_str());
  premium_refresh_slot_clear(r.iface);
  logger_log(LOG_LEVEL_INFO, kModule, "Premium interface %s config refreshed%s%s", r.iface.c_str(),
             r.fallback_used ? " via bootstrap fallback" : "",
             r.endpoint_changed ? "; endpoint changed, config reload requested"
                                : "; endpoint unchanged, config reload skipped");
  if (r.endpoint_changed && state().hooks.request_reload) state().hooks.request_reload(RELOAD_REASON_FULL_REBUILD);
}

// Adds or updates the interface's expiry in one section entry: 1 when the
// entry changed, 0 when it does not name the interface, -1 when memory was
// short.
int set_entry_expiry(json_object *entry, const std::string &iface, int64_t expire_at) {
  json_object *meta = json_member(entry, "premium_interfaces_meta");
  bool found = false;
  if (meta && json_object_is_type(meta, json_type_array)) {
    for (size_t i = 0, n = json_object_array_length(meta); i < n; ++i) {
      json_object *item = json_object_array_get_idx(meta, i);
      const char *name = json_object_is_type(item, json_type_object) ? json_get_string(item, "interface") : nullptr;
      if (!name || iface != name) continue;
      if (!json_put(item, "expire_at", json_object_new_int64(expire_at))) return -1;
      found = true;
    }
  }
  if (found) return 1;
  const char *applied = json_get_string(entry, "applied_interface");
  bool uses = applied && iface == applied;
  json_object *extra = json_member(entry, "applied_extra_vpn_interfaces");
  for (const std::string &name : json_array_strings(extra)) uses = uses || name == iface;
  if (!uses) return 0;
  if (!meta || !json_object_is_type(meta, json_type_array)) {
    meta = json_object_new_array();
    if (!json_put(entry, "premium_interfaces_meta", meta)) return -1;
  }
  json_object *item = json_object_new_object();
  if (!json_push(meta, item) || !json_put(item, "interface", json_new_string(iface)) ||
      !json_put(item, "expire_at", json_object_new_int64(expire_at)))
    return -1;
  return 1;
}

}  // namespace

void premium_refresh_install_hooks(premium_refresh_hooks hooks) { state().hooks = std::move(hooks); }

int premium_refresh_worker_active() { return state().running.load() ? 1 : 0; }

int premium_refresh_worker_done() { return state().done.load() ? 1 : 0; }

void premium_refresh_request_stop() { state().cancel.store(true); }

void premium_refresh_join() {
  refresh_state &s = state();
  if (!s.running.load()) return;
  pthread_join(s.thread, nullptr);
  s.running.store(false);
  s.done.store(false);
  s.cancel.store(false);
}

int premium_refresh_should_cancel() { return state().cancel.load() || daemon_busy() ? 1 : 0; }

int premium_refresh_scan() {
  refresh_state &s = state();
  if (daemon_shutdown_requested.load() != 0 || s.running.load()) return -1;
  if (daemon_busy()) return kScanBusyMs;
  std::string list;
  if (amnezia_premium_state_list(&list, kStateListMax) != 0) {
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to scan Amnezia Premium refresh state");
    return kScanRetryMs;
  }
  std::optional<due_choice> chosen = choose_due(list);
  if (!chosen) return kScanIdleMs;
  int64_t now = now_seconds();
  if (chosen->due > now) return int(std::min<int64_t>((chosen->due - now) * 1000, kScanIdleMs));
  if (!amnezia_premium_importer_available()) return kScanRetryMs;
  http_transport_info_t transport;
  if (http_transport_get_info(&transport) != 0 || transport.state == HTTP_TRANSPORT_UNKNOWN ||
      transport.state == HTTP_TRANSPORT_CHECKING)
    return kScanBusyMs;
  if (!transport.usable) return kScanRetryMs;
  return start_worker(*chosen, transport);
}

void premium_refresh_complete() {
  refresh_state &s = state();
  pthread_join(s.thread, nullptr);
  s.done.store(false);
  s.running.store(false);
  s.cancel.store(false);
  refresh_result r = std::move(s.result);
  if (r.imported) {
    book_import(r);
  } else if (r.discard) {
    premium_refresh_slot_clear(r.iface);
    logger_log(LOG_LEVEL_INFO, kModule, "Premium interface %s refresh result discarded because the interface was removed",
               r.iface.c_str());
  } else if (r.code == REFRESH_DEFERRED) {
    premium_refresh_slot_set_deadline(r.iface, kDeferredSeconds);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Premium interface %s refresh deferred for higher-priority work",
               r.iface.c_str());
  } else {
    book_failure(r);
  }
  if (s.hooks.arm_scan) s.hooks.arm_scan(kScanAfterCompletionMs);
}

void premium_refresh_scan_cb(uloop_timeout *t) {
  int next = premium_refresh_scan();
  if (next >= 0) uloop_timeout_set(t, next);
}

void premium_refresh_poll_cb(uloop_timeout *t) {
  refresh_state &s = state();
  if (!s.running.load()) return;
  if (premium_refresh_worker_done()) {
    premium_refresh_complete();
    return;
  }
  uloop_timeout_set(t, kPollMs);
}

void premium_refresh_slot_set_deadline(const std::string &iface, int64_t seconds) {
  refresh_state &s = state();
  kx_lock_guard lock(s.slots_lock);
  if (refresh_slot *slot = find_slot(s, iface, true)) slot->next_refresh = now_seconds() + seconds;
}

void premium_refresh_slot_clear(const std::string &iface) {
  refresh_state &s = state();
  kx_lock_guard lock(s.slots_lock);
  if (refresh_slot *slot = find_slot(s, iface, false)) *slot = refresh_slot{};
}

int premium_refresh_slot_find(const char *iface, bool create) {
  if (!iface) return -1;
  refresh_state &s = state();
  kx_lock_guard lock(s.slots_lock);
  return find_slot_index(s, iface, create);
}

int premium_refresh_queue_now(const char *iface) {
  if (!iface || !*iface || strlen(iface) > PREMIUM_REFRESH_NAME_MAX) return -1;
  refresh_state &s = state();
  {
    kx_lock_guard lock(s.slots_lock);
    refresh_slot *slot = find_slot(s, iface, true);
    if (!slot) return -1;
    slot->next_refresh = 0;
    slot->requested = true;
  }
  premium_refresh_rescan_requested.store(1);
  return 0;
}

bool premium_refresh_slot_due(int index) {
  if (index < 0 || index >= PREMIUM_REFRESH_SLOTS) return false;
  refresh_state &s = state();
  kx_lock_guard lock(s.slots_lock);
  const refresh_slot &slot = s.slots[size_t(index)];
  return !slot.iface.empty() && slot.next_refresh == 0 && slot.requested;
}

std::optional<premium_refresh_slot_view> premium_refresh_slot_get(const std::string &iface) {
  refresh_state &s = state();
  kx_lock_guard lock(s.slots_lock);
  refresh_slot *slot = find_slot(s, iface, false);
  if (!slot) return std::nullopt;
  return premium_refresh_slot_view{slot->next_refresh, slot->requested, slot->failures, slot->last_error};
}

int premium_status_set_expiry(const std::string &iface, int64_t expire_at) {
  if (iface.empty() || expire_at <= 0) return -1;
  std::string path = status_live_document_path();
  // Read, change and write as one step against the apply's own writes.
  kx_lock_guard lock(status_document_lock());
  if (access(path.c_str(), F_OK) != 0) return errno == ENOENT ? 0 : -1;
  std::optional<std::string> text = file_read_all(path.c_str());
  json_ptr doc = text ? json_parse_object_strict(*text) : nullptr;
  if (!doc) return -1;
  bool changed = false;
  json_object_object_foreach(doc.get(), name, entry) {
    (void)name;
    if (!json_object_is_type(entry, json_type_object)) continue;
    const int set = set_entry_expiry(entry, iface, expire_at);
    if (set < 0) return -1;
    changed = changed || set > 0;
  }
  if (!changed) return 0;
  // A document whose text was refused is not written: the one before stays.
  const std::string out = json_to_text(doc.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
  if (out.empty()) return -1;
  return file_write_atomic(path.c_str(), out, 0644) == 0 ? 0 : -1;
}
