// The bootstrap runtime slots (see bootstrap_runtime.h). Carrier references
// leave a slot under the lock and are given back after it, since giving the
// last one back stops the carrier.
#include "apply/bootstrap_runtime.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apply/bootstrap_policy.h"
#include "apply/singbox_process.h"
#include "config/config_record.h"
#include "config/section_record.h"
#include "config/whitelist_source.h"
#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/http_transport_state.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "engine/route_orchestrator.h"
#include "platform/json_ptr.h"
#include "platform/process_wide.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kModule = "bootstrap_runtime";

// The active and the prepared runtime under their lock, and the incident
// reporter installed at start-up. Never destroyed: a worker the daemon
// abandoned at shutdown may still clear a slot while the process exits.
struct runtime_slots {
  kx_mutex lock;
  bootstrap_runtime active GUARDED_BY(lock);
  bootstrap_runtime prepared GUARDED_BY(lock);
  bool pending GUARDED_BY(lock) = false;
  int kind GUARDED_BY(lock) = BOOTSTRAP_PREPARED_NONE;
  uint64_t epoch GUARDED_BY(lock) = 0;
  bootstrap_incident_fn incident = nullptr;
};

runtime_slots &slots() { return process_wide<runtime_slots>(); }

using handle_list = std::vector<bootstrap_carrier_handle>;

// Empties a slot; its carrier reference goes to `out` for release after
// the lock.
void clear_slot(bootstrap_runtime &slot, handle_list *out) {
  if (slot.carrier.attached) out->push_back(std::move(slot.carrier));
  slot = bootstrap_runtime{};
}

void release_all(handle_list &handles) {
  for (bootstrap_carrier_handle &h : handles) bootstrap_job_release(&h);
}

bool attached(const bootstrap_runtime &r) { return r.active && r.carrier.attached; }

// A copy for a reader: its carrier is a view, never released through it.
bootstrap_runtime view(const bootstrap_runtime &r) { return r; }

bootstrap_runtime *current_locked() REQUIRES(slots().lock) {
  if (slots().pending && slots().prepared.active) return &slots().prepared;
  if (slots().active.active) return &slots().active;
  return nullptr;
}

const bootstrap_runtime *active_locked(bool singbox_running) REQUIRES(slots().lock) {
  if (slots().pending && attached(slots().prepared)) return &slots().prepared;
  bool temporary = attached(slots().active) && !slots().active.merged;
  if (slots().pending && !slots().prepared.active) return temporary ? &slots().active : nullptr;
  if (temporary) return &slots().active;
  return slots().active.active && slots().active.merged && singbox_running ? &slots().active : nullptr;
}

bool main_singbox_running() { return singbox_is_running() == 1; }

// The slot holding the runtime of that epoch, none when it was replaced.
bootstrap_runtime *slot_of_epoch_locked(uint64_t epoch) REQUIRES(slots().lock) {
  if (epoch == 0) return nullptr;
  if (slots().active.active && slots().active.epoch == epoch) return &slots().active;
  if (slots().prepared.active && slots().prepared.epoch == epoch) return &slots().prepared;
  return nullptr;
}

json_ptr diagnostics_of(const bootstrap_runtime &r) {
  json_ptr o(json_object_new_object());
  unsigned remaining = 0;
  bool cooling = bootstrap_runtime_cooldown_active(r, &remaining);
  json_object_object_add(o.get(), "active", json_object_new_boolean(1));
  json_object_object_add(o.get(), "mode", json_object_new_string(bootstrap_mode_name(r.mode)));
  json_object_object_add(o.get(), "merged", json_object_new_boolean(r.merged));
  json_object_object_add(o.get(), "temp_attached", json_object_new_boolean(r.carrier.attached));
  json_object_object_add(o.get(), "confirmed", json_object_new_boolean(r.confirmed));
  json_object_object_add(o.get(), "whitelist_external_fallback_used",
                         json_object_new_boolean(r.whitelist_external_fallback_used));
  json_object_object_add(o.get(), "transport_failed", json_object_new_boolean(cooling));
  json_object_object_add(o.get(), "transport_cooldown_remaining_sec", json_object_new_int64(remaining));
  json_object_object_add(o.get(), "invalidated", json_object_new_boolean(0));
  json_object_object_add(o.get(), "epoch", json_object_new_int64(static_cast<int64_t>(r.epoch)));
  json_object_object_add(o.get(), "tag", json_object_new_string("bootstrap"));
  if (!r.section.empty()) json_object_object_add(o.get(), "section", json_object_new_string(r.section.c_str()));
  return o;
}

// The xray generator's view of the carrier section. The snapshot handed out
// stays pinned until the next call, so a worker dropping the runtime
// meanwhile cannot free it under the generator.
standalone_section *xray_carrier_section() {
  struct pin {
    kx_mutex lock;
    standalone_section_ptr section GUARDED_BY(lock);
  };
  pin &pinned = process_wide<pin>();
  standalone_section_ptr snapshot = bootstrap_runtime_section();
  kx_lock_guard lock(pinned.lock);
  pinned.section = std::move(snapshot);
  return pinned.section.get();
}

