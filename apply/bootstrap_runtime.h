// The bootstrap runtime: the local proxy on 127.0.0.2 that gives the daemon
// its own way out when direct access is blocked. Two slots (the runtime that
// is active, and the one an apply prepared), the carrier-failure cooldown,
// the rebuild block and the diagnostics in the runtime state document; the
// HTTP client reaches it through core/bootstrap_route.h.
//
// The slots have a lock of their own: the HTTP client's failure path runs on
// any worker thread while an apply changes them. Readers get copies; a
// section snapshot is shared by reference count, so a reader keeps it alive
// whatever a worker does to the slots.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apply/bootstrap_jobs.h"
#include "config/apply_build.h"
#include "core/bootstrap_route.h"

struct config_record;
struct section_record;

constexpr uint64_t BOOTSTRAP_COOLDOWN_MS = 30000;
constexpr int BOOTSTRAP_MIXED_PORT = 19999;

enum bootstrap_mode_t : int {
  BOOTSTRAP_MODE_NONE = 0,
  BOOTSTRAP_MODE_VIA_SECTION = 1,
  BOOTSTRAP_MODE_WHITELIST = 2,
};

// How the prepared slot was filled.
enum bootstrap_prepared_kind : int {
  BOOTSTRAP_PREPARED_NONE = 0,
  BOOTSTRAP_PREPARED_REUSED = 1,     // from the stable live merged runtime
  BOOTSTRAP_PREPARED_REACQUIRE = 2,  // an active runtime existed
  BOOTSTRAP_PREPARED_ACQUIRED = 3,   // none existed
};

struct bootstrap_runtime {
  bool active = false;
  bool merged = false;  // carried by the main sing-box configuration
  bool xray_planned = false;
  bool xray_bridge_ready = false;
  bool confirmed = false;
  bool transport_failed = false;
  uint64_t cooldown_deadline_ms = 0;  // monotonic milliseconds
  uint64_t epoch = 0;
  uint32_t section_fingerprint = 0;
  int mode = BOOTSTRAP_MODE_NONE;
  std::string section;
  std::string source;
  std::string whitelist_fingerprint;
  standalone_section_ptr section_snapshot;
  bool whitelist_external_fallback_used = false;
  // The temporary carrier job carrying the runtime. Only the slot's own
  // record holds the reference; copies handed to readers are views.
  bootstrap_carrier_handle carrier;
};

// What the sing-box generator, the status document and the bus read.
struct bootstrap_runtime_helper_view {
  bool active = false, merged = false, xray_planned = false, xray_bridge_ready = false, temp_attached = false,
       confirmed = false;
  uint64_t epoch = 0;
  int mode = BOOTSTRAP_MODE_NONE;
  std::string section;
  std::string source;
};

// What the HTTP client needs to route through the runtime.
struct bootstrap_transport_spec_t {
  int kind = 0;  // 1: explicit proxy
  std::string proxy_url;
};

const char *bootstrap_mode_name(int mode);

// ---- reading (copies) ----
// The prepared record while an apply has decided on it, else the active one.
std::optional<bootstrap_runtime> bootstrap_runtime_current();
// The active record when it is merged and the main sing-box runs.
std::optional<bootstrap_runtime> bootstrap_runtime_live_merged();
// The runtime whose proxy works now.
std::optional<bootstrap_runtime> bootstrap_runtime_active();
// The same record: the HTTP client's entry point.
std::optional<bootstrap_runtime> bootstrap_runtime_for_transport();
// The proxy URL of bootstrap_runtime_active(), none without one.
std::optional<std::string> bootstrap_runtime_proxy_url();
// 1 and {kind 1, proxy URL} when a usable runtime exists, else 0.
int bootstrap_transport_spec(bootstrap_transport_spec_t *out);
standalone_section_ptr bootstrap_runtime_section();
std::optional<std::string> bootstrap_runtime_section_name();
bool bootstrap_runtime_confirmed();
bool bootstrap_runtime_whitelist_fallback_used();
bootstrap_runtime_helper_view bootstrap_runtime_helper_snapshot();
// The prepared kind and pending flag (for the apply's decisions and tests).
int bootstrap_runtime_prepared_kind(bool *pending);

// true while the record's carrier-failure cooldown runs; out_seconds gets the
// remaining time rounded up (0 otherwise).
bool bootstrap_runtime_cooldown_active(const bootstrap_runtime &record, unsigned *out_seconds);
// Clear an expired cooldown of the record (and of the slot holding it).
void bootstrap_runtime_expire_cooldown(bootstrap_runtime &record, const char *reason);
void bootstrap_runtime_clear_cooldown(bootstrap_runtime &record, const char *reason);

