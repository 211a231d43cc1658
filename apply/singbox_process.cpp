// The main sing-box process: identity, ownership, launch, readiness, stop
// and memory limits (see singbox_process.h).
#include "apply/singbox_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/daemon_state.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/process_pin.h"
#include "core/proxy_launcher.h"
#include "core/runtime_state.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "platform/process_wide.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kModule = "config_processes";
constexpr int kPollStepMs = 50;
constexpr int kKillWaitMs = 1000;
constexpr size_t kEnvPrefixMax = 127;
constexpr size_t kUlimitPrefixMax = 63;

std::string config_dir() { return env_path(SINGBOX_CONFIG_DIR); }

int find_main_pids(std::vector<pid_t> &pids) {
  pids.clear();
  return process_find_pids(SINGBOX_PROCESS_NAME, config_dir().c_str(), "run", &pids);
}

int track_unique() {
  return process_track_unique_pid(SINGBOX_PROCESS_NAME, config_dir().c_str(), "run", SINGBOX_PROCESS_KEY);
}

std::string uci_text(const char *package, const char *section, const char *option, const char *def) {
  char buf[4096];
  if (kx_uci_get(package, section, option, buf, sizeof buf) != 0 || !buf[0]) return def;
  return buf;
}

// The report of the last launch, with the pid it started: kept while that
// engine runs, so that an engine that dies before it is ready (or at a hot
// reload) says why.
struct launch_report {
  kx_mutex lock;
  std::unique_ptr<helper_exit_report> report GUARDED_BY(lock);
  pid_t pid GUARDED_BY(lock) = 0;
};

launch_report &last_launch() { return process_wide<launch_report>(); }

// How long an engine seen gone may take to have its end reported: its shell
// writes the report right after it.
constexpr int kReportWaitMs = 1000;

// The report of the launch of `pid`, taken from the slot (none for another
// engine).
std::unique_ptr<helper_exit_report> take_launch_report(pid_t pid) {
  kx_lock_guard lock(last_launch().lock);
  if (last_launch().pid != pid) return nullptr;
  last_launch().pid = 0;
  return std::move(last_launch().report);
}

void forget_launch_report(pid_t pid) { take_launch_report(pid); }

std::string errors_file() { return env_path(SINGBOX_ERRORS_FILE); }

// The whole-file write the cgroup interface expects; errno on failure.
int write_control(const std::string &path, const std::string &text) {
  if (file_write_text(path.c_str(), text) == 0) return 0;
  return errno ? errno : EIO;
}

}  // namespace

int proc_pid_not_zombie(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
  FILE *f = fopen(path, "re");
  if (!f) return kill(pid, 0) != 0 && errno == ESRCH ? 0 : 1;
  char line[256];
  int alive = 1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "State:", 6) != 0) continue;
    const char *p = line + 6;
    while (*p == ' ' || *p == '\t') ++p;
    alive = *p == 'Z' ? 0 : 1;
    break;
  }
  fclose(f);
  return alive;
}

int singbox_pid_alive(pid_t pid) {
  if (pid <= 0) return 0;
  if (kill(pid, 0) != 0 && errno == ESRCH) return 0;
  return proc_pid_not_zombie(pid);
}

int singbox_is_running() {
  return process_tracked_is_running(SINGBOX_PROCESS_KEY, SINGBOX_PROCESS_NAME, config_dir().c_str(), "run");
}

int singbox_pid_is_main(int pid) {
  if (pid <= 0) return 0;
  return process_verify_pid(pid, SINGBOX_PROCESS_NAME, config_dir().c_str(), "run") == 1 ? 1 : 0;
}

int singbox_get_pid() {
  if (singbox_is_running() != 1) return 0;
  int pid = 0;
  return runtime_state_get_pid(SINGBOX_PROCESS_KEY, &pid) == 1 && pid > 0 ? pid : 0;
}

int singbox_recover_ownership() {
  if (int pid = singbox_get_pid(); pid > 0) return pid;
  int result = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    result = track_unique();
    if (result <= 0) break;
    if (singbox_get_pid() == result) {
      logger_log(LOG_LEVEL_WARN, kModule, "Recovered ownership of live main sing-box pid=%d from process identity",
                 result);
      return result;
    }
    // It exited (or changed) between the scan and the check.
    runtime_state_delete_pid(SINGBOX_PROCESS_KEY);
    result = 0;
  }
  if (result == 0) {
    runtime_state_delete_pid(SINGBOX_PROCESS_KEY);
    return 0;
  }
  if (result == -2)
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot recover main sing-box ownership: multiple processes use %s",
               SINGBOX_CONFIG_DIR);
  else if (result == -3)
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot recover main sing-box ownership: failed to persist PID");
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot recover main sing-box ownership: process scan failed");
  return -1;
}