int routed_to_xray(ProxyConfig *proxy, const section_record *, void *found) {
  if (proxy_orchestrator_route_is(proxy, ROUTE_XRAY)) *static_cast<bool *>(found) = true;
  return 1;
}

// Whether the section snapshot's proxies need xray, judged when the snapshot
// is taken: the helper plan keeps xray wanted for a carrier outside the
// configuration even when its proxies got no bridge port this time.
bool snapshot_plans_xray(const standalone_section_ptr &section) {
  bool found = false;
  if (section) section_for_each_proxy(section->section.get(), section->build, routed_to_xray, &found);
  return found;
}

void set_xray_flag(bool value) {
  {
    kx_lock_guard lock(slots().lock);
    bootstrap_runtime *current = current_locked();
    if (!current) return;
    current->xray_bridge_ready = value;
  }
  bootstrap_runtime_persist();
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

// ---- reading ----------------------------------------------------------------

std::optional<bootstrap_runtime> bootstrap_runtime_current() {
  kx_lock_guard lock(slots().lock);
  const bootstrap_runtime *r = current_locked();
  return r ? std::optional<bootstrap_runtime>(view(*r)) : std::nullopt;
}

std::optional<bootstrap_runtime> bootstrap_runtime_live_merged() {
  bool running = main_singbox_running();
  kx_lock_guard lock(slots().lock);
  if (slots().active.active && slots().active.merged && running) return view(slots().active);
  return std::nullopt;
}

std::optional<bootstrap_runtime> bootstrap_runtime_active() {
  // Asked outside the lock: a process scan must not hold up the slots.
  bool merged;
  {
    kx_lock_guard lock(slots().lock);
    merged = slots().active.active && slots().active.merged;
  }
  bool running = merged && main_singbox_running();
  kx_lock_guard lock(slots().lock);
  const bootstrap_runtime *r = active_locked(running);
  return r ? std::optional<bootstrap_runtime>(view(*r)) : std::nullopt;
}

std::optional<bootstrap_runtime> bootstrap_runtime_for_transport() { return bootstrap_runtime_active(); }

std::optional<std::string> bootstrap_runtime_proxy_url() {
  auto record = bootstrap_runtime_active();
  if (!record) return std::nullopt;
  if (record->carrier.attached && !record->carrier.proxy_url.empty()) return record->carrier.proxy_url;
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

standalone_section_ptr bootstrap_runtime_section() {
  kx_lock_guard lock(slots().lock);
  const bootstrap_runtime *r = current_locked();
  return r ? r->section_snapshot : nullptr;
}

std::optional<std::string> bootstrap_runtime_section_name() {
  kx_lock_guard lock(slots().lock);
  const bootstrap_runtime *r = current_locked();
  if (!r || r->section.empty()) return std::nullopt;
  return r->section;
}

bool bootstrap_runtime_confirmed() {
  kx_lock_guard lock(slots().lock);
  const bootstrap_runtime *r = current_locked();
  return r && r->confirmed;
}

bool bootstrap_runtime_whitelist_fallback_used() {
  kx_lock_guard lock(slots().lock);
  const bootstrap_runtime *r = current_locked();
  return r && r->mode == BOOTSTRAP_MODE_WHITELIST && r->whitelist_external_fallback_used;
}

bootstrap_runtime_helper_view bootstrap_runtime_helper_snapshot() {
  bootstrap_runtime_helper_view out;
  kx_lock_guard lock(slots().lock);
  const bootstrap_runtime *r = current_locked();
  if (!r) return out;
  out.active = r->active;
  out.merged = r->merged;
  out.xray_planned = r->xray_planned;
  out.xray_bridge_ready = r->xray_bridge_ready;
  out.temp_attached = r->carrier.attached;
  out.confirmed = r->confirmed;
  out.epoch = r->epoch;
  out.mode = r->mode;
  out.section = r->section;
  out.source = r->source;
  return out;
}

int bootstrap_runtime_prepared_kind(bool *pending) {
  kx_lock_guard lock(slots().lock);
  if (pending) *pending = slots().pending;
  return slots().kind;
}

// ---- cooldown ---------------------------------------------------------------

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
    kx_lock_guard lock(slots().lock);
    if (bootstrap_runtime *slot = slot_of_epoch_locked(record.epoch)) {
      slot->transport_failed = false;
      slot->cooldown_deadline_ms = 0;
    }
  }
  bootstrap_runtime_persist();
  if (reason && *reason) logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap runtime cooldown cleared (%s)", reason);
}

void bootstrap_runtime_expire_cooldown(bootstrap_runtime &record, const char *reason) {
  if (record.transport_failed && !bootstrap_runtime_cooldown_active(record, nullptr))
    bootstrap_runtime_clear_cooldown(record, reason);
}

// ---- changes ----------------------------------------------------------------

