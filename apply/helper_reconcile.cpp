// Helper reconcile: the live helpers are brought to the plan after a cutover
// (only xray failures fail it; the other helpers degrade their own sections),
// plus the readiness and change checks the lighter reloads ask.
#include "apply/helper_reconcile.h"

#include <dirent.h>
#include <json-c/json.h>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apply/config_apply_lock.h"
#include "apply/helper_launch.h"
#include "components/fptn_manager.h"
#include "components/naive_manager.h"
#include "components/trusttunnel_manager.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "dns/dns_artifacts_crc.h"
#include "platform/json_ptr.h"
#include "proxy/link_fields.h"
#include "xray/xray_bridge_runtime.h"

namespace {

constexpr const char *kModule = "config_processes";
constexpr size_t kLaunchThreadStack = 256 * 1024;

void set_reason(char *reason, const char *format, ...) __attribute__((format(printf, 2, 3)));
void set_reason(char *reason, const char *format, ...) {
  if (!reason) return;
  va_list args;
  va_start(args, format);
  vsnprintf(reason, HELPER_REASON_MAX, format, args);
  va_end(args);
}

std::string live(const char *fixed) { return env_path(fixed); }

const char *engine_level(const config_record *config) { return config->log_level ? config->log_level->c_str() : nullptr; }

bool running(const char *program) { return process_is_running(program) == 1; }

uint32_t xray_files_crc(const std::string &dir, const std::string &base, bool *unreadable) {
  uint32_t crc = helper_dir_crc32(dir.c_str(), ".json", unreadable), file = helper_file_crc32(base.c_str(), unreadable);
  return static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef *>(&file), sizeof(file)));
}

// Whether two fingerprints of the same helper stand for different files:
// one taken over a file that could not be read stands for none.
bool fingerprints_differ(uint32_t a, bool a_unreadable, uint32_t b, bool b_unreadable) {
  return a_unreadable || b_unreadable || a != b;
}

int count_files(const std::string &dir, const char *suffix) {
  DIR *d = opendir(dir.c_str());
  if (!d) return errno == ENOENT ? 0 : -1;
  int count = 0;
  while (dirent *e = readdir(d))
    if (file_name_matches(e->d_name, suffix, nullptr)) count++;
  closedir(d);
  return count;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// One helper's runtime against its launch record.
struct runtime_wish {
  const char *prefix;  // "xray", "trusttunnel", "naive", "fptn"
  helper_kind kind;
  bool wanted;
  bool is_running;
  std::string binary;
  bool logging;
  bool check_quic;
  bool quic;
  std::string level;      // compared as text; empty: not compared
  bool check_fingerprint;
  uint32_t fingerprint;
};

int runtime_change(const runtime_wish &w, char *reason) {
  if (!w.wanted) {
    if (!w.is_running) return 0;
    set_reason(reason, "%s_runtime_change", w.prefix);
    return 1;
  }
  if (!w.is_running) {
    set_reason(reason, "%s_not_running", w.prefix);
    return 1;
  }
  helper_launch_record record = helper_launch_record_get(w.kind);
  if (!record.valid) {
    set_reason(reason, "%s_runtime_unknown", w.prefix);
    return 1;
  }
  const char *change = nullptr;
  if (record.binary != w.binary) change = "binary";
  else if (record.logging != w.logging) change = "logging";
  else if (w.check_quic && record.quic_gso != w.quic) change = "quic_gso";
  else if (w.check_fingerprint && record.fingerprint != w.fingerprint) change = "config";
  else if (!w.level.empty() && record.log_level != w.level) change = "loglevel";
  if (!change) return 0;
  set_reason(reason, "%s_%s_change", w.prefix, change);
  return 1;
}

// The ports of one helper with the proxy and section each belongs to.
struct port_entry {
  ProxyConfig *proxy;
  const section_record *section;
  int port;
  bool ready;
};

// -1 when nothing can be asked, 0 all listen (or none), 1 some do not.
int ports_check(std::vector<port_entry> &set, const char *program, bool wait, int timeout_ms) {
  if (set.empty()) return 0;
  std::vector<int> ports;
  for (const port_entry &e : set) ports.push_back(e.port);
  std::unique_ptr<bool[]> flags(new bool[ports.size()]());
  int rc = wait ? wait_process_ports_ready(program, HELPER_LISTEN_ADDRESS, ports.data(), ports.size(), timeout_ms,
                                           flags.get())
                : process_ports_ready(program, HELPER_LISTEN_ADDRESS, ports.data(), ports.size(), flags.get());
  for (size_t i = 0; i < set.size(); ++i) set[i].ready = flags[i];
  return rc == 0 ? 0 : 1;
}

int collect_xray_port(ProxyConfig *proxy, const section_record *section, void *data) {
  if (proxy_xray_bridge_ready(proxy) && proxy->xray_bridge_port > 0 && proxy->xray_bridge_port <= 65535)
    static_cast<std::vector<port_entry> *>(data)->push_back({proxy, section, proxy->xray_bridge_port, false});
  return 1;
}

const char *proxy_role_name(const ProxyConfig *proxy) {
  if (proxy->role == PROXY_ROLE_CHAIN) return "chain";
  if (proxy->role == PROXY_ROLE_FAILOVER) return "failover";
  return "proxy";
}

std::vector<port_entry> naive_ports(const config_record *config, const apply_build &build) {
  std::vector<port_entry> set;
  for (auto [s, sb] : sections_with_builds(*config, build))
    for (const ProxyConfigPtr &p : sb.parsed_proxies)
      if (p && !std::as_const(*p).protocol->naive_scheme.empty() && p->helper_local_port > 0)
        set.push_back({p.get(), s, p->helper_local_port, false});
  return set;
}

std::vector<port_entry> fptn_ports(const config_record *config, const apply_build &build) {
  std::vector<port_entry> set;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (section_uses_fptn(s, sb, false) && sb.fptn_main_port > 0) set.push_back({nullptr, s, sb.fptn_main_port, false});
    if (section_uses_fptn(s, sb, true) && sb.fptn_failover_port > 0)
      set.push_back({nullptr, s, sb.fptn_failover_port, false});
  }
  return set;
}

