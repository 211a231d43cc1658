// Process identity from /proc (comm and cmdline), pid tracking through the
// runtime state, and identity-checked signalling.
#include "core/process_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/process_pin.h"
#include "core/runtime_state.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"

namespace {

constexpr size_t kCommMax = 64;
constexpr size_t kNameCmdlineMax = 255;
constexpr size_t kArgsCmdlineMax = 1023;
constexpr int kWaitStepMs = 50;

bool nonempty(const char *s) { return s && *s; }

// A pid text names a /proc entry only when it is a plain decimal number; any
// other text ("..", "self", "1/../2") must not reach a path.
bool pid_text_valid(const char *pid_text) {
  if (!pid_text || !*pid_text) return false;
  size_t n = 0;
  for (const char *p = pid_text; *p; ++p, ++n)
    if (*p < '0' || *p > '9' || n >= 10) return false;
  return true;
}

// Up to `max` bytes of a /proc file; false when it cannot be opened (a process
// that vanished during a scan) or read.
bool read_proc_file(const std::string &path, size_t max, std::string *out) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out->assign(max, '\0');
  size_t used = 0;
  while (used < max) {
    ssize_t n = read(fd.get(), out->data() + used, max - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out->resize(used);
  return true;
}

std::string proc_path(const char *pid_text, const char *file) {
  return std::string("/proc/") + pid_text + "/" + file;
}

// The NUL-separated words of a command line read up to `max` bytes. A last
// word cut by the limit is dropped: its prefix must not pass for a whole word.
std::vector<std::string_view> cmdline_words(const std::string &raw, size_t max) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) {
      if (raw.size() < max) words.emplace_back(raw.data() + start, raw.size() - start);
      break;
    }
    words.emplace_back(raw.data() + start, end - start);
    start = end + 1;
  }
  return words;
}

std::string pid_to_text(pid_t pid) { return std::to_string(static_cast<long>(pid)); }

// Runs `fn(pid, pid_text)` for every numeric entry of /proc; false when /proc
// cannot be opened. `fn` returns false to stop the scan.
template <typename Fn>
bool scan_proc(Fn fn) {
  unique_dir dir(opendir("/proc"));
  if (!dir) return false;
  while (struct dirent *entry = readdir(dir.get())) {
    if (!pid_text_valid(entry->d_name)) continue;
    long value = strtol(entry->d_name, nullptr, 10);
    if (value <= 0 || value > INT_MAX) continue;
    if (!fn(static_cast<pid_t>(value), entry->d_name)) break;
  }
  return true;
}

void sleep_ms(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool process_is_zombie(pid_t pid) {
  std::string status;
  if (!read_proc_file("/proc/" + pid_to_text(pid) + "/status", 4096, &status)) return false;
  size_t pos = status.find("State:");
  if (pos == std::string::npos) return false;
  pos += 6;
  while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t')) ++pos;
  return pos < status.size() && status[pos] == 'Z';
}

int pidfd_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

} // namespace

int process_name_matches(const char *pid_text, const char *name) {
  if (!pid_text_valid(pid_text) || !nonempty(name)) return 0;
  std::string comm;
  if (read_proc_file(proc_path(pid_text, "comm"), kCommMax, &comm)) {
    size_t nl = comm.find('\n');
    if (nl != std::string::npos) comm.resize(nl);
    if (comm == name) return 1;
  }
  std::string cmdline;
  if (!read_proc_file(proc_path(pid_text, "cmdline"), kNameCmdlineMax, &cmdline)) return 0;
  std::string_view first(cmdline.c_str());
  if (first.empty()) return 0;
  size_t slash = first.rfind('/');
  std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
  return base == name ? 1 : 0;
}

namespace {

// A path on a command line names a file only within the process's mount
// namespace: a process in another one (a container, a private sandbox) that
// shows our path uses a different file and is never ours. When either link
// cannot be read, the command line alone decides.
bool shares_our_mounts(const char *pid_text) {
  char self[64], other[64];
  const ssize_t a = readlink("/proc/self/ns/mnt", self, sizeof self);
  const ssize_t b = readlink(proc_path(pid_text, "ns/mnt").c_str(), other, sizeof other);
  if (a <= 0 || b <= 0) return true;
  return a == b && memcmp(self, other, static_cast<size_t>(a)) == 0;
}

}  // namespace

int process_cmdline_has_args(const char *pid_text, const char *arg, const char *arg2) {
  if (!pid_text_valid(pid_text) || !nonempty(arg)) return 0;
  if (arg2 && !*arg2) return 0;
  if (!shares_our_mounts(pid_text)) return 0;
  std::string cmdline;
  if (!read_proc_file(proc_path(pid_text, "cmdline"), kArgsCmdlineMax, &cmdline)) return 0;
  auto words = cmdline_words(cmdline, kArgsCmdlineMax);
  auto has = [&](const char *word) { return std::find(words.begin(), words.end(), word) != words.end(); };
  if (!has(arg)) return 0;
  if (arg2 && !has(arg2)) return 0;
  return 1;
}

