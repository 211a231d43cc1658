// Test support for the network helpers (see tests/core/net_test_env.h).
#include "tests/core/net_test_env.h"

#include <fcntl.h>

#include <cstdlib>

#include "case_end.h"
#include "core/netlink_utils.h"
#include "log_capture.h"
#include "platform/unique_fd.h"

namespace net_test {

int sh(const std::string &command) {
  int rc = system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

std::string sh_out(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

namespace {

// The namespace the running case was in before it took one of its own;
// empty while it has none.
unique_fd &case_home() {
  static unique_fd home;
  return home;
}

void leave_private_netns() {
  unique_fd &home = case_home();
  if (!home) return;
  // The shared route socket belongs to the namespace being left.
  nl_shared_socket_close();
  if (setns(home.get(), CLONE_NEWNET) != 0) abort();  // the next case must not run in this one's namespace
  home.reset();
}

}  // namespace

bool enter_private_netns() {
  if (case_home()) return true;
  unique_fd home(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home || unshare(CLONE_NEWNET) != 0) return false;
  case_home() = std::move(home);
  at_case_end(leave_private_netns);
  nl_shared_socket_close();
  return sh("ip link set lo up") == 0;
}

std::string unique_name(const char *prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
}

veth_peer::veth_peer(int net, const std::string &local_name) {
  ns = unique_name("kxns");
  local = local_name.empty() ? unique_name("kxa") : local_name;
  peer = unique_name("kxb");
  local_ip = "10." + std::to_string(net) + ".0.1";
  peer_ip = "10." + std::to_string(net) + ".0.2";
  ok = sh("ip netns add " + ns) == 0 &&
       sh("ip link add " + local + " type veth peer name " + peer + " netns " + ns) == 0 &&
       sh("ip addr add " + local_ip + "/24 dev " + local) == 0 && sh("ip link set " + local + " up") == 0 &&
       sh("ip -n " + ns + " addr add " + peer_ip + "/24 dev " + peer) == 0 &&
       sh("ip -n " + ns + " link set " + peer + " up") == 0 && sh("ip -n " + ns + " link set lo up") == 0;
}
veth_peer::~veth_peer() {
  sh("ip link del " + local + " 2>/dev/null");
  sh("ip netns del " + ns + " 2>/dev/null");
}

log_capture::log_capture() {
  log_capture_start();
  logger_set_level(LOG_LEVEL_DEBUG);
}
log_capture::~log_capture() { log_capture_stop(); }
void log_capture::clear() { log_capture_clear(); }
int log_capture::count(const std::string &needle) const { return logged_count(needle); }

}  // namespace net_test