// ---- changes ----
// The slots' share of bootstrap_runtime_prepare (bootstrap_prepare.h):
// decides the prepared slot for an apply from what the slots hold. A one-shot
// command's via-section bootstrap (no daemon keeps a runtime for it) needs a
// carrier of its own, which only the caller can start.
enum bootstrap_slot_decision : int {
  BOOTSTRAP_SLOT_FAILED = -1,
  BOOTSTRAP_SLOT_DECIDED = 0,
  BOOTSTRAP_SLOT_SECTION_CARRIER = 1,        // no runtime was active
  BOOTSTRAP_SLOT_SECTION_CARRIER_AGAIN = 2,  // an active runtime existed
};
// `via_section` is the section a via-section runtime carried by the main
// sing-box takes (the caller resolves it by the candidate rule), none when
// no section may carry it.
int bootstrap_runtime_prepare_slots(const config_record *config, bool force_restage,
                                    const std::optional<std::string> &via_section);
// Stages a record in the prepared slot (a new epoch; active, confirmed as
// given). Takes over the record's carrier reference.
void bootstrap_runtime_stage_prepared(bootstrap_runtime record, int kind);
// Before the main sing-box starts: the prepared record lets its carrier go.
void bootstrap_runtime_detach_prepared_carrier();
// After a successful cutover: the prepared runtime becomes the active one.
void bootstrap_runtime_promote();
// A failed apply: the prepared slot, and a temporary active runtime.
void bootstrap_runtime_discard();
void bootstrap_runtime_discard_all();
// The temporary (carrier-attached) runtime is dropped.
void bootstrap_runtime_release_temporary();
// A request through the runtime failed: a merged runtime cools down for 30 s,
// a temporary carrier is dropped.
void bootstrap_runtime_mark_transport_failed(const char *reason);
// A caller that asked to abort on bootstrap failure blocks the rebuild.
void bootstrap_rebuild_blocked(const char *reason);
void bootstrap_rebuild_unblock();
bool bootstrap_rebuild_is_blocked();
void bootstrap_runtime_persist();

// The record is active and still describes what the configuration asks for:
// the same via-section target with the section's settings unchanged, or the
// same whitelist source and plan with a section snapshot.
bool bootstrap_runtime_matches_config(const config_record *config, const bootstrap_runtime &record);
// The whitelist bootstrap fetches a subscription (not a link, not the Opera
// proxy) whose proxies no confirmed live merged runtime has carried yet.
bool bootstrap_whitelist_confirm_pending(const config_record *config);
// A retained whitelist carrier fetches the subscription again for an apply:
// the lifecycle chose the bootstrap (state bootstrap primary or fallback),
// the record is an active whitelist runtime on a carrier it holds, and the
// whitelist still waits for confirmation.
bool bootstrap_runtime_usable_for_transport(const config_record *config, const bootstrap_runtime &record,
                                            int transport_state);
// The live merged runtime still describes what the configuration asks for.
bool bootstrap_runtime_live_matches_config(const config_record *config);
// The current record is active, not confirmed, and matches the configuration.
bool bootstrap_runtime_unconfirmed_matches(const config_record *config);
// A carrier that passed the start-up probe moves into the prepared slot
// (the handle is taken over and zeroed). 0 or -1.
int bootstrap_runtime_retain_startup_probe(const config_record *config, int mode, bootstrap_carrier_handle *handle);
// The same for a carrier that started but did not pass the probe: the
// record is kept unconfirmed for the main runtime's URL test to recover,
// and the carrier itself is released. 0 or -1.
int bootstrap_runtime_retain_unconfirmed(const config_record *config, int mode, bootstrap_carrier_handle *handle);

// The prepared slot is decided as "nothing": the apply omits the bootstrap.
void bootstrap_runtime_omit_prepared();
// The active merged runtime becomes confirmed; true when it changed.
bool bootstrap_runtime_mark_confirmed();

// Installs a record as the active one (promotion of a preflight, tests).
void bootstrap_runtime_set_active(const bootstrap_runtime &record);

// The daemon's incident reporter for "bootstrap.rebuild".
using bootstrap_incident_fn = void (*)(const char *topic, const char *subject, const char *subject_label,
                                       int severity, int state, const char *reason);
void bootstrap_runtime_set_incident_reporter(bootstrap_incident_fn fn);
// Installs the runtime's answers as the HTTP client's bootstrap route and
// the xray generator's carrier-section hooks (start-up; tests).
void bootstrap_runtime_install_route();

// Milliseconds of the monotonic clock.
uint64_t bootstrap_monotonic_ms();
