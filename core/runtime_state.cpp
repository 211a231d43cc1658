// The runtime state store: one JSON document changed in transactions under a
// process lock and an exclusive flock, shared with command-line invocations.
#include "core/runtime_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/route_localnet_baseline.h"
#include "platform/process_wide.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kModule = "runtime_state";
constexpr size_t k_route_localnet_baseline_max = 15;

// Five flags, then thirteen markers.
constexpr const char *k_names[18] = {
    "verification_requested", "needs_recovery",      "recovery_failed",           "main_retry_pending",
    "bootstrap_retry_pending", "singbox_stopped",    "api_switch_stop_once",      "empty_config_retry",
    "config_invalid",         "bootstrap_rebuild_blocked", "health_suspended",    "health_rollback_done",
    "no_internet",            "startup_deferred",    "singbox_recovery_failed",   "clash_api_recovery_failed",
    "clash_api_incident",     "badiface_recovery_failed",
};
constexpr int k_flag_count = 5;
constexpr int k_marker_count = 13;

// The process's side of the document, in one place with its lock.
struct process_state {
  // Process lock: a mutex with an owner thread and a depth, so that a thread
  // that already holds it can open a nested transaction instead of
  // deadlocking.
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
  int lock_depth = 0;

  // Guarded by mutex. Empty: the document at its fixed place.
  std::string redirect;
  int open_depth = 0;
  unique_fd lock_fd;
  json_ptr doc;

  // The lock file's directory as last made (guarded by mutex): it is made
  // once per process, not on every transaction; when it has gone since, the
  // open fails with ENOENT and it is made again.
  std::string lock_dir_made;
};
process_state &process() { return process_wide<process_state>(); }

bool held_by_me() { return process().owner.load() == std::this_thread::get_id(); }

// Where the document, its lock and the stale-cache copy are; the caller
// holds the process lock.
std::string doc_path() {
  return process().redirect.empty() ? env_path(RUNTIME_STATE_DEFAULT_PATH) : process().redirect;
}
std::string lock_path() {
  return process().redirect.empty() ? env_path(RUNTIME_STATE_DEFAULT_LOCK_PATH) : process().redirect + ".lock";
}
std::string stale_path() { return process().redirect.empty() ? env_path(RUNTIME_STATE_DEFAULT_STALE_PATH) : ""; }

unique_fd open_lock_file(const std::string &lock) {
  size_t slash = lock.find_last_of('/');
  std::string lock_dir = slash == std::string::npos ? std::string() : lock.substr(0, slash);
  auto make_dir = [&] {
    if (lock_dir.empty()) return true;
    if (mkdir_p(lock_dir.c_str(), 0755) != 0) return false;
    process().lock_dir_made = lock_dir;
    return true;
  };
  if (process().lock_dir_made != lock_dir && !make_dir()) return unique_fd();
  auto open_lock = [&] {
    return unique_fd(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  };
  unique_fd fd = open_lock();
  if (!fd && errno == ENOENT && !lock_dir.empty() && make_dir()) fd = open_lock();
  return fd;
}

// Exclusive flock, polled so a stuck holder cannot block us for ever.
bool lock_file(int fd, const std::string &path) {
  const int64_t deadline = env_deadline_ns(RUNTIME_STATE_LOCK_WAIT_MS);
  int pause = 1;
  while (true) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (env_monotonic_ns() >= deadline) {
      logger_log(LOG_LEVEL_WARN, kModule, "Timed out waiting for the runtime state lock %s", path.c_str());
      return false;
    }
    env_sleep_ms(pause);
    if (pause < 20) pause *= 2;
  }
}

