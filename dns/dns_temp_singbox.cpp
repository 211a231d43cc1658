// The temporary sing-box (see dns_temp_singbox.h).
#include "dns/dns_temp_singbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/environment.h"
#include "core/file_lines.h"
#include "core/file_utils.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/process_identity.h"
#include "core/process_spawn.h"
#include "core/redact.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"
#include "platform/unique_fd.h"

extern char **environ;

namespace {

constexpr const char *kModule = "dns_temporary_singbox";
constexpr const char *kProgram = "sing-box";
constexpr size_t kPathMax = 4096;
constexpr int kPollMs = 50;
constexpr size_t kStderrHeadMax = 4096;
constexpr size_t kStderrShownMax = 400;  // as the line's "%.400s" shows it

void publish(std::atomic<pid_t> *slot, pid_t pid) {
  if (slot) slot->store(pid);
}

// The environment of the child, prepared before fork (setenv is not safe
// between fork and exec in a threaded process).
std::vector<std::string> child_environment(const char *memory_limit) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e)
    if (strncmp(*e, "GOMEMLIMIT=", 11) != 0) env.emplace_back(*e);
  if (memory_limit && *memory_limit) env.push_back(std::string("GOMEMLIMIT=") + memory_limit);
  return env;
}

// The engine's first line, redacted whole before it is cut to what the
// line shows.
void log_stderr_line(const std::string &dir) {
  const unique_fd fd(open((dir + "/sing-box.stderr.log").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string head;
  size_t lost = 0;
  if (!fd || !file_line_at(fd.get(), 0, kStderrHeadMax, &head, &lost)) return;
  const std::string shown = kx_redact_excerpt(head, kStderrShownMax, lost);
  if (!shown.empty()) logger_log(LOG_LEVEL_ERR, kModule, "Temporary sing-box stderr: %.400s", shown.c_str());
}

}  // namespace

int dns_temp_singbox_start_timeout_ms() {
  return kx_uci_get_int_logged("settings", "timeout_dns_bootstrap_probe_start", 3, 2, 5, kModule) * 1000;
}

int dns_temp_singbox_stop_timeout_ms() {
  return kx_uci_get_int_logged("settings", "timeout_dns_bootstrap_probe_stop", 1, 1, 5, kModule) * 1000;
}

int dns_temp_singbox_kill(pid_t pid, const char *work_dir) {
  if (pid <= 0 || !work_dir || !*work_dir) return 0;
  int rc = process_signal_verified(pid, kProgram, "run", work_dir, SIGKILL);
  return rc == PROCESS_SIGNAL_SENT || rc == PROCESS_SIGNAL_GONE ? 1 : 0;
}

int dns_temp_singbox_stop(pid_t pid, const char *work_dir, int timeout_ms) {
  if (pid <= 0) return 1;
  waitpid(pid, nullptr, WNOHANG);  // an exited child of ours is gone, not a foreign process
  if (process_verify_pid(pid, kProgram, "run", work_dir) == 1) {
    if (!dns_temp_singbox_kill(pid, work_dir)) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to kill temporary sing-box pid=%ld: %s", static_cast<long>(pid),
                 strerror(errno));
      return 0;
    }
    if (process_wait_exit(pid, timeout_ms) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Temporary sing-box pid=%ld did not stop within %d ms",
                 static_cast<long>(pid), timeout_ms);
      return 0;
    }
    return 1;
  }
  if (kill(pid, 0) == 0 || errno != ESRCH) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing to stop temporary sing-box pid=%ld: identity mismatch",
               static_cast<long>(pid));
    return 0;
  }
  return 1;
}

void dns_temp_singbox_cleanup(dns_temp_singbox *record) {
  if (!record) return;
  bool gone = dns_temp_singbox_stop(record->pid, record->work_dir.c_str(), dns_temp_singbox_stop_timeout_ms()) == 1;
  if (gone && !record->work_dir.empty()) fs_remove_tree(record->work_dir.c_str());
  record->pid = -1;
}

