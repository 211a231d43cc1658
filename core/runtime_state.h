// The runtime state document /tmp/kestrelix/runtime_state.json: facts shared
// between the daemon's reloads and one-shot command-line invocations (DNS
// recovery requests and returns, markers, tracked pids, small per-subsystem
// records, remembered selector preferences). It is only read or changed in a
// transaction that holds the process lock and an exclusive flock on
// runtime_state.lock, so concurrent processes never lose or tear a change.
//
// Every operation below is one whole transaction, except the "_locked"
// helpers and the document accessors, which run inside a transaction the
// caller holds. A caller with keys of its own uses runtime_state_txn:
//
//   runtime_state_txn txn;
//   if (!txn.ok()) return -1;
//   ... change txn.doc() with the JSON helpers ...
//   return changed ? txn.save() : 0;
//
// Transactions nest on one thread: an inner one reuses the outer document
// and never ends it. The flock wait is bounded; a lock that cannot be had in
// time fails the transaction like any other open failure.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_ptr.h"

inline constexpr const char *RUNTIME_STATE_DEFAULT_PATH = "/tmp/kestrelix/runtime_state.json";
inline constexpr const char *RUNTIME_STATE_DEFAULT_LOCK_PATH = "/tmp/kestrelix/runtime_state.lock";
inline constexpr const char *RUNTIME_STATE_DEFAULT_STALE_PATH = "/etc/kestrelix/stale_cache/runtime_state.json";
constexpr int RUNTIME_STATE_LOCK_WAIT_MS = 5000;
constexpr size_t RUNTIME_STATE_KEY_MAX = 255;

enum dns_recovery_flag_t : int {
  DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED = 0,  // requests
  DNS_RECOVERY_FLAG_NEEDS_RECOVERY = 1,          // requests
  DNS_RECOVERY_FLAG_RECOVERY_FAILED = 2,         // status
  DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING = 3,      // status
  DNS_RECOVERY_FLAG_BOOTSTRAP_RETRY_PENDING = 4, // status; see runtime_state_set_bootstrap_retry
};

enum runtime_marker_t : int {
  RUNTIME_MARKER_SINGBOX_STOPPED = 0,
  RUNTIME_MARKER_API_SWITCH_STOP_ONCE = 1,
  RUNTIME_MARKER_EMPTY_CONFIG_RETRY = 2,
  RUNTIME_MARKER_CONFIG_INVALID = 3,
  RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED = 4,
  RUNTIME_MARKER_HEALTH_SUSPENDED = 5,
  RUNTIME_MARKER_HEALTH_ROLLBACK_DONE = 6,
  RUNTIME_MARKER_NO_INTERNET = 7,
  RUNTIME_MARKER_STARTUP_DEFERRED = 8,
  RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED = 9,
  RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED = 10,
  RUNTIME_MARKER_CLASH_API_INCIDENT = 11,
  RUNTIME_MARKER_BADIFACE_RECOVERY_FAILED = 12,
};

// Widths of the return record texts, terminator included (texts are cut to
// one less when read back).
constexpr size_t DNS_RETURN_TYPE_SIZE = 16;
constexpr size_t DNS_MAIN_RETURN_SERVER_SIZE = 256;
constexpr size_t DNS_BOOTSTRAP_RETURN_SERVER_SIZE = 128;
constexpr size_t DNS_RETURN_PHASE_SIZE = 32;
constexpr size_t DNS_RETURN_RESULT_SIZE = 64;

// The main DNS return record (dns_recovery.return.main).
struct dns_main_return_t {
  std::string original_type;
  std::string original_server;
  std::string active_type;
  std::string active_server;
  std::string phase;
  int64_t last_probe_at = 0;
  std::string last_probe_result;
};

// The bootstrap DNS return record (dns_recovery.return.bootstrap).
struct dns_bootstrap_return_t {
  std::string original_type;
  std::string original_server;
  std::string active_type;
  std::string active_server;
  std::string phase;
  int64_t last_probe_at = 0;
  std::string last_probe_result;
};

struct dns_recovery_pending_t {
  bool pending = false;
  bool has_return = false;
};

// ---------------------------------------------------------------------------
// Paths (process-wide): the defaults above, below the environment's root.
// The self-test redirect: document, "<document>.lock", no stale-cache copy.
void runtime_state_redirect(const std::string &document);
// Back to the defaults.
void runtime_state_reset_paths();
std::string runtime_state_document_path();

// ---------------------------------------------------------------------------
// Transactions.

// The process lock (re-entrant on the owning thread).
void runtime_state_lock();
void runtime_state_unlock();
// Begin / end a transaction; the caller holds the process lock. open returns
// 0 or -1; an open inside an open transaction of the same thread only counts
// a level, and the matching close only uncounts it.
int runtime_state_open();
void runtime_state_close();
// Write the document (parent created, pretty text, atomic replace, 0600).
int runtime_state_save();
// The document of the open transaction (borrowed), or none.
json_object *runtime_state_doc();
// The file as a JSON object; none when missing, unreadable, not JSON or not
// an object. *refused, when given, tells a file that is there but could not
// be read or parsed now (its memory, the parse budget) from one that holds
// nothing: that one must not be taken for an empty state.
json_ptr runtime_state_load_file(const std::string &path, bool *refused = nullptr);