json_object *member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (obj == nullptr || !json_object_is_type(obj, json_type_object)) return nullptr;
  if (!json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

// Deletes key from obj; true when something was deleted.
bool del(json_object *obj, const char *key) {
  if (obj == nullptr || !json_object_is_type(obj, json_type_object)) return false;
  if (!json_object_object_get_ex(obj, key, nullptr)) return false;
  json_object_object_del(obj, key);
  return true;
}

// Drops parent.key when it is an empty object.
void drop_if_empty(json_object *parent, const char *key) {
  json_object *v = member(parent, key);
  if (v != nullptr && json_object_is_type(v, json_type_object) && json_object_object_length(v) == 0)
    json_object_object_del(parent, key);
}

// Sets parent.key to a string unless it already holds the same text.
bool set_string(json_object *parent, const char *key, const std::string &text, bool *changed) {
  json_object *cur = member(parent, key);
  if (cur != nullptr && json_object_is_type(cur, json_type_string) &&
      text == std::string_view(json_object_get_string(cur), static_cast<size_t>(json_object_get_string_len(cur)))) {
    return true;
  }
  if (!json_put(parent, key, json_object_new_string_len(text.data(), static_cast<int>(text.size())))) return false;
  *changed = true;
  return true;
}

bool set_int(json_object *parent, const char *key, int64_t value, bool *changed) {
  json_object *cur = member(parent, key);
  if (cur != nullptr && json_object_is_type(cur, json_type_int) && json_object_get_int64(cur) == value) return true;
  if (!json_put(parent, key, json_object_new_int64(value))) return false;
  *changed = true;
  return true;
}

std::string cut(const char *text, size_t size) {
  if (text == nullptr || size == 0) return {};
  std::string s(text);
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

// The flag's place: requests for 0-1, status for 2-4.
const char *flag_place(int flag) { return flag <= 1 ? "requests" : "status"; }

bool flag_valid(int flag) { return flag >= 0 && flag < k_flag_count; }

// Runs fn inside one whole transaction; fn returns the operation's result and
// sets *changed when the document must be written. A failing fn writes
// nothing (its partial change dies with the transaction); a failed save is
// the operation's result.
template <typename Fn>
int with_txn(int failure, Fn fn) {
  runtime_state_txn txn;
  if (!txn.ok()) return failure;
  bool changed = false;
  int rc = fn(txn.doc(), &changed);
  if (rc < 0) return rc;
  if (changed && txn.save() != 0) return -1;
  return rc;
}

// A generic return record view over the two record types.
template <typename Rec>
int put_return(const char *which, const Rec &rec) {
  if (rec.original_type.empty() || rec.original_server.empty() || rec.active_type.empty() ||
      rec.active_server.empty())
    return -1;
  json_object *returns = json_get_or_add_object(runtime_state_dns_recovery(true), "return", true);
  if (returns == nullptr) return -1;
  json_ptr record(json_object_new_object());
  json_ptr original(json_object_new_object());
  json_ptr active(json_object_new_object());
  if (!record || !original || !active) return -1;
  bool ok = json_put(original.get(), "type", json_object_new_string(rec.original_type.c_str())) &&
            json_put(original.get(), "server", json_object_new_string(rec.original_server.c_str())) &&
            json_put(active.get(), "type", json_object_new_string(rec.active_type.c_str())) &&
            json_put(active.get(), "server", json_object_new_string(rec.active_server.c_str())) &&
            json_put(record.get(), "original", original.release()) &&
            json_put(record.get(), "active", active.release()) &&
            json_put(record.get(), "phase",
                json_object_new_string(rec.phase.empty() ? "fallback_active" : rec.phase.c_str())) &&
            json_put(record.get(), "last_probe_at", json_object_new_int64(rec.last_probe_at)) &&
            json_put(record.get(), "last_probe_result", json_object_new_string(rec.last_probe_result.c_str()));
  if (!ok) return -1;
  return json_put(returns, which, record.release()) ? 0 : -1;
}

template <typename Rec>
int read_return(const char *which, Rec *out, size_t server_size, bool bootstrap) {
  if (out == nullptr) return 0;
  *out = Rec{};
  json_object *record = runtime_state_dns_return_object(which, false);
  json_object *original = member(record, "original");
  json_object *active = member(record, "active");
  if (record == nullptr || !json_object_is_type(original, json_type_object) ||
      !json_object_is_type(active, json_type_object))
    return 0;
  out->original_type = cut(json_get_string(original, "type"), DNS_RETURN_TYPE_SIZE);
  out->original_server = cut(json_get_string(original, "server"), server_size);
  out->active_type = cut(json_get_string(active, "type"), DNS_RETURN_TYPE_SIZE);
  out->active_server = cut(json_get_string(active, "server"), server_size);
  out->phase = cut(json_get_string(record, "phase"), DNS_RETURN_PHASE_SIZE);
  json_object *at = member(record, "last_probe_at");
  if (at != nullptr && json_object_is_type(at, json_type_int)) out->last_probe_at = json_object_get_int64(at);
  out->last_probe_result = cut(json_get_string(record, "last_probe_result"), DNS_RETURN_RESULT_SIZE);
  if (bootstrap) {
    if (out->original_type.empty()) out->original_type = "udp";
    if (out->active_type.empty()) out->active_type = "udp";
    return !out->original_server.empty() && !out->active_server.empty() ? 1 : 0;
  }
  return !out->original_type.empty() && !out->original_server.empty() && !out->active_type.empty() &&
                 !out->active_server.empty()
             ? 1
             : 0;
}

template <typename Rec>
bool same_return(const Rec &a, const Rec &b) {
  return a.original_type == b.original_type && a.original_server == b.original_server &&
         a.active_type == b.active_type && a.active_server == b.active_server && a.phase == b.phase &&
         a.last_probe_at == b.last_probe_at && a.last_probe_result == b.last_probe_result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths

void runtime_state_redirect(const std::string &document) {
  runtime_state_lock();
  process().redirect = document;
  runtime_state_unlock();
}

void runtime_state_reset_paths() { runtime_state_redirect(""); }

std::string runtime_state_document_path() {
  runtime_state_lock();
  std::string p = doc_path();
  runtime_state_unlock();
  return p;
}

// ---------------------------------------------------------------------------
// Transactions

void runtime_state_lock() {
  if (held_by_me()) {
    ++process().lock_depth;
    return;
  }
  process().mutex.lock();
  process().owner.store(std::this_thread::get_id());
  process().lock_depth = 1;
}

void runtime_state_unlock() {
  if (!held_by_me()) return;
  if (--process().lock_depth > 0) return;
  process().owner.store(std::thread::id());
  process().mutex.unlock();
}

int runtime_state_open() {
  if (!held_by_me()) return -1;  // the process lock keeps threads apart
  if (process().open_depth > 0) {
    ++process().open_depth;
    return 0;
  }
  const std::string lock = lock_path();
  unique_fd fd = open_lock_file(lock);
  if (!fd) return -1;
  if (!lock_file(fd.get(), lock)) return -1;
  // A state that is there but cannot be held now is not replaced by an
  // empty one: the transaction fails instead.
  bool refused = false;
  json_ptr doc = runtime_state_load_file(doc_path(), &refused);
  if (refused) return -1;
  if (!doc) doc.reset(json_object_new_object());
  if (!doc) return -1;  // closing fd releases the flock
  if (!json_has_key(doc.get(), "version") && !json_put(doc.get(), "version", json_object_new_int(1))) return -1;
  process().lock_fd = std::move(fd);
  process().doc = std::move(doc);
  process().open_depth = 1;
  return 0;
}

void runtime_state_close() {
  if (!held_by_me() || process().open_depth == 0) return;
  if (--process().open_depth > 0) return;  // an inner close never ends the outer transaction
  process().doc.reset();
  process().lock_fd.reset();  // closing the descriptor releases the flock
}

int runtime_state_save() {
  if (!held_by_me() || process().open_depth == 0 || !process().doc) return -1;
  return json_save_file(process().doc.get(), doc_path().c_str());
}

json_object *runtime_state_doc() {
  if (!held_by_me() || process().open_depth == 0) return nullptr;
  return process().doc.get();
}

json_ptr runtime_state_load_file(const std::string &path, bool *refused) {
  if (refused) *refused = false;
  if (path.empty() || !file_exists(path.c_str())) return nullptr;
  bool no_memory = false;
  auto text = file_read_all(path.c_str(), &no_memory);
  const json_parse_share share(text ? std::string_view(*text) : std::string_view(), kModule, path.c_str());
  if (refused) *refused = no_memory || !share;
  if (!text || !share) return nullptr;
  json_ptr doc(json_tokener_parse(text->c_str()));
  if (!doc || !json_object_is_type(doc.get(), json_type_object)) return nullptr;
  return doc;
}

runtime_state_txn::runtime_state_txn() {
  runtime_state_lock();
  ok_ = runtime_state_open() == 0;
  if (!ok_) runtime_state_unlock();
}

runtime_state_txn::~runtime_state_txn() {
  if (!ok_) return;
  runtime_state_close();
  runtime_state_unlock();
}

// ---------------------------------------------------------------------------
// Accessors

json_object *runtime_state_dns_recovery(bool create) {
  return json_get_or_add_object(runtime_state_doc(), "dns_recovery", create);
}

json_object *runtime_state_processes(bool create) {
  return json_get_or_add_object(runtime_state_doc(), "processes", create);
}

json_object *runtime_state_interfaces(bool create) {
  return json_get_or_add_object(runtime_state_doc(), "interfaces", create);
}

json_object *runtime_state_dns_return_object(const char *which, bool create) {
  if (which == nullptr || (strcmp(which, "main") != 0 && strcmp(which, "bootstrap") != 0)) return nullptr;
  json_object *returns = json_get_or_add_object(runtime_state_dns_recovery(create), "return", create);
  return json_get_or_add_object(returns, which, create);
}

int runtime_state_flag_get_locked(int flag) {
  if (!flag_valid(flag)) return 0;
  json_object *place = member(runtime_state_dns_recovery(false), flag_place(flag));
  json_object *v = member(place, k_names[flag]);
  return v != nullptr && json_object_is_type(v, json_type_boolean) && json_object_get_boolean(v) ? 1 : 0;
}

int runtime_state_flag_set_locked(int flag, bool value, int *changed) {
  if (changed) *changed = 0;
  if (!flag_valid(flag)) return -1;
  json_object *place = json_get_or_add_object(runtime_state_dns_recovery(true), flag_place(flag), true);
  if (place == nullptr) return -1;
  json_object *cur = member(place, k_names[flag]);
  if (cur != nullptr && json_object_is_type(cur, json_type_boolean) && (json_object_get_boolean(cur) != 0) == value)
    return 0;
  if (!json_put(place, k_names[flag], json_object_new_boolean(value))) return -1;
  if (changed) *changed = 1;
  return 0;
}

int runtime_state_delete_marker_locked(int marker, int *changed) {
  if (changed) *changed = 0;
  if (!runtime_state_marker_valid(marker)) return -1;
  json_object *doc = runtime_state_doc();
  json_object *markers = member(doc, "markers");
  if (del(markers, runtime_state_marker_name(marker))) {
    if (changed) *changed = 1;
    drop_if_empty(doc, "markers");
  }
  return 0;
}

int runtime_state_delete_return_locked(const char *which) {
  if (which == nullptr || (strcmp(which, "main") != 0 && strcmp(which, "bootstrap") != 0)) return 0;
  json_object *dns = runtime_state_dns_recovery(false);
  if (!del(member(dns, "return"), which)) return 0;
  drop_if_empty(dns, "return");
  drop_if_empty(runtime_state_doc(), "dns_recovery");
  return 1;
}

int runtime_state_put_main_return_locked(const dns_main_return_t &rec) { return put_return("main", rec); }

int runtime_state_put_bootstrap_return_locked(const dns_bootstrap_return_t &rec) {
  return put_return("bootstrap", rec);
}

int runtime_state_read_main_return_locked(dns_main_return_t *out) {
  return read_return("main", out, DNS_MAIN_RETURN_SERVER_SIZE, false);
}

int runtime_state_read_bootstrap_return_locked(dns_bootstrap_return_t *out) {
  return read_return("bootstrap", out, DNS_BOOTSTRAP_RETURN_SERVER_SIZE, true);
}

bool runtime_state_marker_valid(int marker) { return marker >= 0 && marker < k_marker_count; }

bool runtime_state_key_valid(const char *key) {
  return key != nullptr && key[0] != '\0' && strnlen(key, RUNTIME_STATE_KEY_MAX + 1) <= RUNTIME_STATE_KEY_MAX;
}

const char *runtime_state_flag_name(int flag) { return flag_valid(flag) ? k_names[flag] : nullptr; }

const char *runtime_state_marker_name(int marker) {
  return runtime_state_marker_valid(marker) ? k_names[k_flag_count + marker] : nullptr;
}

// ---------------------------------------------------------------------------
// Flags

int runtime_state_get_flag(int flag) {
  if (!flag_valid(flag)) return 0;
  return with_txn(0, [&](json_object *, bool *) { return runtime_state_flag_get_locked(flag); });
}

int runtime_state_set_flag(int flag, bool value) {
  if (flag < 0 || flag > DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING) return -1;
  return with_txn(-1, [&](json_object *, bool *changed) {
    int c = 0;
    if (runtime_state_flag_set_locked(flag, value, &c) != 0) return -1;
    *changed = c != 0;
    return 0;
  });
}

int runtime_state_get_bootstrap_retry(uint32_t *fingerprint) {
  if (fingerprint) *fingerprint = 0;
  return with_txn(0, [&](json_object *, bool *) {
    if (!runtime_state_flag_get_locked(DNS_RECOVERY_FLAG_BOOTSTRAP_RETRY_PENDING)) return 0;
    json_object *fp = member(member(runtime_state_dns_recovery(false), "status"), "bootstrap_retry_fingerprint");
    if (fp == nullptr || !json_object_is_type(fp, json_type_int)) return 0;
    int64_t v = json_object_get_int64(fp);
    if (v < 0 || v > 4294967295LL) return 0;
    if (fingerprint) *fingerprint = static_cast<uint32_t>(v);
    return 1;
  });
}

int runtime_state_set_bootstrap_retry(bool pending, uint32_t fingerprint) {
  return with_txn(-1, [&](json_object *, bool *changed) {
    *changed = true;  // always saved
    json_object *status = json_get_or_add_object(runtime_state_dns_recovery(true), "status", true);
    if (status == nullptr) return -1;
    if (!json_put(status, "bootstrap_retry_pending", json_object_new_boolean(pending))) return -1;
    if (!pending) {
      del(status, "bootstrap_retry_fingerprint");
      return 0;
    }
    if (!json_put(status, "bootstrap_retry_fingerprint", json_object_new_int64(fingerprint))) return -1;
    int c = 0;
    if (runtime_state_flag_set_locked(DNS_RECOVERY_FLAG_RECOVERY_FAILED, true, &c) != 0) return -1;
    if (runtime_state_flag_set_locked(DNS_RECOVERY_FLAG_NEEDS_RECOVERY, false, &c) != 0) return -1;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Markers

int runtime_state_get_marker(int marker, std::string *out, size_t size) {
  if (out) out->clear();
  if (!runtime_state_marker_valid(marker) || (out != nullptr && size == 0)) return 0;
  return with_txn(0, [&](json_object *doc, bool *) {
    json_object *v = member(member(doc, "markers"), runtime_state_marker_name(marker));
    if (v == nullptr || !json_object_is_type(v, json_type_string)) return 0;
    if (out) *out = cut(json_object_get_string(v), size);
    return 1;
  });
}

int runtime_state_set_marker(int marker, const char *text) {
  if (!runtime_state_marker_valid(marker)) return -1;
  std::string value = text ? text : "";
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_object *markers = json_get_or_add_object(doc, "markers", true);
    if (markers == nullptr) return -1;
    return set_string(markers, runtime_state_marker_name(marker), value, changed) ? 0 : -1;
  });
}

int runtime_state_clear_marker(int marker) {
  if (!runtime_state_marker_valid(marker)) return -1;
  return with_txn(-1, [&](json_object *, bool *changed) {
    int c = 0;
    runtime_state_delete_marker_locked(marker, &c);
    *changed = c != 0;
    return 0;
  });
}

int runtime_state_clear_recovery_markers(bool full) {
  return with_txn(-1, [&](json_object *, bool *changed) {
    std::vector<int> markers = {RUNTIME_MARKER_SINGBOX_STOPPED,           RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED,
                                RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED, RUNTIME_MARKER_BADIFACE_RECOVERY_FAILED,
                                RUNTIME_MARKER_HEALTH_SUSPENDED,          RUNTIME_MARKER_HEALTH_ROLLBACK_DONE};
    if (full) markers.push_back(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
    for (int m : markers) {
      int c = 0;
      runtime_state_delete_marker_locked(m, &c);
      if (c) *changed = true;
    }
    int c = 0;
    if (runtime_state_flag_set_locked(DNS_RECOVERY_FLAG_RECOVERY_FAILED, false, &c) != 0) return -1;
    if (c) *changed = true;
    if (full) {
      if (runtime_state_flag_set_locked(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false, &c) != 0) return -1;
      if (c) *changed = true;
    }
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Processes

int runtime_state_get_pid(const char *key, int *pid) {
  if (pid) *pid = 0;
  if (!runtime_state_key_valid(key)) return 0;
  return with_txn(0, [&](json_object *, bool *) {
    json_object *v = member(runtime_state_processes(false), key);
    if (v == nullptr || !json_object_is_type(v, json_type_int)) return 0;
    int64_t value = json_object_get_int64(v);
    if (value < 1 || value > INT_MAX) return 0;
    if (pid) *pid = static_cast<int>(value);
    return 1;
  });
}

int runtime_state_set_pid(const char *key, int pid) {
  if (!runtime_state_key_valid(key) || pid <= 0) return -1;
  return with_txn(-1, [&](json_object *, bool *changed) {
    json_object *procs = runtime_state_processes(true);
    if (procs == nullptr) return -1;
    return set_int(procs, key, pid, changed) ? 0 : -1;
  });
}

int runtime_state_delete_pid(const char *key) {
  if (!runtime_state_key_valid(key)) return -1;
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    if (del(runtime_state_processes(false), key)) {
      *changed = true;
      drop_if_empty(doc, "processes");
    }
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Sections, routing, nft, components, interfaces, subscriptions

int runtime_state_get_sections_runtime_enabled() {
  return with_txn(0, [&](json_object *doc, bool *) {
    json_object *v = member(member(doc, "sections"), "runtime_enabled");
    if (v == nullptr || !json_object_is_type(v, json_type_int)) return 0;
    int64_t n = json_object_get_int64(v);
    return n >= 0 && n <= INT_MAX ? static_cast<int>(n) : 0;
  });
}

int runtime_state_set_sections_runtime_enabled(int count) {
  if (count < 0) count = 0;
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_object *sections = json_get_or_add_object(doc, "sections", true);
    if (sections == nullptr) return -1;
    return set_int(sections, "runtime_enabled", count, changed) ? 0 : -1;
  });
}

// maintenance.singbox_reconcile_at: Unix seconds of the last sing-box
// package install attempt, -1 when none is recorded.
int64_t runtime_state_get_singbox_reconcile_at() {
  runtime_state_txn txn;
  if (!txn.ok()) return -1;
  json_object *v = member(member(txn.doc(), "maintenance"), "singbox_reconcile_at");
  if (v == nullptr || !json_object_is_type(v, json_type_int)) return -1;
  const int64_t n = json_object_get_int64(v);
  return n >= 0 ? n : -1;
}

int runtime_state_set_singbox_reconcile_at(int64_t when) {
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_object *maintenance = json_get_or_add_object(doc, "maintenance", true);
    if (maintenance == nullptr) return -1;
    return set_int(maintenance, "singbox_reconcile_at", when, changed) ? 0 : -1;
  });
}

int runtime_state_set_route_localnet(int owners, int pending) {
  std::string baseline;
  if (!route_localnet_baseline_read(baseline)) return -1;
  return runtime_state_set_route_localnet_record(owners, pending, baseline);
}

int runtime_state_set_route_localnet_record(int owners, int pending, const std::string &baseline) {
  static constexpr const char *k_pending[] = {"none", "enable", "restore"};
  if (owners < 0 || owners > 3 || pending < 0 || pending > 2) return -1;
  if (baseline.empty() || baseline.size() > k_route_localnet_baseline_max) return -1;
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_ptr record(json_object_new_object());
    if (!record || !json_put(record.get(), "owners", json_object_new_int(owners)) ||
        !json_put(record.get(), "baseline", json_object_new_string(baseline.c_str())) ||
        !json_put(record.get(), "pending", json_object_new_string(k_pending[pending])))
      return -1;
    json_object *routing = json_get_or_add_object(doc, "routing", true);
    if (routing == nullptr) return -1;
    json_object *cur = member(routing, "route_localnet");
    if (cur != nullptr && json_object_equal(cur, record.get())) return 0;
    if (!json_put(routing, "route_localnet", record.release())) return -1;
    *changed = true;
    return 0;
  });
}

int runtime_state_clear_route_localnet() {
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_object *routing = member(doc, "routing");
    if (routing == nullptr) return 0;
    if (!json_object_is_type(routing, json_type_object)) return -1;
    if (del(routing, "route_localnet")) {
      *changed = true;
      drop_if_empty(doc, "routing");
    }
    return 0;
  });
}

namespace {

// Deletes doc.<outer>.<inner>, dropping an emptied outer object.
int delete_nested(const char *outer, const char *inner) {
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    if (del(member(doc, outer), inner)) {
      *changed = true;
      drop_if_empty(doc, outer);
    }
    return 0;
  });
}

}  // namespace