bool is_trusttunnel_section(const section_record *s, const section_build &b) {
  return b.enabled && section_type_is(s, "trusttunnel") && b.trusttunnel_helper_port > 0;
}

bool is_openflux_section(const section_record *s, const section_build &b) {
  return b.enabled && section_type_is(s, "openflux") && b.openflux_port > 0;
}

}  // namespace

uint32_t helper_dir_crc32(const char *dir, const char *suffix, bool *unreadable) {
  return dns_artifacts_dir_crc32_suffixed(dir, suffix, unreadable);
}
uint32_t helper_file_crc32(const char *path, bool *unreadable) { return dns_artifacts_file_crc32(path, unreadable); }

uint32_t helper_plan_xray_crc(const helper_plan *plan, bool *unreadable) {
  if (!plan || !plan->xray_needed) return 0;
  return xray_files_crc(helper_plan_xray_dir(plan), helper_plan_xray_base(plan), unreadable);
}

// ---- runtime changes --------------------------------------------------------

int helper_runtime_change_xray(const config_record *config, bool wanted, char *reason) {
  if (!config) return -1;
  return runtime_change({"xray", HELPER_XRAY, wanted, running("xray"), config->xray_path.value_or(""),
                         config->xray_logging, true, config->disable_quic_gso, helper_log_level_xray(engine_level(config)),
                         false, 0},
                        reason);
}

int helper_runtime_change_trusttunnel(const config_record *config, bool wanted, char *reason) {
  if (!config) return -1;
  return runtime_change({"trusttunnel", HELPER_TRUSTTUNNEL, wanted, running("trusttunnel_client"),
                         config->trusttunnel_path.value_or(""), config->trusttunnel_logging, false, false,
                         helper_log_level_trusttunnel(engine_level(config)), false, 0},
                        reason);
}

int helper_runtime_change_naive(const config_record *config, bool wanted, char *reason) {
  if (!config) return -1;
  int level = helper_log_level_naive(engine_level(config));
  if (wanted && running("naive")) {
    helper_launch_record record = helper_launch_record_get(HELPER_NAIVE);
    if (record.valid && record.binary == config->naive_path.value_or("") && record.logging == config->naive_logging &&
        record.log_level_number != level) {
      set_reason(reason, "naive_loglevel_change");
      return 1;
    }
  }
  return runtime_change({"naive", HELPER_NAIVE, wanted, running("naive"), config->naive_path.value_or(""),
                         config->naive_logging, false, false, "", false, 0},
                        reason);
}

int helper_runtime_change_fptn(const config_record *config, const helper_plan *plan, bool wanted, char *reason) {
  if (!config) return -1;
  return runtime_change({"fptn", HELPER_FPTN, wanted, fptn_any_instance_running() == 1, HELPER_FPTN_CLIENT_PATH,
                         config->fptn_logging, false, false, "", true, plan ? plan->fptn_config_hash : 0},
                        reason);
}

int helper_runtime_changes(const config_record *config, const apply_build &build, const helper_plan *plan, char *reason) {
  if (!config || !plan) return -1;
  if (helper_runtime_change_xray(config, plan->xray_needed, reason) == 1) return 1;
  if (helper_runtime_change_trusttunnel(config, plan->trusttunnel_active, reason) == 1) return 1;
  std::string client = helper_openflux_path(config);
  if (plan->openflux_active) {
    for (auto [s, sb] : sections_with_builds(*config, build))
      if (is_openflux_section(s, sb) && openflux_instance_running(client.c_str(), sb.openflux_port) != 1) {
        set_reason(reason, "openflux_not_running");
        return 1;
      }
  } else if (openflux_any_instance_running(client.c_str()) == 1) {
    set_reason(reason, "openflux_runtime_change");
    return 1;
  }
  if (helper_runtime_change_naive(config, plan->naive_active, reason) == 1) return 1;
  return helper_runtime_change_fptn(config, plan, plan->fptn_active, reason) == 1 ? 1 : 0;
}