class runtime_state_txn {
 public:
  runtime_state_txn();
  ~runtime_state_txn();
  runtime_state_txn(const runtime_state_txn &) = delete;
  runtime_state_txn &operator=(const runtime_state_txn &) = delete;

  bool ok() const { return ok_; }
  json_object *doc() const { return runtime_state_doc(); }
  int save() const { return ok_ ? runtime_state_save() : -1; }

 private:
  bool ok_ = false;
};

// Document accessors (inside a transaction). With create a missing member,
// or one that is not an object, is replaced by a new empty object.
json_object *runtime_state_dns_recovery(bool create);
json_object *runtime_state_processes(bool create);
json_object *runtime_state_interfaces(bool create);
json_object *runtime_state_dns_return_object(const char *which, bool create);  // "main" / "bootstrap"
int runtime_state_flag_get_locked(int flag);
int runtime_state_flag_set_locked(int flag, bool value, int *changed);
int runtime_state_delete_marker_locked(int marker, int *changed);
int runtime_state_delete_return_locked(const char *which);  // 1 when deleted
int runtime_state_put_main_return_locked(const dns_main_return_t &rec);
int runtime_state_put_bootstrap_return_locked(const dns_bootstrap_return_t &rec);
int runtime_state_read_main_return_locked(dns_main_return_t *out);        // 1 complete
int runtime_state_read_bootstrap_return_locked(dns_bootstrap_return_t *out);

// Validation and names.
bool runtime_state_marker_valid(int marker);
bool runtime_state_key_valid(const char *key);
const char *runtime_state_flag_name(int flag);      // none for an invalid flag
const char *runtime_state_marker_name(int marker);  // none for an invalid marker

// ---------------------------------------------------------------------------
// Whole transactions.
int runtime_state_get_flag(int flag);
int runtime_state_set_flag(int flag, bool value);  // flags 0..3
int runtime_state_get_bootstrap_retry(uint32_t *fingerprint);
int runtime_state_set_bootstrap_retry(bool pending, uint32_t fingerprint);

int runtime_state_get_marker(int marker, std::string *out = nullptr, size_t size = 256);
int runtime_state_set_marker(int marker, const char *text);
int runtime_state_clear_marker(int marker);
int runtime_state_clear_recovery_markers(bool full);

int runtime_state_get_pid(const char *key, int *pid);
int runtime_state_set_pid(const char *key, int pid);
int runtime_state_delete_pid(const char *key);

// The time of the last sing-box package install attempt (Unix seconds), -1
// when none is recorded; the setter returns 0 or -1.
int64_t runtime_state_get_singbox_reconcile_at();
int runtime_state_set_singbox_reconcile_at(int64_t when);

int runtime_state_get_sections_runtime_enabled();
int runtime_state_set_sections_runtime_enabled(int count);

// owners 0..3, pending 0 "none", 1 "enable", 2 "restore"; the baseline comes
// from the firewall's route_localnet record (core/route_localnet_baseline.h).
int runtime_state_set_route_localnet(int owners, int pending);
// The same with the baseline given (at most 15 characters, non-empty).
int runtime_state_set_route_localnet_record(int owners, int pending, const std::string &baseline);
int runtime_state_clear_route_localnet();
int runtime_state_clear_global_exclude_geoip();

std::optional<std::string> runtime_state_get_component_versions();
// Replaces component_versions with the object when it is missing or differs
// (saved only then): 0 stored or already equal, -1 failure.
int runtime_state_put_component_versions(json_object *versions);
int runtime_state_delete_component_versions(const std::vector<std::string> &names);
int runtime_state_clear_badiface_retry();
int runtime_state_delete_subscription_tag(const char *tag);
int runtime_state_store_selector_preference(const char *selector, const char *member);

std::optional<std::string> runtime_state_get_dns_recovery_json(const char *key);
int runtime_state_set_dns_recovery_json(const char *key, const char *json_text);
int runtime_state_dns_recovery_delete(const char *key);
int runtime_state_clear_main_cycle();
int runtime_state_clear_engine_backup();
int runtime_state_clear_dns_recovery();

int runtime_state_store_dns_returns(const dns_main_return_t *main_rec, const dns_bootstrap_return_t *bootstrap_rec);
int runtime_state_swap_dns_returns(const dns_main_return_t *expected_main, const dns_main_return_t *new_main,
                                   const dns_bootstrap_return_t *expected_bootstrap,
                                   const dns_bootstrap_return_t *new_bootstrap);
int runtime_state_clear_dns_returns(bool main_rec, bool bootstrap_rec);
int runtime_state_clear_main_return();
int runtime_state_clear_bootstrap_return();
int runtime_state_get_main_return(dns_main_return_t *out);
int runtime_state_get_bootstrap_return(dns_bootstrap_return_t *out);
int runtime_state_dns_recovery_pending(dns_recovery_pending_t *out);
