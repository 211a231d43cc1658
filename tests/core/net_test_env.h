// Test support for the network helpers: a private network namespace for the
// test process (so rules and routes of table 100 never meet another test's),
// a peer namespace joined to it by a veth pair, shell commands with their
// output, and a capture of the log lines the code under test writes.
#pragma once

#include <sched.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace net_test {

// Runs a shell command; its exit status, or -1.
inline int sh(const std::string &command) {
  int rc = system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

// Runs a shell command and returns what it printed on standard output.
inline std::string sh_out(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Moves the calling thread (and so everything it starts later) into a new
// network namespace with loopback up, once per process. Each gtest case runs
// as its own process under ctest, so every case gets a namespace of its own.
inline bool enter_private_netns() {
  static int state = -1;
  if (state < 0) state = (unshare(CLONE_NEWNET) == 0 && sh("ip link set lo up") == 0) ? 1 : 0;
  return state == 1;
}

// A name unique among the processes of one sandbox.
inline std::string unique_name(const char *prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
}

// A veth pair: `local` in the test's namespace with 10.<net>.0.1/24, `peer` in
// a fresh named namespace with 10.<net>.0.2/24, both up.
struct veth_peer {
  std::string ns, local, peer, local_ip, peer_ip;
  bool ok = false;

  explicit veth_peer(int net) {
    ns = unique_name("kxns");
    local = unique_name("kxa");
    peer = unique_name("kxb");
    local_ip = "10." + std::to_string(net) + ".0.1";
    peer_ip = "10." + std::to_string(net) + ".0.2";
    ok = sh("ip netns add " + ns) == 0 &&
         sh("ip link add " + local + " type veth peer name " + peer + " netns " + ns) == 0 &&
         sh("ip addr add " + local_ip + "/24 dev " + local) == 0 && sh("ip link set " + local + " up") == 0 &&
         sh("ip -n " + ns + " addr add " + peer_ip + "/24 dev " + peer) == 0 &&
         sh("ip -n " + ns + " link set " + peer + " up") == 0 && sh("ip -n " + ns + " link set lo up") == 0;
  }
  ~veth_peer() {
    sh("ip link del " + local + " 2>/dev/null");
    sh("ip netns del " + ns + " 2>/dev/null");
  }
  veth_peer(const veth_peer &) = delete;
  veth_peer &operator=(const veth_peer &) = delete;
};

// Log capture: every line the logger hands to syslog ("[module] text").
struct log_capture {
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void writer(int, const char *text) {
    std::lock_guard<std::mutex> lock(mutex());
    lines().emplace_back(text);
  }
  log_capture() {
    logger_init();
    logger_set_level(LOG_LEVEL_DEBUG);
    logger_set_sinks(LOGGER_SINK_SYSLOG);
    logger_set_syslog_writer(&log_capture::writer);
    clear();
  }
  ~log_capture() { logger_set_syslog_writer(nullptr); }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex());
    lines().clear();
  }
  int count(const std::string &needle) const {
    std::lock_guard<std::mutex> lock(mutex());
    int n = 0;
    for (const auto &line : lines())
      if (line.find(needle) != std::string::npos) n++;
    return n;
  }
  bool has(const std::string &needle) const { return count(needle) > 0; }
};

} // namespace net_test