// ---- readiness --------------------------------------------------------------

int xray_bridges_ready_check(const config_record *config, apply_build &build, bool log, int timeout_ms, char *reason, size_t size) {
  if (!config) return -1;
  std::vector<port_entry> set;
  section_proxy_runtime_for_each_proxy(config, build, xray_bootstrap_section(), collect_xray_port, &set);
  if (ports_check(set, "xray", timeout_ms > 0, timeout_ms) == 0) return 0;
  std::string code = "xray_port_not_ready";
  for (const port_entry &e : set) {
    if (e.ready) continue;
    code = std::string("xray_") + proxy_role_name(e.proxy) + "_port_not_ready";
    if (log)
      logger_log(LOG_LEVEL_ERR, kModule, "%s: Xray SOCKS5 port %d not ready",
                 proxy_describe_source(e.proxy, "xray", e.section->uci_name.c_str()).c_str(), e.port);
    break;
  }
  if (reason && size) snprintf(reason, size, "%s", code.c_str());
  return 1;
}

int naive_ports_ready_check(const config_record *config, const apply_build &build, const helper_plan *plan, char *reason) {
  if (!config || !plan) return -1;
  if (!plan->naive_active) return 0;
  std::vector<port_entry> set = naive_ports(config, build);
  if (ports_check(set, "naive", false, 0) == 0) return 0;
  set_reason(reason, "naive_port_not_ready");
  return 1;
}

int trusttunnel_ports_ready_check(const config_record *config, const apply_build &build, const helper_plan *plan, char *reason) {
  if (!config || !plan) return -1;
  if (!plan->trusttunnel_active) return 0;
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!is_trusttunnel_section(s, sb)) continue;
    if (!running("trusttunnel_client") || !tcp_port_listening(HELPER_LISTEN_ADDRESS, sb.trusttunnel_helper_port)) {
      set_reason(reason, "trusttunnel_port_not_ready");
      return 1;
    }
  }
  return 0;
}

int fptn_ports_ready_check(const config_record *config, const apply_build &build, const helper_plan *plan, char *reason) {
  if (!config || !plan) return -1;
  if (!plan->fptn_active) return 0;
  std::vector<port_entry> set = fptn_ports(config, build);
  bool ready = ports_check(set, "fptn-client-cli", false, 0) == 0;
  for (size_t i = 0; ready && i < set.size(); ++i) {
    fptn_instance layout;
    std::string key = "fptn:" + std::to_string(set[i].port);
    ready = fptn_instance_layout(set[i].port, &layout) &&
            (process_tracked_is_running(key.c_str(), "fptn-client-cli", layout.config_path.c_str(), nullptr) == 1 ||
             process_track_unique_pid("fptn-client-cli", layout.config_path.c_str(), nullptr, key.c_str()) > 0);
  }
  if (ready) return 0;
  set_reason(reason, "fptn_port_not_ready");
  return 1;
}

int openflux_ports_ready_check(const config_record *config, const apply_build &build, char *reason) {
  if (!config) return -1;
  std::string client = helper_openflux_path(config);
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!is_openflux_section(s, sb)) continue;
    if (openflux_instance_running(client.c_str(), sb.openflux_port) != 1 ||
        !tcp_port_listening(HELPER_LISTEN_ADDRESS, sb.openflux_port)) {
      set_reason(reason, "openflux_port_not_ready");
      return 1;
    }
  }
  return 0;
}

int helper_readiness_check(const config_record *config, apply_build &build, const helper_plan *plan, char *reason) {
  if (!config || !plan) return -1;
  if (plan->xray_needed && xray_bridges_ready_check(config, build, false, 0, reason, HELPER_REASON_MAX) != 0) return 1;
  if (trusttunnel_ports_ready_check(config, build, plan, reason) != 0) return 1;
  if (plan->openflux_active && openflux_ports_ready_check(config, build, reason) != 0) return 1;
  if (naive_ports_ready_check(config, build, plan, reason) != 0) return 1;
  return fptn_ports_ready_check(config, build, plan, reason) != 0 ? 1 : 0;
}

void trusttunnel_enforce_readiness(const config_record *config, const apply_build &build) {
  if (!config) return;
  std::string dir = live(HELPER_LIVE_TRUSTTUNNEL_DIR);
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!is_trusttunnel_section(s, sb)) continue;
    std::string key = "trusttunnel:" + s->uci_name;
    std::string path = helper_trusttunnel_config_path(dir.c_str(), s->uci_name.c_str());
    if (process_tracked_is_running(key.c_str(), "trusttunnel_client", path.c_str(), nullptr) != 1) continue;
    if (wait_process_port_ready("trusttunnel_client", HELPER_LISTEN_ADDRESS, sb.trusttunnel_helper_port,
                                static_cast<int>(config->trusttunnel_startup_timeout)) == 0)
      continue;
    logger_log(LOG_LEVEL_WARN, kModule, "TrustTunnel section %s port %d not ready; preserving degraded runtime route",
               s->uci_name.c_str(), sb.trusttunnel_helper_port);
    helper_kill_tracked(key.c_str(), "trusttunnel_client", path.c_str());
  }
}