namespace {

// The bootstrap follows the sections as the configuration has them: it is
// settled before any stage of an apply could switch one off.
bool section_usable(const config_record *config, const std::string &name) {
  for (const auto &s : config->sections)
    if (s->uci_name == name) return s->enabled && s->connection_type != SECTION_TYPE_BLOCK;
  return false;
}

}  // namespace

bool bootstrap_runtime_matches_config(const config_record *config, const bootstrap_runtime &r) {
  if (!config || !r.active) return false;
  if (r.mode == BOOTSTRAP_MODE_VIA_SECTION)
    return bootstrap_via_section_configured(config) && r.source == bootstrap_via_section_target(config).value_or("") &&
           !r.section.empty() && section_usable(config, r.section) &&
           kx_uci_settings_crc(r.section.c_str()) == r.section_fingerprint;
  if (r.mode == BOOTSTRAP_MODE_WHITELIST) {
    auto source = bootstrap_whitelist_source(config);
    bootstrap_whitelist_plan plan;
    bootstrap_whitelist_plan_load(&plan, config);
    return source && *source == r.source && r.section_snapshot &&
           bootstrap_whitelist_fingerprint(plan, config).value_or("") == r.whitelist_fingerprint;
  }
  return false;
}

bool bootstrap_whitelist_confirm_pending(const config_record *config) {
  if (bootstrap_whitelist_uses_subscription(config) != 1) return false;
  const std::optional<bootstrap_runtime> live = bootstrap_runtime_live_merged();
  return !live || !live->confirmed || !bootstrap_runtime_matches_config(config, *live);
}

bool bootstrap_runtime_usable_for_transport(const config_record *config, const bootstrap_runtime &r,
                                            int transport_state) {
  return (transport_state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || transport_state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK) &&
         r.active && r.mode == BOOTSTRAP_MODE_WHITELIST && r.carrier.attached && bootstrap_whitelist_confirm_pending(config);
}

namespace {

// A new prepared record for the configuration's bootstrap, or none (logged);
// a via-section record is carried by the section the caller resolved.
std::optional<bootstrap_runtime> build_prepared(const config_record *config, const std::string &fetch_proxy,
                                                bool network_allowed, const std::optional<std::string> &via_section) {
  bootstrap_runtime r;
  r.confirmed = true;
  if (bootstrap_via_section_configured(config)) {
    if (!via_section || via_section->empty()) {
      logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap runtime: failed to resolve live via-section target");
      return std::nullopt;
    }
    r.mode = BOOTSTRAP_MODE_VIA_SECTION;
    r.source = bootstrap_via_section_target(config).value_or("");
    r.section = *via_section;
    r.section_fingerprint = kx_uci_settings_crc(via_section->c_str());
    return r;
  }
  bootstrap_whitelist_plan plan;
  bootstrap_whitelist_plan_load(&plan, config);
  if (plan.source.empty()) return std::nullopt;
  if (!plan.is_opera && whitelist_source_kind(plan.source) == WHITELIST_SOURCE_UNSUPPORTED) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap runtime: unsupported whitelist_proxy source");
    return std::nullopt;
  }
  r.mode = BOOTSTRAP_MODE_WHITELIST;
  r.source = plan.source;
  r.section_snapshot = bootstrap_whitelist_section_build(config, plan, fetch_proxy.c_str(), network_allowed, false);
  auto fingerprint = bootstrap_whitelist_fingerprint(plan, config);
  if (!r.section_snapshot || !fingerprint) return std::nullopt;
  r.section = r.section_snapshot->section->uci_name;
  r.whitelist_fingerprint = *fingerprint;
  r.whitelist_external_fallback_used = r.section_snapshot->build.subscription_used_whitelist_cache;
  r.xray_planned = snapshot_plans_xray(r.section_snapshot);
  return r;
}

// The whitelist subscription fetched again through the carrier the
// preflight kept, so the apply builds from today's proxies: the new
// snapshot replaces the prepared one. 0, or -1 (logged).
int refresh_whitelist_through_carrier(const config_record *config) {
  auto url = bootstrap_runtime_proxy_url();
  bootstrap_whitelist_plan plan;
  bootstrap_whitelist_plan_load(&plan, config);
  plan.fetch_transport = url.value_or("");
  auto fingerprint = url ? bootstrap_whitelist_fingerprint(plan, config) : std::nullopt;
  standalone_section_ptr section =
      fingerprint ? bootstrap_whitelist_section_build(config, plan, url->c_str(), true, false) : nullptr;
  if (!section) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Bootstrap runtime: failed to refresh whitelist subscription through retained preflight carrier");
    return -1;
  }
  {
    kx_lock_guard lock(slots().lock);
    slots().prepared.whitelist_external_fallback_used = section->build.subscription_used_whitelist_cache;
    slots().prepared.xray_planned = snapshot_plans_xray(section);
    slots().prepared.xray_bridge_ready = false;
    slots().prepared.whitelist_fingerprint = *fingerprint;
    slots().prepared.section_snapshot = std::move(section);
  }
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Bootstrap runtime refreshed whitelist subscription through retained preflight carrier");
  return 0;
}