namespace {

// Temporary sing-boxes left in the work directory are stopped first; false (logged) when one stays.
bool stop_leftovers(const std::string &dir, int stop_ms) {
  std::vector<pid_t> leftovers;
  bool stopped = process_find_pids(kProgram, "run", dir.c_str(), &leftovers) == 0;
  for (pid_t pid : leftovers) stopped = dns_temp_singbox_stop(pid, dir.c_str(), stop_ms) == 1 && stopped;
  if (!stopped) {
    logger_log(LOG_LEVEL_ERR, kModule, "Previous temporary sing-box is still running; start aborted");
    return false;
  }
  return true;
}

// A fresh work directory holding the configuration, and the sing-box binary to run; false (logged) when
// either is missing.
bool prepare_work_dir(const std::string &dir, json_object *config, const std::string &config_path,
                      std::string &binary) {
  fs_remove_tree(dir.c_str());
  if (mkdir_parent(dir.c_str()) != 0 || mkdir(dir.c_str(), 0700) != 0 ||
      json_save_file(config, config_path.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to prepare temporary sing-box config");
    fs_remove_tree(dir.c_str());
    return false;
  }
  if (!singbox_binary_path(binary) || access(binary.c_str(), X_OK) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "sing-box binary is unavailable for DNS probe");
    fs_remove_tree(dir.c_str());
    return false;
  }
  return true;
}

// The child started with its output in the log file; -1 (logged) when the fork fails.
pid_t spawn_temp_singbox(const std::string &dir, const std::string &log_path, const std::string &binary,
                         const char *memory_limit) {
  // Everything the child needs, prepared before fork.
  std::vector<std::string> env_text = child_environment(memory_limit);
  std::vector<char *> envp;
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = kProgram, a1 = "run", a2 = "-C", a4 = "-D";
  std::string dir_arg = dir;
  char *argv[] = {a0.data(), a1.data(), a2.data(), dir_arg.data(), a4.data(), dir_arg.data(), nullptr};
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to start temporary sing-box: %s", strerror(errno));
    fs_remove_tree(dir.c_str());
    return -1;
  }
  if (pid == 0) {
    process_child_reset_signals();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  return pid;
}

// Waits until the listener answers (true), or the child exits or the start time passes (false).
bool wait_ready(dns_temp_singbox *record, pid_t pid, const std::string &dir, const char *listen, const int *ports,
                size_t port_count, int start_ms) {
  const int64_t deadline = env_deadline_ns(start_ms);
  bool ready = false;
  for (;;) {
    if (process_ports_ready(kProgram, listen, ports, port_count, nullptr) == 0) {
      ready = process_verify_pid(pid, kProgram, "run", dir.c_str()) == 1;
      break;
    }
    pid_t reaped = waitpid(pid, nullptr, WNOHANG);
    if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
      record->pid = -1;
      break;
    }
    const int left = env_ms_until(deadline);
    if (left == 0) break;
    env_sleep_ms(std::min(left, kPollMs));
  }
  return ready;
}

}  // namespace

int dns_temp_singbox_start(dns_temp_singbox *record, json_object *config, const char *work_dir, const char *listen,
                           const int *ports, size_t port_count, const char *memory_limit,
                           std::atomic<pid_t> *pid_slot) {
  const int start_ms = dns_temp_singbox_start_timeout_ms();
  const int stop_ms = dns_temp_singbox_stop_timeout_ms();
  if (!record || !config || !work_dir || !*work_dir || !listen || !*listen || !ports || port_count == 0 ||
      start_ms <= 0 || stop_ms <= 0)
    return -1;
  const std::string dir = work_dir;
  const std::string config_path = dir + "/config.json", log_path = dir + "/sing-box.stderr.log";
  if (config_path.size() >= kPathMax || log_path.size() >= kPathMax) return -1;
  record->pid = -1;
  record->work_dir = dir;
  if (!stop_leftovers(dir, stop_ms)) return -1;
  std::string binary;
  if (!prepare_work_dir(dir, config, config_path, binary)) return -1;
  const pid_t pid = spawn_temp_singbox(dir, log_path, binary, memory_limit);
  if (pid < 0) return -1;
  record->pid = pid;
  publish(pid_slot, pid);
  if (wait_ready(record, pid, dir, listen, ports, port_count, start_ms)) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Temporary sing-box DNS probe is ready on %s (pid=%ld)", listen,
               static_cast<long>(pid));
    return 0;
  }
  const bool alive = record->pid > 0 && kill(record->pid, 0) == 0;
  log_stderr_line(dir);
  if (record->pid <= 0)
    fs_remove_tree(dir.c_str());
  else
    dns_temp_singbox_cleanup(record);
  logger_log(LOG_LEVEL_ERR, kModule, "Temporary sing-box DNS probe did not become ready (startup timeout %d ms)",
             start_ms);
  publish(pid_slot, -1);
  record->pid = -1;
  return alive ? DNS_TEMP_SINGBOX_NOT_READY : -1;
}
