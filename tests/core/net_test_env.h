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
int sh(const std::string &command);

// Runs a shell command and returns what it printed on standard output.
std::string sh_out(const std::string &command);

// Moves the calling thread (and so everything it starts later) into a new
// network namespace with loopback up, once per test case: later calls in the
// same case keep it. When the case ends (its fixture torn down, whether it
// passed or not) the process returns to the namespace it came from and the
// case's namespace goes with its tables, links, addresses, routes and rules,
// so every case starts from a namespace of its own, whole run or one by one.
// The process-wide route socket is reopened in whichever namespace is
// entered.
bool enter_private_netns();

// A name unique among the processes of one sandbox.
std::string unique_name(const char *prefix);

// A veth pair: `local` in the test's namespace with 10.<net>.0.1/24, `peer` in
// a fresh named namespace with 10.<net>.0.2/24, both up. `local_name` fixes the
// name of the test's end (an interface the code under test looks for by name).
struct veth_peer {
  std::string ns, local, peer, local_ip, peer_ip;
  bool ok = false;

  explicit veth_peer(int net, const std::string &local_name = {});
  ~veth_peer();
  veth_peer(const veth_peer &) = delete;
  veth_peer &operator=(const veth_peer &) = delete;
};

// Log capture: every line the logger hands to syslog ("[module] text").
struct log_capture {
  log_capture();
  ~log_capture();
  void clear();
  int count(const std::string &needle) const;
  bool has(const std::string &needle) const { return count(needle) > 0; }
};

} // namespace net_test