int runtime_state_clear_global_exclude_geoip() { return delete_nested("nft", "global_exclude_geoip"); }

int runtime_state_clear_badiface_retry() { return delete_nested("interfaces", "badiface_retry"); }

std::optional<std::string> runtime_state_get_component_versions() {
  std::optional<std::string> out;
  with_txn(-1, [&](json_object *doc, bool *) {
    json_object *v = member(doc, "component_versions");
    if (v != nullptr) out = json_to_text(v);
    return 0;
  });
  return out;
}

int runtime_state_put_component_versions(json_object *versions) {
  if (!json_object_is_type(versions, json_type_object)) return -1;
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_object *current = member(doc, "component_versions");
    if (current != nullptr && json_object_equal(current, versions)) return 0;
    json_ptr copy = json_deep_copy(versions);
    if (!copy || !json_put(doc, "component_versions", copy.release())) return -1;
    *changed = true;
    return 0;
  });
}

int runtime_state_delete_component_versions(const std::vector<std::string> &names) {
  for (const std::string &n : names) {
    if (n.empty()) return -1;
  }
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_object *versions = member(doc, "component_versions");
    if (versions == nullptr) return 0;
    if (!json_object_is_type(versions, json_type_object)) return -1;
    for (const std::string &n : names) {
      if (del(versions, n.c_str())) *changed = true;
    }
    if (*changed) drop_if_empty(doc, "component_versions");
    return 0;
  });
}

