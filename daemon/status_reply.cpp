// The cached `status` reply (see status_reply.h).
#include "daemon/status_reply.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "apply/singbox_process.h"
#include "core/bash_executor.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/process_pin.h"
#include "core/version.h"
#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/startup_record.h"
#include "daemon/reload_queue.h"
#include "daemon/settings_snapshot.h"
#include "daemon/worker_slot.h"
#include "engine/route_orchestrator.h"
#include "health/health_worker.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kAutostartLink = "/etc/rc.d/S99kestrelix";
constexpr size_t kReasonSize = 256;

// What the runtime state document says that the reply reports.
struct state_view {
  bool singbox_stopped = false, empty_config_waiting = false, config_invalid = false, blocked = false;
  std::string blocked_reason;
  int singbox_pid = 0;
  bool operator==(const state_view &) const = default;
};

// A file as stat sees it. The document is replaced whole (a new file renamed
// over the old one), so any write changes at least the inode or the times.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const file_identity &) const = default;
};

bool identify(const std::string &path, file_identity *out) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  *out = {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  return true;
}

bool marker_set(int marker, std::string *text = nullptr) {
  return runtime_state_get_marker(marker, text, kReasonSize) == 1;
}

state_view read_state_view() {
  state_view v;
  // One reading of the document: each read below joins this transaction.
  runtime_state_txn txn;
  v.singbox_stopped = marker_set(RUNTIME_MARKER_SINGBOX_STOPPED);
  v.empty_config_waiting = marker_set(RUNTIME_MARKER_EMPTY_CONFIG_RETRY);
  v.config_invalid = marker_set(RUNTIME_MARKER_CONFIG_INVALID);
  v.blocked = marker_set(RUNTIME_MARKER_BOOTSTRAP_REBUILD_BLOCKED, &v.blocked_reason);
  if (runtime_state_get_pid(SINGBOX_PROCESS_KEY, &v.singbox_pid) != 1) v.singbox_pid = 0;
  while (!v.blocked_reason.empty() && (v.blocked_reason.back() == '\n' || v.blocked_reason.back() == '\r'))
    v.blocked_reason.pop_back();
  if (!v.blocked) v.blocked_reason.clear();
  return v;
}

// The document is read again only when its file changed since the last
// reading. The identity is taken before the reading: a write that lands in
// between leaves a newer file than the one recorded, read again next time.
struct state_cache {
  bool valid = false;
  file_identity identity;
  state_view view;
};

// The main engine's liveness for the pid the record names. A verified pid is
// pinned; while the pinned process has not exited (its descriptor is not
// readable) the verdict stands. Without pidfds every call checks again.
struct engine_cache {
  int pid = 0;
  bool running = false;
  unique_fd pin;
};