// ---- materialise ------------------------------------------------------------

namespace {

struct xray_snapshot {
  std::string dir;  // empty: none taken
  bool had_base = false;
  ~xray_snapshot() {
    if (!dir.empty()) fs_remove_tree(dir.c_str());
  }
};

int snapshot_live_xray(xray_snapshot *snap) {
  std::string root = live("/tmp/kestrelix");
  if (mkdir_p(root.c_str(), 0755) != 0) return -1;
  std::string tmpl = root + "/helper-stage.XXXXXX";
  if (!mkdtemp(tmpl.data())) return -1;
  snap->dir = tmpl;
  int count = 0;
  if (dir_copy_files_ex(live(HELPER_LIVE_XRAY_DIR).c_str(), (snap->dir + "/xray.d").c_str(), ".json", nullptr, true,
                        &count) != 0)
    return -1;
  std::string base = live(HELPER_LIVE_XRAY_BASE);
  snap->had_base = exists(base);
  if (snap->had_base && file_copy_atomic(base.c_str(), (snap->dir + "/xray-base.json").c_str(), 0) != 0) return -1;
  return 0;
}

int restore_live_xray(const xray_snapshot &snap) {
  std::string dir = live(HELPER_LIVE_XRAY_DIR), base = live(HELPER_LIVE_XRAY_BASE), saved = snap.dir + "/xray.d";
  int rc = count_files(saved, ".json") > 0 ? dir_replace_files(saved.c_str(), dir.c_str(), ".json", nullptr, false, nullptr)
                                           : dir_remove_files(dir.c_str(), ".json", nullptr, nullptr);
  if (snap.had_base) {
    if (file_copy_atomic((snap.dir + "/xray-base.json").c_str(), base.c_str(), 0) != 0) rc = -1;
  } else if (unlink(base.c_str()) != 0 && errno != ENOENT) {
    rc = -1;
  }
  return rc;
}

// The xray part: "" when done, else the error text.
const char *materialize_xray(helper_plan *plan, int *changed) {
  std::string dir = live(HELPER_LIVE_XRAY_DIR), base = live(HELPER_LIVE_XRAY_BASE);
  if (!plan->xray_needed) {
    int removed = 0;
    if (dir_remove_files(dir.c_str(), ".json", nullptr, &removed) != 0) return "Failed to remove stale live xray configs";
    if (removed) *changed = 1;
    if (unlink(base.c_str()) == 0) *changed = 1;
    else if (errno != ENOENT) return "Failed to remove stale live xray base config";
    return "";
  }
  if (plan->staged_xray_dir.empty()) return "Missing staged xray config dir for helper materialize";
  int replaced = 0;
  if (dir_replace_files(plan->staged_xray_dir.c_str(), dir.c_str(), ".json", nullptr, false, &replaced) != 0)
    return "Failed to materialize staged xray configs";
  if (replaced) *changed = 1;
  if (file_copy_atomic(helper_plan_xray_base(plan).c_str(), base.c_str(), 0) != 0)
    return "Failed to materialize staged xray base config";
  *changed = 1;
  return "";
}

void trusttunnel_remove_live(const char *message, int *changed) {
  int removed = 0;
  if (dir_remove_files(live(HELPER_LIVE_TRUSTTUNNEL_DIR).c_str(), ".toml", nullptr, &removed) != 0)
    logger_log(LOG_LEVEL_WARN, kModule, "%s", message);
  if (removed) *changed = 1;
}

void naive_degrade(helper_plan *plan, int *changed) {
  plan->naive_ready = false;
  std::string path = live(HELPER_LIVE_NAIVE_CONFIG);
  if (unlink(path.c_str()) == 0) *changed = 1;
  else if (errno != ENOENT)
    logger_log(LOG_LEVEL_WARN, kModule, "Failed to remove stale live naive config while degrading helper runtime: %s",
               strerror(errno));
  naive_config_hash_invalidate();
}

}  // namespace