int runtime_state_delete_subscription_tag(const char *tag) {
  if (!runtime_state_key_valid(tag)) return -1;
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_object *subs = member(doc, "subscriptions");
    if (del(member(subs, "tags"), tag)) {
      *changed = true;
      drop_if_empty(subs, "tags");
      drop_if_empty(doc, "subscriptions");
    }
    return 0;
  });
}

int runtime_state_store_selector_preference(const char *selector, const char *member_name) {
  if (!runtime_state_key_valid(selector) || !runtime_state_key_valid(member_name)) return -1;
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    json_object *prefs = json_get_or_add_object(doc, "selector_preferences", true);
    if (prefs == nullptr || !set_string(prefs, selector, member_name, changed)) return -1;
    const std::string stale = stale_path();
    if (stale.empty()) return 0;
    // The copy that survives a reboot holds only these preferences.
    json_ptr copy = runtime_state_load_file(stale);
    if (!copy) copy.reset(json_object_new_object());
    if (!copy) return -1;
    bool copy_changed = false;
    if (!json_has_key(copy.get(), "version")) {
      if (!json_put(copy.get(), "version", json_object_new_int(1))) return -1;
      copy_changed = true;
    }
    json_object *copy_prefs = json_get_or_add_object(copy.get(), "selector_preferences", true);
    if (copy_prefs == nullptr || !set_string(copy_prefs, selector, member_name, &copy_changed)) return -1;
    if (copy_changed && json_save_file(copy.get(), stale.c_str()) != 0) return -1;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// DNS recovery records

std::optional<std::string> runtime_state_get_dns_recovery_json(const char *key) {
  std::optional<std::string> out;
  if (!runtime_state_key_valid(key)) return out;
  with_txn(-1, [&](json_object *, bool *) {
    json_object *v = member(runtime_state_dns_recovery(false), key);
    if (v != nullptr) out = json_to_text(v);
    return 0;
  });
  return out;
}

int runtime_state_set_dns_recovery_json(const char *key, const char *json_text) {
  if (!runtime_state_key_valid(key) || json_text == nullptr) return -1;
  json_ptr value = json_parse_object_strict(json_text);
  if (!value) return -1;
  return with_txn(-1, [&](json_object *, bool *changed) {
    json_object *dns = runtime_state_dns_recovery(true);
    if (dns == nullptr) return -1;
    json_object *cur = member(dns, key);
    if (cur != nullptr && json_object_equal(cur, value.get())) return 0;
    if (!json_put(dns, key, value.release())) return -1;
    *changed = true;
    return 0;
  });
}

int runtime_state_dns_recovery_delete(const char *key) {
  if (!runtime_state_key_valid(key)) return -1;
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    if (del(runtime_state_dns_recovery(false), key)) {
      *changed = true;
      drop_if_empty(doc, "dns_recovery");
    }
    return 0;
  });
}