int singbox_find_foreign_instance() {
  const std::string conffile = uci_text("sing-box", "main", "conffile", "/etc/sing-box/config.json");
  const std::string workdir = uci_text("sing-box", "main", "workdir", "/usr/share/sing-box");
  std::vector<pid_t> pids;
  if (process_find_pids(SINGBOX_PROCESS_NAME, conffile.c_str(), workdir.c_str(), &pids) != 0) return -1;
  pid_t found = 0;
  for (pid_t pid : pids) {
    if (process_verify_pid(pid, SINGBOX_PROCESS_NAME, "run", "-c") == 1 &&
        process_verify_pid(pid, SINGBOX_PROCESS_NAME, "-D", nullptr) == 1)
      found = pid;
  }
  return found;
}

namespace {

// Up to `timeout_ms` for the engine to exit; true when it is gone. The pinned
// descriptor turns readable at the exit itself, so a stop ends as soon as the
// engine does; without one the pid is checked every poll step.
bool wait_engine_exit(pid_t pid, const unique_fd &pinned, int timeout_ms) {
  const int64_t deadline = env_deadline_ns(timeout_ms);
  for (;;) {
    if (!singbox_pid_alive(pid)) return true;
    if (env_ms_until(deadline) == 0) return false;
    if (!pinned) {
      env_sleep_ms(std::min(kPollStepMs, env_ms_until(deadline)));
      continue;
    }
    pollfd exited{pinned.get(), POLLIN, 0};
    const int ready = env_poll(&exited, 1, deadline);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) env_sleep_ms(std::min(kPollStepMs, env_ms_until(deadline)));
  }
}

}  // namespace

void singbox_stop_pid(pid_t pid, int timeout_ms) {
  if (pid <= 0) return;
  forget_launch_report(pid);  // an end asked for is no news
  const std::string dir = config_dir();
  // Pinned before the signal: the wait below follows this process, not a
  // newcomer that reuses its pid.
  const unique_fd pinned = process_pin(pid);
  int rc = process_signal_verified(pid, SINGBOX_PROCESS_NAME, dir.c_str(), "run", SIGTERM);
  if (rc != PROCESS_SIGNAL_SENT) return;  // gone, or no longer our engine
  if (wait_engine_exit(pid, pinned, timeout_ms)) return;
  logger_log(LOG_LEVEL_WARN, kModule, "%s did not exit within %dms, sending SIGKILL", "sing-box", timeout_ms);
  // The pid may have been reused by now: SIGKILL only what is still our engine.
  rc = process_signal_verified(pid, SINGBOX_PROCESS_NAME, dir.c_str(), "run", SIGKILL);
  if (rc != PROCESS_SIGNAL_SENT) return;
  if (!wait_engine_exit(pid, pinned, kKillWaitMs))
    logger_log(LOG_LEVEL_ERR, kModule, "%s pid=%ld is still alive after SIGKILL", "sing-box", static_cast<long>(pid));
}

int singbox_stop(int timeout_ms) {
  std::vector<pid_t> pids;
  if (find_main_pids(pids) != 0) {
    if (int pid = singbox_get_pid(); pid > 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to enumerate main sing-box PIDs; stopping tracked pid=%d", pid);
      singbox_stop_pid(pid, timeout_ms);
    } else {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to enumerate main sing-box PIDs; auxiliary instances were left untouched");
    }
  } else {
    for (pid_t pid : pids) singbox_stop_pid(pid, timeout_ms);
  }
  unlink(errors_file().c_str());
  return runtime_state_delete_pid(SINGBOX_PROCESS_KEY);
}