// The runtime namespace and the mixed port of the bootstrap belong to it
// alone: false (logged) when a section claims either.
bool sections_leave_bootstrap_reserved(const config_record *config) {
  for (const auto &s : config->sections) {
    const std::string &name = s->uci_name;
    if (name == "bootstrap" || name.rfind("bootstrap-", 0) == 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s uses reserved runtime namespace 'bootstrap*'", name.c_str());
      return false;
    }
    if (s->mixed_port == BOOTSTRAP_MIXED_PORT) {
      logger_log(LOG_LEVEL_ERR, kModule, "Section %s uses reserved bootstrap mixed port %d",
                 name.empty() ? "(unknown)" : name.c_str(), BOOTSTRAP_MIXED_PORT);
      return false;
    }
  }
  return true;
}

// The transport this apply's own fetches use.
struct prepare_transport {
  bool daemon = false;
  int state = HTTP_TRANSPORT_DIRECT_PRIMARY;
  bool via_bootstrap = false;
  std::string fetch_proxy;  // the preflight carrier's URL when via_bootstrap
  bool network_allowed = false;
  const char *label = "";
};

// None (logged) when the lifecycle chose the bootstrap but its carrier is gone.
std::optional<prepare_transport> read_prepare_transport() {
  prepare_transport t;
  t.daemon = daemon_mode.load() != 0;
  t.state = t.daemon ? http_transport_get_state() : HTTP_TRANSPORT_DIRECT_PRIMARY;
  t.via_bootstrap = t.state == HTTP_TRANSPORT_BOOTSTRAP_PRIMARY || t.state == HTTP_TRANSPORT_BOOTSTRAP_FALLBACK;
  if (t.via_bootstrap) {
    auto url = bootstrap_runtime_proxy_url();
    if (!url) {
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Bootstrap runtime: lifecycle selected bootstrap, but the preflight carrier is unavailable");
      return std::nullopt;
    }
    t.fetch_proxy = *url;
  }
  t.network_allowed = !t.daemon || t.via_bootstrap || t.state == HTTP_TRANSPORT_DIRECT_PRIMARY ||
                      t.state == HTTP_TRANSPORT_DIRECT_FALLBACK;
  t.label = t.daemon ? http_transport_state_label(t.state) : "direct (standalone)";
  logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime prepare uses lifecycle transport %s", t.label);
  return t;
}

// Copies of the prepared and the active slot, their cooldowns expired.
struct slot_views {
  bool pending = false;
  std::optional<bootstrap_runtime> prepared, active;
};

slot_views take_slot_views() {
  slot_views v;
  bootstrap_runtime_prepared_kind(&v.pending);
  {
    kx_lock_guard lock(slots().lock);
    if (slots().pending) v.prepared = view(slots().prepared);
    if (slots().active.active) v.active = view(slots().active);
  }
  if (v.prepared) bootstrap_runtime_expire_cooldown(*v.prepared, "prepared bootstrap cooldown expired");
  if (v.active) bootstrap_runtime_expire_cooldown(*v.active, "bootstrap cooldown expired");
  return v;
}

// A pending prepared record that still fits the configuration stays: the
// end result then, else none.
std::optional<int> keep_pending_prepared(const config_record *config, const bootstrap_runtime &prepared,
                                         const prepare_transport &t, bool force_restage) {
  if (!prepared.active) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime omitted after optional preflight failure");
    bootstrap_runtime_persist();
    return 0;
  }
  if (prepared.carrier.attached && bootstrap_runtime_matches_config(config, prepared)) {
    if (bootstrap_runtime_usable_for_transport(config, prepared, t.state) && refresh_whitelist_through_carrier(config) != 0)
      return -1;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime retained from verified preflight carrier on %s (mode=%s)",
               BOOTSTRAP_PROXY_URL, bootstrap_mode_name(prepared.mode));
    bootstrap_runtime_persist();
    return 0;
  }
  if (!prepared.carrier.attached && !force_restage && bootstrap_runtime_matches_config(config, prepared)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime retained from prepared source snapshot (mode=%s)",
               bootstrap_mode_name(prepared.mode));
    bootstrap_runtime_persist();
    return 0;
  }
  return std::nullopt;
}

// Empties the prepared slot and releases its carrier; `pending` says whether
// an omitted preflight still stands for the next prepare.
void clear_prepared_slot(bool pending) {
  handle_list releases;
  {
    kx_lock_guard lock(slots().lock);
    clear_slot(slots().prepared, &releases);
    slots().pending = pending;
    slots().kind = BOOTSTRAP_PREPARED_NONE;
  }
  release_all(releases);
}