int helper_stage_materialize(helper_plan *plan, int *changed_out) {
  if (!plan) return -1;
  int changed = 0;
  xray_snapshot snap;
  if (plan->xray_restart) {
    if (snapshot_live_xray(&snap) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to snapshot live helper artifacts before materialize");
      if (changed_out) *changed_out = 0;
      return -1;
    }
    const char *error = materialize_xray(plan, &changed);
    if (*error) {
      logger_log(LOG_LEVEL_ERR, kModule, "%s", error);
      if (changed && restore_live_xray(snap) != 0)
        logger_log(LOG_LEVEL_ERR, kModule, "Failed to restore helper artifacts after materialize error");
      else
        changed = 0;
      if (changed_out) *changed_out = changed;
      return -1;
    }
  }
  if (plan->trusttunnel_restart) {
    if (plan->trusttunnel_active && plan->trusttunnel_ready && !plan->staged_trusttunnel_dir.empty()) {
      std::string dir = live(HELPER_LIVE_TRUSTTUNNEL_DIR);
      mkdir_p(dir.c_str(), 0700);
      int replaced = 0;
      if (dir_replace_files(plan->staged_trusttunnel_dir.c_str(), dir.c_str(), ".toml", nullptr, false, &replaced) != 0) {
        logger_log(LOG_LEVEL_WARN, kModule,
                   "Failed to materialize staged trusttunnel configs; continuing with unavailable helper ports");
        plan->trusttunnel_ready = false;
        trusttunnel_remove_live("Failed to remove stale live trusttunnel configs while degrading helper runtime",
                                &changed);
      } else if (replaced) {
        changed = 1;
      }
    } else if (plan->trusttunnel_active && !plan->trusttunnel_ready) {
      trusttunnel_remove_live("Failed to remove stale live trusttunnel configs while degrading helper runtime", &changed);
    } else if (!plan->trusttunnel_active) {
      trusttunnel_remove_live("Failed to remove stale live trusttunnel configs", &changed);
    }
  }
  if (plan->naive_restart) {
    if (plan->naive_active && plan->naive_ready && !plan->staged_naive_config.empty()) {
      std::string dir = live(HELPER_LIVE_NAIVE_DIR), path = live(HELPER_LIVE_NAIVE_CONFIG);
      if (mkdir_p(dir.c_str(), 0700) != 0 || file_copy_atomic(plan->staged_naive_config.c_str(), path.c_str(), 0600) != 0) {
        logger_log(LOG_LEVEL_WARN, kModule,
                   "Failed to materialize staged naive config; continuing with unavailable helper ports");
        naive_degrade(plan, &changed);
      } else {
        changed = 1;
      }
    } else if (plan->naive_active && !plan->naive_ready) {
      naive_degrade(plan, &changed);
    } else if (!plan->naive_active) {
      naive_runtime_cleanup();
      changed = 1;
    }
  }
  if (changed_out) *changed_out = changed;
  return 0;
}

// ---- reconcile --------------------------------------------------------------

namespace {

struct launch_job {
  const config_record *config;
  const apply_build *build;
  helper_plan *plan;
  int result = 0;
};

void *xray_launch_thread(void *data) {
  auto *job = static_cast<launch_job *>(data);
  job->result = xray_launch(job->config, *job->build, true);
  return nullptr;
}

void *trusttunnel_start_thread(void *data) {
  auto *job = static_cast<launch_job *>(data);
  job->result = trusttunnel_start(job->config, *job->build, job->plan);
  return nullptr;
}

// Starts `fn` on a thread with a small stack; runs it here when no thread
// can be made. true when a thread was started (join it).
bool start_or_run(pthread_t *thread, void *(*fn)(void *), launch_job *job, const char *name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kLaunchThreadStack);
  int rc = pthread_create(thread, &attr, fn, job);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  logger_log(LOG_LEVEL_ERR, kModule, "pthread_create(%s) failed: %d, falling back to sync", name, rc);
  fn(job);
  return false;
}