void singbox_errors_trim() {
  // Opening empties a file; a link is not followed, and nothing waits on
  // what is no file.
  unique_fd(open(errors_file().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

int singbox_kill_timeout_ms() {
  return kx_uci_get_int_logged("settings", "timeout_singbox_kill", 5, 1, 30, kModule) * 1000;
}

void singbox_apply_cgroup_limits(pid_t pid, const singbox_runtime_globals &launch) {
  if (pid <= 0 || (launch.memory_max == 0 && launch.memory_high == 0)) return;
  if (!file_exists(env_path("/sys/fs/cgroup/cgroup.controllers").c_str())) {
    logger_log(LOG_LEVEL_WARN, kModule,
               "sing-box cgroup memory limits requested, but cgroup v2 is unavailable; skipping MemoryHigh/MemoryMax");
    return;
  }
  if (int err = write_control(env_path("/sys/fs/cgroup/cgroup.subtree_control"), "+memory"); err && err != EBUSY)
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to enable cgroup memory controller for sing-box: %s", strerror(err));
  const std::string group = env_path(SINGBOX_CGROUP_DIR);
  if (mkdir_p(group.c_str(), 0755) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to create sing-box cgroup %s", group.c_str());
    return;
  }
  // Both limits are written every time: the group outlives the process, and
  // a limit dropped from the configuration must not stay in force.
  auto limit_text = [](uint64_t bytes) { return bytes ? std::to_string(bytes) : std::string("max"); };
  const std::string high = limit_text(launch.memory_high), max = limit_text(launch.memory_max);
  if (int err = write_control(group + "/memory.high", high))
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to apply sing-box MemoryHigh=%s: %s", high.c_str(), strerror(err));
  if (int err = write_control(group + "/memory.max", max))
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to apply sing-box MemoryMax=%s: %s", max.c_str(), strerror(err));
  if (int err = write_control(group + "/cgroup.procs", std::to_string(static_cast<long>(pid))))
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to move sing-box PID %ld into cgroup: %s", static_cast<long>(pid),
               strerror(err));
}

int launch_singbox(const config_record *config) {
  singbox_runtime_globals launch;
  if (config)
    launch = singbox_runtime_globals_of(*config);
  else
    launch.disable_quic_gso = kx_uci_get_bool("kestrelix", "engine", "disable_quic_gso", 0) == 1;
  return launch_singbox(launch);
}

int launch_singbox(const singbox_runtime_globals &launch) {
  std::vector<pid_t> pids;
  if (find_main_pids(pids) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to inspect existing main sing-box processes before launch");
    return -1;
  }
  if (!pids.empty()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing to launch sing-box while %zu previous main runtime process(es) remain",
               pids.size());
    return -1;
  }
  runtime_state_delete_pid(SINGBOX_PROCESS_KEY);

  std::string env_prefix, ulimit_prefix;
  if (launch.disable_quic_gso) env_prefix += "QUIC_GO_DISABLE_GSO=true ";
  if (launch.gomemlimit) env_prefix += "GOMEMLIMIT=" + std::to_string(launch.gomemlimit) + " ";
  if (launch.ulimit_v) ulimit_prefix = "ulimit -v " + std::to_string(launch.ulimit_v) + "; ";
  if (env_prefix.size() > kEnvPrefixMax) env_prefix.resize(kEnvPrefixMax);
  if (ulimit_prefix.size() > kUlimitPrefixMax) ulimit_prefix.resize(kUlimitPrefixMax);

  const std::string dir = config_dir();
  const std::string args = "run -C " + dir + " -D " + env_path(SINGBOX_WORK_DIR);
  proxy_launch_spec_t spec;
  spec.name = "sing-box";
  spec.path = "sing-box";
  spec.args = args.c_str();
  spec.shell_prefix = env_prefix.empty() ? nullptr : env_prefix.c_str();
  spec.shell_prefix_outer = ulimit_prefix.empty() ? nullptr : ulimit_prefix.c_str();
  spec.log_tag = "sing-box";
  spec.track_name = SINGBOX_PROCESS_NAME;
  spec.track_arg = dir.c_str();
  spec.track_arg2 = "run";
  spec.track_key = SINGBOX_PROCESS_KEY;
  spec.log_to_syslog = launch.singbox_logging;
  spec.track_attempts = PROXY_LAUNCH_TRACK_ATTEMPTS;
  spec.track_interval_us = PROXY_LAUNCH_TRACK_INTERVAL_US;
  auto report = std::make_unique<helper_exit_report>(errors_file());
  spec.exit_report = report.get();

  const int result = proxy_launcher_spawn(spec);
  if (result > 0 && singbox_get_pid() == result) {
    singbox_apply_cgroup_limits(result, launch);
    kx_lock_guard lock(last_launch().lock);
    last_launch().report = std::move(report);
    last_launch().pid = result;
    return result;
  }
  logger_log(LOG_LEVEL_ERR, kModule, "sing-box launch did not produce a uniquely tracked main PID (result=%d)", result);
  if (find_main_pids(pids) == 0)
    for (pid_t pid : pids) singbox_stop_pid(pid, SINGBOX_LEFTOVER_STOP_TIMEOUT_MS);
  runtime_state_delete_pid(SINGBOX_PROCESS_KEY);
  return -1;
}

namespace {

// An engine this daemon launched that is gone says how it ended.
void report_engine_end(pid_t pid) {
  std::unique_ptr<helper_exit_report> report = take_launch_report(pid);
  if (report && report->wait(kReportWaitMs)) report->log(kModule, "sing-box");
}

}  // namespace

int wait_for_process_and_port(pid_t pid, int port, int timeout_ms) {
  if (pid <= 0) return -1;
  const int64_t deadline = env_deadline_ns(timeout_ms);
  for (;;) {
    if (!singbox_pid_alive(pid)) {  // a zombie has exited too
      report_engine_end(pid);
      return -1;
    }
    if (daemon_shutdown_requested.load()) return -1;  // the stop takes the engine down anyway
    if (port <= 0 || tcp_port_listening(nullptr, port)) break;
    if (env_ms_until(deadline) <= 0) return -1;
    env_sleep_ms(kPollStepMs);
  }
  return singbox_get_pid() == pid ? 0 : -1;
}