// The active record carried over as the prepared one while the live merged
// runtime is stable and its inputs unchanged (or kept as is during its
// cooldown): the end result then, else none.
std::optional<int> reuse_live_runtime(const config_record *config, std::optional<bootstrap_runtime> &active,
                                      bool live_reuse, bool force_restage) {
  bool changed = active && !bootstrap_runtime_matches_config(config, *active);
  if (changed) bootstrap_runtime_clear_cooldown(*active, "bootstrap inputs changed");
  bool restage = force_restage || changed;
  unsigned remaining = 0;
  if (live_reuse && !restage && active && bootstrap_runtime_cooldown_active(*active, &remaining)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime reuse skipped due to cooldown (%u sec remaining)", remaining);
    bootstrap_runtime_persist();
    return 0;
  }
  if (live_reuse && !restage && active) {
    bootstrap_runtime reused = *active;
    reused.carrier = bootstrap_carrier_handle{};
    bootstrap_runtime_stage_prepared(std::move(reused), BOOTSTRAP_PREPARED_REUSED);
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime reused from stable live merged runtime on %s",
               BOOTSTRAP_PROXY_URL);
    return 0;
  }
  return std::nullopt;
}

// Without a live runtime to reuse: a whitelist needs the carrier the
// lifecycle selected, a Via Section bootstrap the carrier kept for it (in
// the daemon) or its own start (standalone). The end result, else none.
std::optional<int> check_carrier_without_live_runtime(const config_record *config, const prepare_transport &t,
                                                      bool has_active) {
  if (t.via_bootstrap && !bootstrap_via_section_configured(config)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap runtime: selected bootstrap carrier disappeared before whitelist preparation");
    return -1;
  }
  if (bootstrap_via_section_configured(config)) {
    // In the daemon only a preflight carrier the lifecycle kept can carry
    // this apply's fetches; without one the main sing-box carries the
    // section once the apply is done.
    if (t.daemon && t.via_bootstrap) {
      logger_log(LOG_LEVEL_ERR, kModule, "Bootstrap runtime: Via Section preflight carrier was not retained");
      return -1;
    }
    if (!t.daemon) return has_active ? BOOTSTRAP_SLOT_SECTION_CARRIER_AGAIN : BOOTSTRAP_SLOT_SECTION_CARRIER;
  }
  return std::nullopt;
}

// A new prepared record built from the configuration.
int stage_from_configuration(const config_record *config, const prepare_transport &t, bool reacquire,
                             const std::optional<std::string> &via_section) {
  std::optional<bootstrap_runtime> staged = build_prepared(config, t.fetch_proxy, t.network_allowed, via_section);
  if (!staged) return -1;
  int mode = staged->mode;
  int kind = reacquire ? BOOTSTRAP_PREPARED_REACQUIRE : BOOTSTRAP_PREPARED_ACQUIRED;
  bootstrap_runtime_stage_prepared(std::move(*staged), kind);
  if (kind == BOOTSTRAP_PREPARED_REACQUIRE)
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime staged for reacquire using lifecycle transport %s", t.label);
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime prepared from configured %s source (mode=%s)",
               mode == BOOTSTRAP_MODE_WHITELIST ? "whitelist" : "section", bootstrap_mode_name(mode));
  return 0;
}

}  // namespace

int bootstrap_runtime_prepare_slots(const config_record *config, bool force_restage,
                                    const std::optional<std::string> &via_section) {
  if (!config) return -1;
  if (!bootstrap_policy_configured(config)) {
    bootstrap_runtime_omit_prepared();
    return 0;
  }
  if (!sections_leave_bootstrap_reserved(config)) return -1;
  std::optional<prepare_transport> transport = read_prepare_transport();
  if (!transport) return -1;
  const prepare_transport &t = *transport;

  slot_views v = take_slot_views();
  if (v.pending && v.prepared) {
    if (std::optional<int> kept = keep_pending_prepared(config, *v.prepared, t, force_restage)) return *kept;
  }
  bool live_reuse = bootstrap_runtime_live_merged().has_value() &&
                    access(env_path(std::string(SINGBOX_CONFIG_DIR) + "/30-outbounds.json").c_str(), F_OK) == 0;
  if (!live_reuse && t.via_bootstrap && v.pending && v.prepared && v.prepared->carrier.attached) {
    logger_log(LOG_LEVEL_ERR, kModule,
               "Bootstrap runtime: selected preflight carrier does not match the configuration being applied");
    return -1;
  }
  clear_prepared_slot(false);
  if (std::optional<int> reused = reuse_live_runtime(config, v.active, live_reuse, force_restage)) return *reused;
  if (!live_reuse) {
    if (std::optional<int> ended = check_carrier_without_live_runtime(config, t, v.active.has_value())) return *ended;
  }
  return stage_from_configuration(config, t, live_reuse || v.active, via_section);
}

bool bootstrap_runtime_live_matches_config(const config_record *config) {
  auto live = bootstrap_runtime_live_merged();
  return config && live && bootstrap_runtime_matches_config(config, *live);
}

bool bootstrap_runtime_unconfirmed_matches(const config_record *config) {
  auto current = bootstrap_runtime_current();
  return config && current && current->active && !current->confirmed && bootstrap_runtime_matches_config(config, *current);
}