// Steps before the lock: which helpers to restart. -1 when a live helper
// directory cannot be read.
int decide_restarts(const config_record *config, apply_build &build, helper_plan *plan) {
  char reason[HELPER_REASON_MAX] = "";
  if (plan->xray_needed) {
    bool live_unreadable = false, planned_unreadable = false;
    const uint32_t live_crc = xray_files_crc(live(HELPER_LIVE_XRAY_DIR), live(HELPER_LIVE_XRAY_BASE), &live_unreadable);
    const uint32_t planned_crc = helper_plan_xray_crc(plan, &planned_unreadable);
    plan->xray_restart = helper_runtime_change_xray(config, true, reason) == 1 ||
                         fingerprints_differ(live_crc, live_unreadable, planned_crc, planned_unreadable) ||
                         xray_bridges_ready_check(config, build, false, 0, nullptr, 0) != 0;
  } else {
    int files = count_files(live(HELPER_LIVE_XRAY_DIR), ".json");
    if (files < 0) return -1;
    plan->xray_restart = running("xray") || files > 0 || exists(live(HELPER_LIVE_XRAY_BASE));
  }
  std::string tt_live = live(HELPER_LIVE_TRUSTTUNNEL_DIR);
  if (plan->trusttunnel_active) {
    std::string planned = plan->staged_trusttunnel_dir.empty() ? tt_live : plan->staged_trusttunnel_dir;
    bool live_unreadable = false, planned_unreadable = false;
    const uint32_t live_crc = helper_dir_crc32(tt_live.c_str(), ".toml", &live_unreadable);
    const uint32_t planned_crc = helper_dir_crc32(planned.c_str(), ".toml", &planned_unreadable);
    plan->trusttunnel_restart = helper_runtime_change_trusttunnel(config, true, reason) == 1 ||
                                fingerprints_differ(live_crc, live_unreadable, planned_crc, planned_unreadable) ||
                                trusttunnel_ports_ready_check(config, build, plan, reason) != 0;
  } else {
    int files = count_files(tt_live, ".toml");
    if (files < 0) return -1;
    plan->trusttunnel_restart = running("trusttunnel_client") || files > 0;
  }
  std::string client = helper_openflux_path(config);
  plan->openflux_restart = plan->openflux_active || openflux_any_instance_running(client.c_str()) == 1;
  std::string naive_live = live(HELPER_LIVE_NAIVE_CONFIG);
  if (plan->naive_active) {
    bool live_unreadable = false, planned_unreadable = false;
    const uint32_t live_crc = helper_file_crc32(naive_live.c_str(), &live_unreadable);
    const uint32_t planned_crc = helper_file_crc32(helper_plan_naive_config_path(plan).c_str(), &planned_unreadable);
    plan->naive_restart = helper_runtime_change_naive(config, true, reason) == 1 ||
                          fingerprints_differ(live_crc, live_unreadable, planned_crc, planned_unreadable) ||
                          naive_ports_ready_check(config, build, plan, reason) != 0;
  } else {
    plan->naive_restart = running("naive") || exists(naive_live);
  }
  if (plan->fptn_active)
    plan->fptn_restart = helper_runtime_change_fptn(config, plan, true, reason) == 1 ||
                         fptn_ports_ready_check(config, build, plan, reason) != 0;
  else
    plan->fptn_restart = fptn_any_instance_running() == 1;
  return 0;
}

void stop_unwanted(const config_record *config, helper_plan *plan) {
  if (!plan->xray_needed && plan->xray_restart) {
    xray_stop();
    dir_remove_files(live(HELPER_LIVE_XRAY_DIR).c_str(), ".json", nullptr, nullptr);
    unlink(live(HELPER_LIVE_XRAY_BASE).c_str());
  }
  if (!plan->trusttunnel_active && plan->trusttunnel_restart) {
    trusttunnel_stop_all();
    trusttunnel_remove_configs(live(HELPER_LIVE_TRUSTTUNNEL_DIR).c_str());
  }
  if (!plan->openflux_active && plan->openflux_restart) openflux_kill_all_tracked(helper_openflux_path(config).c_str());
  if (plan->naive_active && plan->naive_restart) naive_config_hash_invalidate();
  if (!plan->naive_active && plan->naive_restart) {
    naive_stop();
    naive_config_hash_invalidate();
    naive_runtime_cleanup();
  }
  if (!plan->fptn_active && plan->fptn_restart) fptn_stop_all();
}

// false when the NaiveProxy port wait is to be skipped.
bool restart_naive(const config_record *config, helper_plan *plan) {
  if (!plan->naive_ready) {
    naive_stop();
    naive_config_hash_invalidate();
    logger_log(LOG_LEVEL_DEBUG, kModule, "Naive launch skipped because staged artifacts are unavailable");
    return false;
  }
  std::string hash, cached = naive_config_hash_cached();
  bool have_hash = running("naive") && naive_config_hash(&hash) == 0;
  if (have_hash && !cached.empty() && hash == cached) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "naive config unchanged (hash=%.12s...), skipping restart", hash.c_str());
    return true;
  }
  return naive_launch(config, plan, have_hash ? hash.c_str() : nullptr) == 0;
}

void openflux_enforce_readiness(const config_record *config, const apply_build &build) {
  std::string client = helper_openflux_path(config), name = helper_openflux_name(client.c_str());
  for (auto [s, sb] : sections_with_builds(*config, build)) {
    if (!is_openflux_section(s, sb) || openflux_instance_running(client.c_str(), sb.openflux_port) != 1) continue;
    if (wait_process_port_ready(name.c_str(), HELPER_LISTEN_ADDRESS, sb.openflux_port,
                                static_cast<int>(config->openflux_startup_timeout)) == 0)
      continue;
    logger_log(LOG_LEVEL_WARN, kModule, "OpenFlux section %s port %d not ready; preserving degraded runtime route",
               s->uci_name.c_str(), sb.openflux_port);
    helper_kill_tracked(("openflux:" + std::to_string(sb.openflux_port)).c_str(), nullptr,
                        helper_openflux_socks_word(sb.openflux_port).c_str());
  }
}

