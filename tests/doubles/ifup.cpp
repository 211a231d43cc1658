// Stand-in for the platform's `ifup` and `ifdown` (one program, chosen by the
// name it is called by; `ifdown` is a link to it): takes one logical
// interface, which must be an `interface` section of /etc/config/network,
// and sets its device (option `device`, else `ifname`, else the section
// name itself) up or down with `ip link`. An unknown interface fails as the
// platform's bus call does. Every call is appended to /tmp/ifupdown.calls
// ("<verb> <interface>"), so tests can tell that a command ran at all.
// KX_IFUPDOWN_CONFDIR and KX_IFUPDOWN_CALLS move the configuration folder and
// the call log into a test's own tree. The
// platform's -a (all interfaces) and -w (wait) are not implemented and are
// refused loudly.
//
// Tunnel interfaces (proto wireguard or amneziawg) have no device of their
// own: netifd creates the link on ifup and deletes it on ifdown. This kernel
// has neither wireguard nor dummy links, so the stand-in creates a veth pair
// (<name> and its peer <name>p, both up) with the interface's IPv4
// `addresses`, and deletes it again on ifdown. No handshake, key or peer
// is implemented: the link carries what the test routes over its peer end.
#include <libgen.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/uci_context.h"
#include "platform/uci_model.h"

namespace {

constexpr const char *kCallLog = "/tmp/ifupdown.calls";

const char *env_or(const char *name, const char *fallback) {
  const char *value = getenv(name);
  return value && *value ? value : fallback;
}

std::string option_value(const uci_section *section, const char *name) {
  for (const uci_option &o : section->options)
    if (o.name == name) return o.type == uci_option_type::string ? o.value : (o.items.empty() ? "" : o.items[0]);
  return {};
}

std::vector<std::string> option_values(const uci_section *section, const char *name) {
  for (const uci_option &o : section->options)
    if (o.name == name) return o.type == uci_option_type::string ? std::vector<std::string>{o.value} : o.items;
  return {};
}

// Runs `ip` with the arguments, without a shell: its exit status or -1.
int run_ip(const std::vector<std::string> &args) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char *> argv{const_cast<char *>("ip")};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp("ip", argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_ip_link(const std::string &device, const char *state) {
  return run_ip({"link", "set", "dev", device, state});
}

bool is_tunnel(const uci_section *section) {
  const std::string proto = option_value(section, "proto");
  return proto == "wireguard" || proto == "amneziawg";
}

// The tunnel's link, as netifd would create it (a veth pair here).
int tunnel_up(const std::string &name, const uci_section *section) {
  const std::string peer = name + "p";
  if (if_nametoindex(name.c_str()) == 0 && run_ip({"link", "add", name, "type", "veth", "peer", "name", peer}) != 0)
    return 1;
  for (const std::string &address : option_values(section, "addresses"))
    if (address.find(':') == std::string::npos) run_ip({"addr", "replace", address, "dev", name});
  if (run_ip_link(peer, "up") != 0) return 1;
  return run_ip_link(name, "up") == 0 ? 0 : 1;
}

int tunnel_down(const std::string &name) {
  if (if_nametoindex(name.c_str()) == 0) return 0;
  return run_ip({"link", "del", name}) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string self = argv[0];
  const std::string verb = basename(self.data());
  const bool up = verb != "ifdown";
  if (argc != 2 || argv[1][0] == '-') {
    fprintf(stderr, "%s (stand-in): only '%s <interface>' is implemented\n", verb.c_str(), verb.c_str());
    return 2;
  }
  const std::string name = argv[1];
  if (FILE *log = fopen(env_or("KX_IFUPDOWN_CALLS", kCallLog), "a")) {
    fprintf(log, "%s %s\n", verb.c_str(), name.c_str());
    fclose(log);
  }
  uci_context ctx;
  ctx.confdir = env_or("KX_IFUPDOWN_CONFDIR", ctx.confdir.c_str());
  uci_ptr ptr;
  if (uci_lookup(ctx, ptr, "network." + name, false) != UCI_OK || !ptr.s || ptr.s->type != "interface") {
    fprintf(stderr, "Command failed: Not found\n");
    return 1;
  }
  if (is_tunnel(ptr.s)) return up ? tunnel_up(name, ptr.s) : tunnel_down(name);
  std::string device = option_value(ptr.s, "device");
  if (device.empty()) device = option_value(ptr.s, "ifname");
  if (device.empty()) device = name;
  return run_ip_link(device, up ? "up" : "down") == 0 ? 0 : 1;
}