namespace {

// The prepared record a carrier handle describes, or none (-1 for the caller).
std::optional<bootstrap_runtime> record_of_handle(const config_record *config, int mode,
                                                  bootstrap_carrier_handle *handle, bool unconfirmed) {
  bootstrap_runtime r;
  if (mode == BOOTSTRAP_MODE_WHITELIST) {
    auto source = bootstrap_whitelist_source(config);
    if (!source) return std::nullopt;
    if (!handle->snapshot) {
      if (!unconfirmed)
        logger_log(LOG_LEVEL_ERR, kModule,
                   "Bootstrap runtime: startup whitelist probe succeeded but section snapshot was not retained");
      return std::nullopt;
    }
    bootstrap_whitelist_plan plan;
    bootstrap_whitelist_plan_load(&plan, config);
    auto fingerprint = bootstrap_whitelist_fingerprint(plan, config);
    if (!fingerprint) return std::nullopt;
    r.mode = BOOTSTRAP_MODE_WHITELIST;
    r.source = *source;
    r.section_snapshot = std::move(handle->snapshot);
    r.whitelist_external_fallback_used = handle->snapshot_fallback_used;
    r.xray_planned = snapshot_plans_xray(r.section_snapshot);
    r.section = r.section_snapshot->section->uci_name;
    r.whitelist_fingerprint = *fingerprint;
    return r;
  }
  if (mode != BOOTSTRAP_MODE_VIA_SECTION || !bootstrap_via_section_configured(config) || handle->section.empty())
    return std::nullopt;
  if (unconfirmed && !section_usable(config, handle->section)) return std::nullopt;
  r.mode = BOOTSTRAP_MODE_VIA_SECTION;
  r.source = bootstrap_via_section_target(config).value_or("");
  r.section = handle->section;
  r.section_fingerprint = kx_uci_settings_crc(handle->section.c_str());
  return r;
}

int retain(const config_record *config, int mode, bootstrap_carrier_handle *handle, bool unconfirmed) {
  if (!config || !handle || (!unconfirmed && !handle->attached)) return -1;
  {
    handle_list releases;
    {
      kx_lock_guard lock(slots().lock);
      clear_slot(slots().prepared, &releases);
      slots().pending = false;
      slots().kind = BOOTSTRAP_PREPARED_NONE;
    }
    release_all(releases);
  }
  std::optional<bootstrap_runtime> record = record_of_handle(config, mode, handle, unconfirmed);
  if (!record) return -1;
  bool had_active;
  {
    kx_lock_guard lock(slots().lock);
    had_active = slots().active.active;
  }
  const int kind = had_active ? BOOTSTRAP_PREPARED_REACQUIRE : BOOTSTRAP_PREPARED_ACQUIRED;
  record->confirmed = !unconfirmed;
  if (unconfirmed) {
    bootstrap_job_release(handle);
  } else {
    record->carrier = std::move(*handle);
    *handle = bootstrap_carrier_handle{};
  }
  const char *mode_name = bootstrap_mode_name(record->mode);
  bootstrap_runtime_stage_prepared(std::move(*record), kind);
  if (unconfirmed)
    logger_log(LOG_LEVEL_WARN, kModule,
               "Bootstrap runtime retained without readiness confirmation for main runtime merge (mode=%s)", mode_name);
  else
    logger_log(LOG_LEVEL_DEBUG, kModule, "Bootstrap runtime retained from startup probe on %s (mode=%s)",
               BOOTSTRAP_PROXY_URL, mode_name);
  return 0;
}

}  // namespace

int bootstrap_runtime_retain_startup_probe(const config_record *config, int mode, bootstrap_carrier_handle *handle) {
  return retain(config, mode, handle, false);
}

int bootstrap_runtime_retain_unconfirmed(const config_record *config, int mode, bootstrap_carrier_handle *handle) {
  return retain(config, mode, handle, true);
}

void bootstrap_runtime_omit_prepared() {
  clear_prepared_slot(true);
  bootstrap_runtime_persist();
}

bool bootstrap_runtime_mark_confirmed() {
  {
    kx_lock_guard lock(slots().lock);
    if (!slots().active.active || !slots().active.merged || slots().active.confirmed) return false;
    slots().active.confirmed = true;
  }
  bootstrap_runtime_persist();
  return true;
}

void bootstrap_runtime_stage_prepared(bootstrap_runtime record, int kind) {
  handle_list releases;
  {
    kx_lock_guard lock(slots().lock);
    clear_slot(slots().prepared, &releases);
    record.active = true;
    record.merged = false;
    record.transport_failed = false;
    record.cooldown_deadline_ms = 0;
    record.epoch = ++slots().epoch;
    slots().prepared = std::move(record);
    slots().pending = true;
    slots().kind = kind;
  }
  release_all(releases);
  bootstrap_runtime_persist();
}

void bootstrap_runtime_detach_prepared_carrier() {
  handle_list releases;
  {
    kx_lock_guard lock(slots().lock);
    if (!slots().pending || !attached(slots().prepared)) return;
    releases.push_back(std::move(slots().prepared.carrier));
    slots().prepared.carrier = bootstrap_carrier_handle{};
  }
  release_all(releases);
  bootstrap_runtime_persist();
}

