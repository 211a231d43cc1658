// DSCP capture (see dscp_capture.h). Start and stop are serialised by one
// operation lock: a second start while one is under way is refused, a stop
// waits for it and then stops, so no capture outlives a stop.
#include "firewall/dscp_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/environment.h"
#include "core/logger.h"
#include "core/process_spawn.h"
#include "core/thread_annotations.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "platform/process_wide.h"

namespace {
constexpr const char *kModule = "dscp_capture";
constexpr size_t kMaxChildren = 16;

struct capture_state {
  kx_mutex op;  // start and stop
  kx_mutex m;   // everything below
  std::condition_variable wake;
  bool running GUARDED_BY(m) = false;
  std::vector<pid_t> pids GUARDED_BY(m);
  std::string ifaces GUARDED_BY(m);
  long long deadline GUARDED_BY(m) = 0;  // wall-clock seconds
  joinable_thread watchdog GUARDED_BY(m);
};

capture_state &state() { return process_wide<capture_state>(); }

void kill_children(capture_state &s) REQUIRES(s.m) {
  for (pid_t p : s.pids) kill(p, SIGTERM);
  if (!s.pids.empty()) env_sleep_ms(200);
  for (pid_t p : s.pids) {
    if (waitpid(p, nullptr, WNOHANG) == p) continue;
    kill(p, SIGKILL);
    while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  s.pids.clear();
  s.ifaces.clear();
  s.deadline = 0;
  s.running = false;
}

void watchdog_main() {
  capture_state &s = state();
  kx_unique_lock lock(s.m);
  while (s.running) {
    long long left = s.deadline - static_cast<long long>(env_wall_time());
    if (left <= 0) break;
    s.wake.wait_for(lock.native(), std::chrono::milliseconds(left < 6 ? 250 : 1000));
  }
  if (s.running) {
    logger_log(LOG_LEVEL_INFO, kModule, "DSCP capture: duration elapsed, killing tcpdump children");
    kill_children(s);
  }
}

// Joins a finished or stopping watchdog; the state mutex must not be held.
void join_watchdog(capture_state &s) EXCLUDES(s.m) {
  joinable_thread t;
  {
    kx_lock_guard g(s.m);
    t = std::move(s.watchdog);
    s.wake.notify_all();
  }
  if (t.joinable()) t.join();
}

bool find_tcpdump(std::string &out) {
  for (const char *p : {"/usr/sbin/tcpdump", "/usr/bin/tcpdump", "/sbin/tcpdump", "/bin/tcpdump"}) {
    out = env_path(p);
    if (access(out.c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool iface_ok(const std::string &n) {
  if (n.empty() || n[0] == '-' || n.size() > 15) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '@'; });
}

struct dscp_values {
  std::vector<int> values;
};

int dscp_section_values_cb(const char *name, void *user) {
  auto *v = static_cast<dscp_values *>(user);
  std::string val;
  if (kx_uci_get_bool("kestrelix", name, "enabled", 1) != 1 || kx_uci_get_bool("kestrelix", name, "dscp_enabled", 0) != 1) return 0;
  if (kx_uci_get("kestrelix", name, "dscp_value", val) != 0) return 0;
  char *end = nullptr;
  errno = 0;
  long n = strtol(val.c_str(), &end, 10);
  if (errno || end == val.c_str() || *end || n < 1 || n > 63) return 0;
  if (v->values.size() < 32 && std::find(v->values.begin(), v->values.end(), n) == v->values.end()) v->values.push_back(static_cast<int>(n));
  return 0;
}

// One tcpdump in a session of its own, standard input from /dev/null, its
// output into the capture log and none of the daemon's descriptors.
spawn_result start_tcpdump(int log_fd, const char *path, char *const argv[]) {
  spawn_request request;
  request.program = path;
  request.argv = argv;
  request.group = spawn_group::own_session;
  request.stdin_null = true;
  request.stdout_fd = request.stderr_fd = log_fd;
  request.close_others = true;
  const spawn_result spawned = process_spawn(request);
  if (spawned.exec_failed) {
    // The note a child whose exec failed leaves in the log.
    static const char msg[] = "tcpdump exec failed\n";
    ssize_t w = write(log_fd, msg, sizeof msg - 1);
    (void)w;
  }
  return spawned;
}

}  // namespace

void dscp_capture_filter(std::string &filter, std::string &description) {
  dscp_values v;
  kx_uci_foreach_section("kestrelix", "section", dscp_section_values_cb, &v);
  if (v.values.empty()) {
    filter = "(ip and (ip[1] & 0xfc) != 0) or (ip6 and (ip6[0:2] & 0x0fc0) != 0)";
    description = "any non-zero";
    return;
  }
  std::string four, six;
  description.clear();
  for (int n : v.values) {
    char a[48], b[48];
    snprintf(a, sizeof a, "(ip[1] & 0xfc) == 0x%02x", n * 4);
    snprintf(b, sizeof b, "(ip6[0:2] & 0x0fc0) == 0x%04x", n * 64);
    four += (four.empty() ? "" : " or ") + std::string(a);
    six += (six.empty() ? "" : " or ") + std::string(b);
    description += (description.empty() ? "" : ",") + std::to_string(n);
  }
  filter = "(ip and (" + four + ")) or (ip6 and (" + six + "))";
}

int dscp_capture_start(std::string &error) {
  capture_state &s = state();
  if (!s.op.try_lock()) {
    error = "operation already in progress";
    return -1;
  }
  kx_lock_guard op(s.op, std::adopt_lock);
  std::string tcpdump;
  if (!find_tcpdump(tcpdump)) {
    error = "tcpdump not installed";
    return -1;
  }
  std::vector<std::string> ifs;
  if (kx_uci_get_list("kestrelix", "engine", "source_network_interfaces", ifs) != 0 || ifs.empty()) ifs = {"br-lan"};
  std::vector<std::string> tokens;
  for (const auto &v : ifs) {
    size_t at = 0;
    while ((at = v.find_first_not_of(" \t\n", at)) != std::string::npos) {
      size_t end = v.find_first_of(" \t\n", at);
      tokens.push_back(v.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end;
    }
  }
  std::string filter, description;
  dscp_capture_filter(filter, description);

  {
    kx_lock_guard g(s.m);
    if (s.running) kill_children(s);
  }
  join_watchdog(s);

  const std::string dir = env_path("/tmp/kestrelix");
  mkdir(dir.c_str(), 0700);
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    error = "/tmp/kestrelix: not a root-owned directory";
    return -1;
  }
  const std::string log = env_path(DSCP_CAPTURE_LOG);
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    error = std::string("cannot open log: ") + strerror(errno);
    return -1;
  }

  kx_lock_guard g(s.m);
  s.pids.clear();
  s.ifaces.clear();
  for (const auto &ifn : tokens) {
    if (s.pids.size() >= kMaxChildren) break;
    if (!iface_ok(ifn)) {
      logger_log(LOG_LEVEL_WARN, kModule, "Rejecting invalid iface name: %.20s", ifn.c_str());
      continue;
    }
    std::vector<std::string> args{"tcpdump", "-i", ifn, "-nn", "-l", "-U", "-p", "-v", filter};
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const spawn_result spawned = start_tcpdump(log_fd, tcpdump.c_str(), argv.data());
    const pid_t pid = spawned.pid;
    if (pid < 0) {
      // A program that could not be run has left its note in the log.
      if (!spawned.exec_failed)
        logger_log(LOG_LEVEL_ERR, kModule, "fork() failed for iface %s: %s", ifn.c_str(), strerror(spawned.error));
      continue;
    }
    s.pids.push_back(pid);
    if (s.ifaces.size() + ifn.size() + 1 <= 255) s.ifaces += (s.ifaces.empty() ? "" : " ") + ifn;
  }
  close(log_fd);
  if (s.pids.empty()) {
    error = "no tcpdump processes started";
    return -1;
  }
  s.deadline = static_cast<long long>(env_wall_time()) + DSCP_CAPTURE_DURATION_SEC;
  s.running = true;
  if (const int rc = s.watchdog.start(watchdog_main); rc != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "pthread_create for watchdog failed: %s", strerror(rc));
    kill_children(s);
    error = "watchdog thread failed";
    return -1;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "DSCP capture started on '%s' (%d pids, %ds, DSCP=%s)", s.ifaces.c_str(), static_cast<int>(s.pids.size()),
             DSCP_CAPTURE_DURATION_SEC, description.c_str());
  return 0;
}

void dscp_capture_stop() {
  capture_state &s = state();
  // A start under way finishes first; then its capture is stopped.
  kx_lock_guard op(s.op);
  {
    kx_lock_guard g(s.m);
    if (s.running) kill_children(s);
  }
  join_watchdog(s);
  unlink(env_path(DSCP_CAPTURE_LOG).c_str());
  logger_log(LOG_LEVEL_INFO, kModule, "DSCP capture stopped");
}

void dscp_capture_get_status(dscp_capture_status_info &out) {
  capture_state &s = state();
  {
    kx_lock_guard g(s.m);
    out.running = s.running;
    long long left = s.deadline - static_cast<long long>(env_wall_time());
    out.remaining_sec = (s.running && left > 0) ? static_cast<int>(left) : 0;
    out.pid_count = static_cast<int>(s.pids.size());
    out.ifaces = s.ifaces;
  }
  struct stat st;
  out.log_size = stat(env_path(DSCP_CAPTURE_LOG).c_str(), &st) == 0 ? st.st_size : 0;
}