int runtime_state_clear_main_cycle() { return runtime_state_dns_recovery_delete("main_cycle"); }

int runtime_state_clear_engine_backup() { return runtime_state_dns_recovery_delete("engine_backup"); }

int runtime_state_clear_dns_recovery() {
  return with_txn(-1, [&](json_object *doc, bool *changed) {
    *changed = true;  // always saved
    json_object *dns = runtime_state_dns_recovery(false);
    for (const char *key : {"requests", "status", "engine_backup", "main_cycle", "candidate_scan", "return"})
      del(dns, key);
    drop_if_empty(doc, "dns_recovery");
    return 0;
  });
}

int runtime_state_store_dns_returns(const dns_main_return_t *main_rec,
                                    const dns_bootstrap_return_t *bootstrap_rec) {
  if (main_rec == nullptr && bootstrap_rec == nullptr) return -1;
  auto complete = [](const auto *r) {
    return r == nullptr || (!r->original_type.empty() && !r->original_server.empty() && !r->active_type.empty() &&
                            !r->active_server.empty());
  };
  if (!complete(main_rec) || !complete(bootstrap_rec)) return -1;
  return with_txn(-1, [&](json_object *, bool *changed) {
    if (main_rec && runtime_state_put_main_return_locked(*main_rec) != 0) return -1;
    if (bootstrap_rec && runtime_state_put_bootstrap_return_locked(*bootstrap_rec) != 0) return -1;
    *changed = true;
    return 0;
  });
}