pid_t process_find_pid(const char *name) {
  if (!nonempty(name)) return -1;
  pid_t found = -1;
  bool ok = scan_proc([&](pid_t pid, const char *pid_text) {
    if (!process_name_matches(pid_text, name) || process_is_zombie(pid)) return true;
    found = pid;
    return false;
  });
  return ok ? found : -1;
}

int process_is_running(const char *name) { return process_find_pid(name) > 0 ? 1 : 0; }

int process_find_pids(const char *name, const char *arg, const char *arg2, std::vector<pid_t> *out) {
  if (!out) return -1;
  out->clear();
  if (!nonempty(name) || !nonempty(arg) || (arg2 && !*arg2)) return -1;
  std::vector<pid_t> found;
  found.reserve(4);
  bool ok = scan_proc([&](pid_t pid, const char *pid_text) {
    if (process_name_matches(pid_text, name) && process_cmdline_has_args(pid_text, arg, arg2))
      found.push_back(pid);
    return true;
  });
  if (!ok) return -1;
  *out = std::move(found);
  return 0;
}

int process_track_unique_pid(const char *name, const char *arg, const char *arg2, const char *process_key) {
  if (!nonempty(process_key)) return -1;
  std::vector<pid_t> pids;
  if (process_find_pids(name, arg, arg2, &pids) != 0) return -1;
  if (pids.empty()) return 0;
  if (pids.size() > 1) return -2;
  if (runtime_state_set_pid(process_key, pids[0]) != 0) return -3;
  return static_cast<int>(pids[0]);
}

int process_verify_pid(pid_t pid, const char *name, const char *arg, const char *arg2) {
  if (pid <= 0) return 0;
  if (kill(pid, 0) != 0) return 0;
  std::string text = pid_to_text(pid);
  if (nonempty(name) && !process_name_matches(text.c_str(), name)) return -1;
  if (nonempty(arg) && !process_cmdline_has_args(text.c_str(), arg, arg2)) return -1;
  return 1;
}

int process_tracked_is_running(const char *process_key, const char *name, const char *arg, const char *arg2) {
  if (!nonempty(process_key)) return 0;
  int pid = 0;
  if (runtime_state_get_pid(process_key, &pid) != 1 || pid <= 0) return 0;
  return process_verify_pid(pid, name, arg, arg2) == 1 ? 1 : 0;
}

int process_wait_exit(pid_t pid, int timeout_ms) {
  if (pid <= 0) return 0;
  int waited = 0;
  while (kill(pid, 0) == 0 || errno != ESRCH) {
    if (process_is_zombie(pid)) {
      pid_t r;
      do {
        r = waitpid(pid, nullptr, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == pid || (r < 0 && errno == ECHILD)) return 0;
    }
    if (waited >= timeout_ms) return -1;
    int step = std::min(kWaitStepMs, timeout_ms - waited);
    sleep_ms(step);
    waited += step;
  }
  return 0;
}

int process_signal_verified(pid_t pid, const char *name, const char *arg, const char *arg2, int sig) {
  if (!nonempty(name) && !nonempty(arg)) return PROCESS_SIGNAL_FAILED;
  if (pid <= 0) return PROCESS_SIGNAL_GONE;
  // Pin the process first: should it exit and its pid be reused after the
  // check, the signal goes to the pinned (dead) process, not the newcomer.
  unique_fd pinned = process_pin(pid);
  if (!pinned && errno == ESRCH) return PROCESS_SIGNAL_GONE;
  int identity = process_verify_pid(pid, name, arg, arg2);
  if (identity == 0) return PROCESS_SIGNAL_GONE;
  if (identity < 0) return PROCESS_SIGNAL_MISMATCH;
  int rc = pinned ? pidfd_signal(pinned.get(), sig) : kill(pid, sig);
  if (rc == 0) return PROCESS_SIGNAL_SENT;
  return errno == ESRCH ? PROCESS_SIGNAL_GONE : PROCESS_SIGNAL_FAILED;
}

int process_stop_verified(pid_t pid, const char *name, const char *arg, const char *arg2, int term_wait_ms) {
  int rc = process_signal_verified(pid, name, arg, arg2, SIGTERM);
  if (rc != PROCESS_SIGNAL_SENT) return rc == PROCESS_SIGNAL_GONE ? 0 : rc;

  // Still the same program? Anything else (gone, or the pid already reused)
  // means our process has ended.
  for (int waited = 0; process_verify_pid(pid, name, arg, arg2) == 1; waited += kWaitStepMs) {
    if (process_wait_exit(pid, 0) == 0) return 0; // a zombie child of ours, now reaped
    if (waited >= term_wait_ms) {
      rc = process_signal_verified(pid, name, arg, arg2, SIGKILL);
      if (rc == PROCESS_SIGNAL_GONE || rc == PROCESS_SIGNAL_MISMATCH) return 0;
      if (rc != PROCESS_SIGNAL_SENT) return rc;
      return process_wait_exit(pid, 1000) == 0 ? 0 : PROCESS_SIGNAL_FAILED;
    }
    sleep_ms(kWaitStepMs);
  }
  return 0;
}