void bootstrap_runtime_promote() {
  handle_list releases;
  std::vector<std::pair<int, std::string>> logs;  // level, text
  {
    kx_lock_guard lock(slots().lock);
    bool had = slots().active.active;
    int old_mode = slots().active.mode, kind = slots().kind;
    std::string old_section = slots().active.section;
    if (!slots().pending && slots().active.active && slots().active.merged) {
      logs.push_back({LOG_LEVEL_DEBUG, std::string("Bootstrap runtime preserved in main config without restaging (mode=") +
                                           bootstrap_mode_name(slots().active.mode) + ")"});
    } else {
      clear_slot(slots().active, &releases);
      if (slots().pending && slots().prepared.active) {
        slots().active = std::move(slots().prepared);
        slots().prepared = bootstrap_runtime{};
        slots().active.merged = true;
        const char *mode = bootstrap_mode_name(slots().active.mode);
        logs.push_back({LOG_LEVEL_DEBUG, std::string("Bootstrap runtime promoted to main config (mode=") + mode + ")"});
        if (kind == BOOTSTRAP_PREPARED_REACQUIRE)
          logs.push_back({LOG_LEVEL_DEBUG, std::string("Bootstrap runtime reacquired in main config on ") +
                                               BOOTSTRAP_PROXY_URL + " (mode=" + mode + ")"});
        if (had && old_mode != slots().active.mode)
          logs.push_back({LOG_LEVEL_WARN, std::string("Bootstrap runtime mode changed: ") + bootstrap_mode_name(old_mode) +
                                              " -> " + mode});
        if (had && old_section != slots().active.section)
          logs.push_back({LOG_LEVEL_INFO, "Bootstrap runtime selected section changed: " +
                                              (old_section.empty() ? std::string("(none)") : old_section) + " -> " +
                                              (slots().active.section.empty() ? std::string("(none)") : slots().active.section)});
      } else {
        logs.push_back({LOG_LEVEL_DEBUG, "Bootstrap runtime cleared from main config"});
      }
      slots().pending = false;
    }
    slots().kind = BOOTSTRAP_PREPARED_NONE;
  }
  release_all(releases);
  for (const auto &[level, text] : logs) logger_log(level, kModule, "%s", text.c_str());
  bootstrap_runtime_persist();
}

void bootstrap_runtime_discard() {
  handle_list releases;
  {
    kx_lock_guard lock(slots().lock);
    clear_slot(slots().prepared, &releases);
    if (slots().active.active && !slots().active.merged) clear_slot(slots().active, &releases);
    slots().pending = false;
    slots().kind = BOOTSTRAP_PREPARED_NONE;
  }
  release_all(releases);
  bootstrap_runtime_persist();
}

void bootstrap_runtime_discard_all() {
  handle_list releases;
  {
    kx_lock_guard lock(slots().lock);
    clear_slot(slots().prepared, &releases);
    clear_slot(slots().active, &releases);
    slots().pending = false;
    slots().kind = BOOTSTRAP_PREPARED_NONE;
  }
  release_all(releases);
  bootstrap_runtime_persist();
}

void bootstrap_runtime_release_temporary() {
  handle_list releases;
  bool changed = false;
  {
    kx_lock_guard lock(slots().lock);
    if (slots().pending && attached(slots().prepared)) {
      clear_slot(slots().prepared, &releases);
      slots().pending = false;
      slots().kind = BOOTSTRAP_PREPARED_NONE;
      changed = true;
    } else if (attached(slots().active) && !slots().active.merged) {
      clear_slot(slots().active, &releases);
      changed = true;
    }
  }
  release_all(releases);
  if (changed) bootstrap_runtime_persist();
}

