// Finding and stopping the processes a test started (see process_tree.h).
#include "process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Rounds of scan-and-kill: a process forked between a scan and the kill is
// found by the next scan; a tree that keeps forking is given up on.
constexpr int kKillRounds = 50;

// The whole /proc/<pid>/environ, or "" when the process is gone.
std::string environ_of(pid_t pid) {
  std::string text;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

bool carries(const std::string &environ_text, const std::string &entry) {
  for (size_t at = 0; at < environ_text.size();) {
    size_t end = environ_text.find('\0', at);
    if (end == std::string::npos) end = environ_text.size();
    if (environ_text.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

// The session field of /proc/<pid>/stat, or "" when the process is gone.
std::string session_of(const char *pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[1024];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return "";
  const std::string stat(buf, static_cast<size_t>(n));
  // The name in parentheses may hold blanks; then state, ppid, pgrp, session.
  size_t at = stat.rfind(')');
  for (int field = 0; field < 4 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return "";
  return stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
}

}  // namespace

int process_session_size(pid_t member) {
  const std::string session = session_of(std::to_string(member).c_str());
  if (session.empty()) return 0;
  int count = 0;
  DIR *proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent *d = readdir(proc)) {
    char *end = nullptr;
    strtol(d->d_name, &end, 10);
    if (*end == '\0' && end != d->d_name && session_of(d->d_name) == session) ++count;
  }
  closedir(proc);
  return count;
}

void process_tree_kill_marked(const std::string &entry) {
  const pid_t self = getpid();
  for (int round = 0; round < kKillRounds; ++round) {
    int killed = 0;
    DIR *proc = opendir("/proc");
    if (!proc) return;
    while (dirent *d = readdir(proc)) {
      char *end = nullptr;
      long pid = strtol(d->d_name, &end, 10);
      if (*end != '\0' || pid <= 0 || pid == self) continue;
      if (!carries(environ_of(static_cast<pid_t>(pid)), entry)) continue;
      if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
    }
    closedir(proc);
    if (killed == 0) return;
  }
}