int runtime_state_swap_dns_returns(const dns_main_return_t *expected_main, const dns_main_return_t *new_main,
                                   const dns_bootstrap_return_t *expected_bootstrap,
                                   const dns_bootstrap_return_t *new_bootstrap) {
  if ((expected_main == nullptr) != (new_main == nullptr)) return -1;
  if ((expected_bootstrap == nullptr) != (new_bootstrap == nullptr)) return -1;
  if (expected_main == nullptr && expected_bootstrap == nullptr) return -1;
  return with_txn(-1, [&](json_object *, bool *changed) {
    if (expected_main) {
      dns_main_return_t stored;
      if (runtime_state_read_main_return_locked(&stored) != 1 || !same_return(stored, *expected_main)) return 1;
    }
    if (expected_bootstrap) {
      dns_bootstrap_return_t stored;
      if (runtime_state_read_bootstrap_return_locked(&stored) != 1 || !same_return(stored, *expected_bootstrap))
        return 1;
    }
    if (new_main && runtime_state_put_main_return_locked(*new_main) != 0) return -1;
    if (new_bootstrap && runtime_state_put_bootstrap_return_locked(*new_bootstrap) != 0) return -1;
    *changed = true;
    return 0;
  });
}

int runtime_state_clear_dns_returns(bool main_rec, bool bootstrap_rec) {
  if (!main_rec && !bootstrap_rec) return -1;
  return with_txn(-1, [&](json_object *, bool *changed) {
    if (main_rec && runtime_state_delete_return_locked("main") == 1) *changed = true;
    if (bootstrap_rec && runtime_state_delete_return_locked("bootstrap") == 1) *changed = true;
    return 0;
  });
}