void bootstrap_runtime_mark_transport_failed(const char *reason) {
  const char *why = reason && *reason ? reason : "unknown";
  auto record = bootstrap_runtime_for_transport();
  if (!record) return;
  bootstrap_runtime_expire_cooldown(*record, "bootstrap cooldown expired");

  handle_list releases;
  std::vector<std::pair<int, std::string>> logs;
  {
    kx_lock_guard lock(slots().lock);
    bootstrap_runtime *slot = slot_of_epoch_locked(record->epoch);
    if (!slot) return;  // replaced meanwhile
    if (slot == &slots().active && slots().active.merged) {
      slots().active.transport_failed = true;
      slots().active.cooldown_deadline_ms = bootstrap_monotonic_ms() + BOOTSTRAP_COOLDOWN_MS;
      bool same = slots().pending && slots().prepared.active && slots().prepared.mode == slots().active.mode &&
                  slots().prepared.source == slots().active.source &&
                  (slots().active.mode == BOOTSTRAP_MODE_WHITELIST ? slots().prepared.whitelist_fingerprint == slots().active.whitelist_fingerprint
                                                             : slots().prepared.section == slots().active.section);
      if (same) {
        clear_slot(slots().prepared, &releases);
        slots().pending = false;
        slots().kind = BOOTSTRAP_PREPARED_NONE;
        logs.push_back({LOG_LEVEL_WARN, "Prepared bootstrap runtime dropped after transport failure to avoid immediate "
                                        "re-promotion"});
      }
      unsigned seconds = 0;
      bootstrap_runtime_cooldown_active(slots().active, &seconds);
      char text[160];
      snprintf(text, sizeof(text), "Bootstrap runtime carrier marked failed for %u sec (%s)",
               seconds ? seconds : unsigned(BOOTSTRAP_COOLDOWN_MS / 1000), why);
      logs.push_back({LOG_LEVEL_WARN, text});
    } else if (slot == &slots().active) {
      clear_slot(slots().active, &releases);
      logs.push_back({LOG_LEVEL_DEBUG,
                      std::string("Bootstrap temporary carrier failed and was removed from the active runtime (") + why + ")"});
    } else {
      clear_slot(slots().prepared, &releases);
      slots().pending = false;
      slots().kind = BOOTSTRAP_PREPARED_NONE;
      logs.push_back({LOG_LEVEL_WARN, "Bootstrap temporary carrier failed and was removed from the prepared runtime"});
    }
  }
  release_all(releases);
  bootstrap_runtime_persist();
  for (const auto &[level, text] : logs) logger_log(level, kModule, "%s", text.c_str());
}

void bootstrap_rebuild_blocked(const char *reason) {
  const char *why = reason && *reason ? reason : "bootstrap transport failure";
  runtime_state_set_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED, why);
  logger_log(LOG_LEVEL_WARN, kModule, "Bootstrap rebuild blocked: %s", why);
  if (slots().incident) slots().incident("bootstrap.rebuild", "", "", 1, 0, "transport_failed");
}

void bootstrap_rebuild_unblock() {
  if (runtime_state_get_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED) != 1) return;
  runtime_state_clear_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED);
  logger_log(LOG_LEVEL_INFO, kModule, "Bootstrap rebuild blocked marker cleared");
  if (slots().incident) slots().incident("bootstrap.rebuild", "", "", 1, 1, "available");
}

bool bootstrap_rebuild_is_blocked() { return runtime_state_get_marker(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED) == 1; }

void bootstrap_runtime_persist() {
  std::optional<bootstrap_runtime> current = bootstrap_runtime_current();
  runtime_state_txn txn;
  if (!txn.ok()) {
    if (current) logger_log(LOG_LEVEL_WARN, kModule, "Failed to persist bootstrap runtime diagnostics");
    return;
  }
  json_object *doc = txn.doc(), *bootstrap = nullptr;
  bool have = json_object_object_get_ex(doc, "bootstrap", &bootstrap) && json_object_is_type(bootstrap, json_type_object);
  if (!current) {
    if (!have || !json_object_object_get_ex(bootstrap, "runtime", nullptr)) return;
    json_object_object_del(bootstrap, "runtime");
    if (json_object_object_length(bootstrap) == 0) json_object_object_del(doc, "bootstrap");
    txn.save();
    return;
  }
  json_ptr fresh = diagnostics_of(*current);
  json_object *stored = nullptr;
  if (have && json_object_object_get_ex(bootstrap, "runtime", &stored) && json_object_equal(stored, fresh.get())) return;
  if (!have) {
    bootstrap = json_object_new_object();
    json_object_object_add(doc, "bootstrap", bootstrap);
  }
  json_object_object_add(bootstrap, "runtime", fresh.release());
  if (txn.save() != 0) logger_log(LOG_LEVEL_WARN, kModule, "Failed to persist bootstrap runtime diagnostics");
}

void bootstrap_runtime_set_active(const bootstrap_runtime &record) {
  handle_list releases;
  {
    kx_lock_guard lock(slots().lock);
    clear_slot(slots().active, &releases);
    slots().active = record;
    if (slots().active.active && slots().active.epoch == 0) slots().active.epoch = ++slots().epoch;
  }
  release_all(releases);
  bootstrap_runtime_persist();
}

void bootstrap_runtime_set_incident_reporter(bootstrap_incident_fn fn) { slots().incident = fn; }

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
  kx_lock_guard lock(slots().lock);
  return slots().active.active ? slots().active.mode : BOOTSTRAP_MODE_NONE;
}

const bootstrap_route_hooks kRouteHooks = {
    .proxy_url = bootstrap_runtime_proxy_url,
    .retry_proxy_url = retry_proxy_url,
    .mark_transport_failed = bootstrap_runtime_mark_transport_failed,
    .rebuild_blocked = bootstrap_rebuild_blocked,
    .active_mode = active_mode,
};

}  // namespace

void bootstrap_runtime_install_route() {
  bootstrap_route_install(&kRouteHooks);
  xray_bootstrap_hooks hooks;
  hooks.section = xray_carrier_section;
  hooks.set_xray_flag = set_xray_flag;
  xray_bootstrap_hooks_install(hooks);
}