void naive_wait_ports(const config_record *config, const apply_build &build) {
  std::vector<port_entry> set = naive_ports(config, build);
  if (ports_check(set, "naive", true, static_cast<int>(config->naive_startup_timeout)) == 0) return;
  for (const port_entry &e : set)
    if (!e.ready)
      logger_log(LOG_LEVEL_WARN, kModule, "Section %s: Naive port %d not ready within %dms; preserving degraded runtime route",
                 e.section->uci_name.c_str(), e.port, static_cast<int>(config->naive_startup_timeout));
}

}  // namespace

int config_reconcile_helpers(const config_record *config, apply_build &build, helper_plan *plan) {
  if (!config || !plan) return -1;
  plan->xray_restart = plan->trusttunnel_restart = plan->openflux_restart = plan->naive_restart = plan->fptn_restart =
      false;
  if (decide_restarts(config, build, plan) != 0) return -1;

  config_apply_guard lock;
  logger_log(LOG_LEVEL_DEBUG, kModule,
             "Reconciling helper runtime (xray=%d/%d/%d trusttunnel=%d/%d openflux=%d/%d naive=%d/%d fptn=%d/%d)",
             plan->bootstrap_needs_xray, plan->xray_needed, plan->xray_restart, plan->trusttunnel_active,
             plan->trusttunnel_restart, plan->openflux_active, plan->openflux_restart, plan->naive_active,
             plan->naive_restart, plan->fptn_active, plan->fptn_restart);
  plan->helpers_verified = false;
  stop_unwanted(config, plan);
  if (helper_stage_materialize(plan, nullptr) != 0) return -1;

  bool xray_go = plan->xray_needed && plan->xray_restart;
  bool tt_go = plan->trusttunnel_active && plan->trusttunnel_restart;
  launch_job xray_job{config, &build, plan}, tt_job{config, &build, plan};
  if (xray_go && tt_go) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Launching xray and trusttunnel in parallel");
    pthread_t xray_thread, tt_thread;
    bool xray_joined = start_or_run(&xray_thread, xray_launch_thread, &xray_job, "xray");
    bool tt_joined = start_or_run(&tt_thread, trusttunnel_start_thread, &tt_job, "trusttunnel");
    if (xray_joined) pthread_join(xray_thread, nullptr);
    if (tt_joined) pthread_join(tt_thread, nullptr);
  } else if (xray_go) {
    xray_launch_thread(&xray_job);
  } else if (tt_go) {
    trusttunnel_start_thread(&tt_job);
  }
  if (xray_go && xray_job.result != 0) return -1;

  bool naive_wait = plan->naive_active;
  if (plan->naive_active && plan->naive_restart) naive_wait = restart_naive(config, plan);

  int openflux_unavailable = 0;
  if (plan->openflux_active && plan->openflux_restart) {
    openflux_kill_all_tracked(helper_openflux_path(config).c_str());
    openflux_unavailable = plan->openflux_ready ? openflux_launch(config, build) : 1;
  }
  if (plan->fptn_active && plan->fptn_restart) fptn_launch(config, build, plan);

  if (plan->xray_needed &&
      xray_bridges_ready_check(config, build, true, static_cast<int>(config->xray_startup_timeout), nullptr, 0) != 0) {
    xray_stop();
    return -1;
  }
  trusttunnel_enforce_readiness(config, build);
  if (plan->openflux_active && openflux_unavailable == 0) openflux_enforce_readiness(config, build);
  if (naive_wait) naive_wait_ports(config, build);
  plan->helpers_verified = true;
  return 0;
}

// ---- configuration check with bridge reuse ----------------------------------

helper_fingerprints helper_plan_fingerprints(const config_record *config, const apply_build &build, const helper_plan *plan) {
  helper_fingerprints out;
  if (!config || !plan) return out;
  if (plan->xray_needed) out.xray = helper_dir_crc32(helper_plan_xray_dir(plan).c_str(), ".json", &out.xray_unreadable);
  if (plan->naive_active)
    out.naive = helper_file_crc32(helper_plan_naive_config_path(plan).c_str(), &out.naive_unreadable);
  if (plan->trusttunnel_active) {
    if (!plan->staged_trusttunnel_dir.empty()) {
      out.trusttunnel = helper_dir_crc32(plan->staged_trusttunnel_dir.c_str(), ".toml", &out.trusttunnel_unreadable);
    } else {
      for (auto [s, sb] : sections_with_builds(*config, build))
        if (is_trusttunnel_section(s, sb)) out.trusttunnel = 1;
    }
  }
  return out;
}

helper_fingerprints helper_configs_fingerprint() {
  helper_fingerprints out;
  out.xray = helper_dir_crc32(live(HELPER_LIVE_XRAY_DIR).c_str(), ".json", &out.xray_unreadable);
  out.trusttunnel = helper_dir_crc32(live(HELPER_LIVE_TRUSTTUNNEL_DIR).c_str(), ".toml", &out.trusttunnel_unreadable);
  out.naive = helper_file_crc32(live(HELPER_LIVE_NAIVE_CONFIG).c_str(), &out.naive_unreadable);
  return out;
}