bool pinned_process_exited(const unique_fd &pin) {
  pollfd p{pin.get(), POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

struct process_figures {
  int32_t fd_count = 0;
  int64_t rss_kb = 0;
  bool operator==(const process_figures &) const = default;
};

// Everything the reply reports; equal facts give the same reply.
struct status_facts {
  uint32_t uptime_min = 0, reload_count = 0, last_health_ago = 0, last_reload_ago = 0;
  std::string last_health;
  bool health_enabled = false, reload_in_progress = false, last_reload_failed = false;
  bool dns_recovery_pending = false, enabled = false, singbox_running = false;
  state_view state;
  version_check_status version;
  process_figures process;
  uint64_t memory_total_kib = 0;
  uint32_t bash_timeouts = 0;
  proxy_orchestrator_stats orchestrator;
  uint32_t config_hash = 0;
  bool operator==(const status_facts &) const = default;
};

struct reply_cache {
  state_cache state;
  engine_cache engine;
  int64_t figures_second = -1;
  process_figures figures;
  bool built = false;
  status_facts facts;
  blob_buf reply;
  uint64_t builds = 0;
};

reply_cache &cache() {
  static reply_cache c;
  return c;
}

const state_view &current_state_view(state_cache &c) {
  file_identity before;
  const bool known = identify(runtime_state_document_path(), &before);
  if (known && c.valid && before == c.identity) return c.view;
  c.view = read_state_view();
  c.identity = before;
  c.valid = known;
  return c.view;
}

bool engine_running(engine_cache &c, int pid) {
  if (pid > 0 && pid == c.pid && c.pin && !pinned_process_exited(c.pin)) return c.running;
  c.pid = pid;
  c.pin = pid > 0 ? process_pin(pid) : unique_fd();
  c.running = singbox_pid_is_main(pid) == 1;
  return c.running;
}

// The fd count and resident size, read from /proc at most once a second.
const process_figures &current_figures(reply_cache &c, int64_t now) {
  if (now == c.figures_second) return c.figures;
  process_memory_stats_t mem;
  c.figures = process_memory_snapshot(&mem) == 0 ? process_figures{mem.fd_count, mem.vm_rss_kb} : process_figures{};
  c.figures_second = now;
  return c.figures;
}

uint32_t seconds_since(int64_t now, int64_t then) {
  if (then <= 0) return 0;
  return static_cast<uint32_t>(std::clamp<int64_t>(now - then, 0, INT32_MAX));
}

status_facts gather_facts(reply_cache &c) {
  const int64_t now = daemon_now();
  status_facts f;
  f.uptime_min = seconds_since(now, daemon_start_time().load()) / 60;
  f.reload_count = static_cast<uint32_t>(std::min<uint64_t>(reload_count(), INT32_MAX));
  f.last_health = health_summary_read();
  f.last_health_ago = seconds_since(now, health_last_collected_at().load());
  f.last_reload_ago = seconds_since(now, reload_last_time());
  f.health_enabled = daemon_settings().health_enabled.load() != 0;
  f.reload_in_progress = worker_slot_of(WORKER_RELOAD).active.load() != 0;
  f.last_reload_failed = reload_last_failed();
  f.dns_recovery_pending = reload_dns_recovery_pending() != 0;
  f.enabled = access(kAutostartLink, X_OK) == 0;
  f.state = current_state_view(c.state);
  f.singbox_running = engine_running(c.engine, f.state.singbox_pid);
  f.version = version_check_get_status();
  f.process = current_figures(c, now);
  f.memory_total_kib = daemon_total_memory_kib().load();
  f.bash_timeouts = bash_executor_timeout_count();
  proxy_orchestrator_stats_snapshot(&f.orchestrator);
  const settings_snapshot snap = settings_snapshot_stored();
  f.config_hash = snap.settings_crc ^ snap.engine_crc ^ snap.dns_options ^ snap.sections_crc;
  return f;
}

void build_reply(const status_facts &f, blob_buf &b) {
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "version", KX_VERSION);
  blobmsg_add_u32(&b, "uptime", f.uptime_min);
  blobmsg_add_u32(&b, "pid", static_cast<uint32_t>(getpid()));
  blobmsg_add_u32(&b, "reload_count", f.reload_count);
  blobmsg_add_string(&b, "last_health", f.last_health.empty() ? "none" : f.last_health.c_str());
  blobmsg_add_u32(&b, "last_health_ago", f.last_health_ago);
  blobmsg_add_u32(&b, "last_reload_ago", f.last_reload_ago);
  blobmsg_add_bool(&b, "health_enabled", f.health_enabled);
  blobmsg_add_bool(&b, "reload_in_progress", f.reload_in_progress);
  blobmsg_add_bool(&b, "last_reload_failed", f.last_reload_failed);
  blobmsg_add_bool(&b, "dns_recovery_pending", f.dns_recovery_pending);
  blobmsg_add_bool(&b, "enabled", f.enabled);
  blobmsg_add_bool(&b, "running", true);
  blobmsg_add_bool(&b, "singbox_running", f.singbox_running);
  blobmsg_add_bool(&b, "singbox_stopped", f.state.singbox_stopped);
  blobmsg_add_bool(&b, "empty_config_waiting", f.state.empty_config_waiting);
  blobmsg_add_bool(&b, "config_invalid", f.state.config_invalid);
  blobmsg_add_bool(&b, "bootstrap_rebuild_blocked", f.state.blocked);
  blobmsg_add_string(&b, "bootstrap_rebuild_blocked_reason", f.state.blocked_reason.c_str());
  blobmsg_add_bool(&b, "version_check_checked", f.version.checked);
  blobmsg_add_bool(&b, "version_update_available", f.version.checked && f.version.update_available);
  blobmsg_add_string(&b, "latest_kestrelix_version", f.version.latest.substr(0, 63).c_str());
  blobmsg_add_u32(&b, "open_fds", static_cast<uint32_t>(f.process.fd_count));
  blobmsg_add_u32(&b, "rss_kb", static_cast<uint32_t>(f.process.rss_kb));
  blobmsg_add_u64(&b, "memory_total_kb", f.memory_total_kib);
  blobmsg_add_bool(&b, "dns_benchmark_runtime_stop", daemon_low_memory_for(f.memory_total_kib) != 0);
  blobmsg_add_u32(&b, "bash_timeouts", f.bash_timeouts);
  const proxy_orchestrator_stats &o = f.orchestrator;
  size_t stats = blobmsg_open_table(&b, "proxy_orchestrator_stats");
  blobmsg_add_u64(&b, "route_select_calls", o.route_select_calls);
  blobmsg_add_u64(&b, "requirements_builds", o.requirements_builds);
  blobmsg_add_u64(&b, "singbox_caps_builds", o.singbox_caps_builds);
  blobmsg_add_u64(&b, "final_route_caps_builds", o.final_route_caps_builds);
  blobmsg_add_u64(&b, "fact_bag_builds", o.fact_bag_builds);
  blobmsg_add_u64(&b, "soft_decision_passes", o.soft_decision_passes);
  blobmsg_add_u64(&b, "soft_decision_matches", o.soft_decision_matches);
  blobmsg_add_u64(&b, "soft_decision_subjects", o.soft_decision_subjects);
  blobmsg_close_table(&b, stats);
  char hash[16];
  snprintf(hash, sizeof hash, "%08x", f.config_hash);
  blobmsg_add_string(&b, "config_hash", hash);
}

}  // namespace

const blob_buf &status_reply_current() {
  reply_cache &c = cache();
  status_facts facts = gather_facts(c);
  if (c.built && facts == c.facts && !c.reply.failed) return c.reply;
  c.facts = std::move(facts);
  build_reply(c.facts, c.reply);
  c.built = true;
  ++c.builds;
  return c.reply;
}

uint64_t status_reply_builds() { return cache().builds; }

void status_reply_reset_for_tests() { cache() = reply_cache{}; }