int runtime_state_clear_main_return() { return runtime_state_clear_dns_returns(true, false); }

int runtime_state_clear_bootstrap_return() { return runtime_state_clear_dns_returns(false, true); }

int runtime_state_get_main_return(dns_main_return_t *out) {
  if (out) *out = dns_main_return_t{};
  return with_txn(0, [&](json_object *, bool *) { return runtime_state_read_main_return_locked(out); });
}

int runtime_state_get_bootstrap_return(dns_bootstrap_return_t *out) {
  if (out) *out = dns_bootstrap_return_t{};
  return with_txn(0, [&](json_object *, bool *) { return runtime_state_read_bootstrap_return_locked(out); });
}

int runtime_state_dns_recovery_pending(dns_recovery_pending_t *out) {
  if (out) *out = dns_recovery_pending_t{};
  return with_txn(-1, [&](json_object *, bool *) {
    dns_main_return_t m;
    dns_bootstrap_return_t b;
    bool has_return = runtime_state_read_main_return_locked(&m) == 1 ||
                      runtime_state_read_bootstrap_return_locked(&b) == 1;
    json_object *dns = runtime_state_dns_recovery(false);
    bool pending = has_return || json_has_object_member(dns, "main_cycle") ||
                   json_has_object_member(dns, "engine_backup");
    for (int f = 0; f < k_flag_count && !pending; ++f) pending = runtime_state_flag_get_locked(f) == 1;
    if (out) {
      out->pending = pending;
      out->has_return = has_return;
    }
    return 0;
  });
}