namespace {

// What the live xray files carry: bridge inbounds on 127.0.0.2, outbound
// tags and inbound-to-outbound routing rules.
struct xray_live_view {
  std::set<std::pair<std::string, int>> inbounds;
  std::set<std::string> outbounds;
  std::set<std::pair<std::string, std::string>> rules;
};

void read_live_file(const std::string &path, xray_live_view *view) {
  json_ptr doc(json_object_from_file(path.c_str()));
  if (!doc) return;
  json_object *list = nullptr;
  if (json_object_object_get_ex(doc.get(), "inbounds", &list))
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
      json_object *in = json_object_array_get_idx(list, i), *tag, *listen, *port;
      if (json_object_object_get_ex(in, "tag", &tag) && json_object_object_get_ex(in, "listen", &listen) &&
          json_object_object_get_ex(in, "port", &port) &&
          strcmp(json_object_get_string(listen), HELPER_LISTEN_ADDRESS) == 0)
        view->inbounds.insert({json_object_get_string(tag), json_object_get_int(port)});
    }
  if (json_object_object_get_ex(doc.get(), "outbounds", &list))
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
      json_object *tag;
      if (json_object_object_get_ex(json_object_array_get_idx(list, i), "tag", &tag))
        view->outbounds.insert(json_object_get_string(tag));
    }
  json_object *routing, *rules;
  if (json_object_object_get_ex(doc.get(), "routing", &routing) && json_object_object_get_ex(routing, "rules", &rules))
    for (size_t i = 0; i < json_object_array_length(rules); ++i) {
      json_object *rule = json_object_array_get_idx(rules, i), *in, *out;
      if (!json_object_object_get_ex(rule, "inboundTag", &in) || !json_object_object_get_ex(rule, "outboundTag", &out))
        continue;
      for (size_t k = 0; k < json_object_array_length(in); ++k)
        view->rules.insert({json_object_get_string(json_object_array_get_idx(in, k)), json_object_get_string(out)});
    }
}

bool read_live_view(xray_live_view *view) {
  std::string dir = live(HELPER_LIVE_XRAY_DIR);
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  while (dirent *e = readdir(d))
    if (file_name_matches(e->d_name, ".json", nullptr)) read_live_file(dir + "/" + e->d_name, view);
  closedir(d);
  return true;
}

struct reuse_walk {
  const xray_live_view *view;  // none: reuse not allowed
  bool all = true;
};

int verify_live_bridge(ProxyConfig *proxy, const section_record *, void *data) {
  auto *walk = static_cast<reuse_walk *>(data);
  if (!proxy_has_xray_bridge_port(proxy)) return 1;
  int port = proxy->xray_bridge_port;
  std::string in = "in_" + std::to_string(port), out = "out_" + std::to_string(port);
  bool ok = walk->view && tcp_port_listening(HELPER_LISTEN_ADDRESS, port) && walk->view->inbounds.count({in, port}) &&
            walk->view->outbounds.count(out) && walk->view->rules.count({in, out});
  proxy->xray_bridge_state = ok ? XRAY_BRIDGE_LIVE : XRAY_BRIDGE_NOT_READY;
  if (!ok) walk->all = false;
  return 1;
}

}  // namespace

int helper_configs_changed(const config_record *config, apply_build &build, const helper_plan *plan, const helper_fingerprints &recorded,
                           char *reason) {
  if (!config || !plan) return -1;
  helper_fingerprints now = helper_plan_fingerprints(config, build, plan);
  if (helper_runtime_changes(config, build, plan, reason) != 0) return 1;
  if (plan->xray_needed &&
      fingerprints_differ(now.xray, now.xray_unreadable, recorded.xray, recorded.xray_unreadable)) {
    set_reason(reason, "xray_config_change");
    return 1;
  }
  if (plan->trusttunnel_active && fingerprints_differ(now.trusttunnel, now.trusttunnel_unreadable,
                                                      recorded.trusttunnel, recorded.trusttunnel_unreadable)) {
    set_reason(reason, "trusttunnel_config_change");
    return 1;
  }
  if (plan->naive_active &&
      fingerprints_differ(now.naive, now.naive_unreadable, recorded.naive, recorded.naive_unreadable)) {
    set_reason(reason, "naive_config_change");
    return 1;
  }
  int ready = helper_readiness_check(config, build, plan, reason);
  if (ready != 0 || !plan->xray_needed) return ready;
  xray_live_view view;
  bool have_view = false;
  if (running("xray")) {
    have_view = read_live_view(&view);
    if (!have_view)
      logger_log(LOG_LEVEL_ERR, "config_reload", "Live xray bridge reuse disabled: failed to read active xray split config");
  }
  reuse_walk walk{have_view ? &view : nullptr};
  section_proxy_runtime_for_each_proxy(config, build, xray_bootstrap_section(), verify_live_bridge, &walk);
  if (walk.all) return 0;
  set_reason(reason, "xray_bridge_reuse_mismatch");
  return 1;
}
