// Stand-in for the platform's `ifup` and `ifdown`, and for netifd's answer to
// a configuration reload (one program, chosen by the name it is called by;
// `ifdown` and `netifd` are links to it). `ifup`/`ifdown` take one logical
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
// With KX_IFUPDOWN_PEER_NETNS set, a new pair's peer end goes into that
// network namespace (a "server" behind the tunnel), with the address
// KX_IFUPDOWN_PEER_ADDRESS when given.
//
// `netifd reload` (what /etc/init.d/network runs on reload and restart)
// re-reads the network package and makes the namespace match it for tunnel
// interfaces only: each one in UCI is brought up as ifup does (its addresses
// replaced), and a tunnel link this program made (a veth <name> whose peer is
// <name>p; one whose far end was moved to another namespace is left to
// ifdown) whose interface is no longer a tunnel in UCI is deleted. Other
// interfaces, the peer sections and every option but `proto` and the IPv4
// `addresses` are not modelled, and each is named on stderr.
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

// The far end of a new tunnel: moved into the named network namespace with
// its address, up there; else up beside the tunnel in this namespace.
int far_end_up(const std::string &peer) {
  const char *netns = getenv("KX_IFUPDOWN_PEER_NETNS");
  if (!netns || !*netns) return run_ip_link(peer, "up");
  const char *address = env_or("KX_IFUPDOWN_PEER_ADDRESS", "");
  if (run_ip({"link", "set", "dev", peer, "netns", netns}) != 0) return 1;
  if (*address && run_ip({"-n", netns, "addr", "replace", address, "dev", peer}) != 0) return 1;
  return run_ip({"-n", netns, "link", "set", "dev", peer, "up"});
}

// The tunnel's link, as netifd would create it (a veth pair here).
int tunnel_up(const std::string &name, const uci_section *section) {
  const std::string peer = name + "p";
  if (if_nametoindex(name.c_str()) == 0) {
    if (run_ip({"link", "add", name, "type", "veth", "peer", "name", peer}) != 0 || far_end_up(peer) != 0) return 1;
  }
  run_ip({"-4", "addr", "flush", "dev", name});  // the addresses UCI holds now, no others
  for (const std::string &address : option_values(section, "addresses"))
    if (address.find(':') == std::string::npos) run_ip({"addr", "replace", address, "dev", name});
  return run_ip_link(name, "up") == 0 ? 0 : 1;
}

int tunnel_down(const std::string &name) {
  if (if_nametoindex(name.c_str()) == 0) return 0;
  return run_ip({"link", "del", name}) == 0 ? 0 : 1;
}

// The options a tunnel's link is built from; the rest are reported as ignored.
bool modelled_option(const std::string &option) { return option == "proto" || option == "addresses"; }

void report_ignored(const uci_section &section) {
  if (section.type != "interface") {
    fprintf(stderr, "netifd (stand-in): section %s of type %s not modelled\n", section.name.c_str(),
            section.type.c_str());
    return;
  }
  if (!is_tunnel(&section)) {
    fprintf(stderr, "netifd (stand-in): interface %s (proto %s) not modelled, left as it is\n",
            section.name.c_str(), option_value(&section, "proto").c_str());
    return;
  }
  for (const uci_option &o : section.options)
    if (!modelled_option(o.name))
      fprintf(stderr, "netifd (stand-in): option %s of interface %s ignored\n", o.name.c_str(), section.name.c_str());
  for (const std::string &address : option_values(&section, "addresses"))
    if (address.find(':') != std::string::npos)
      fprintf(stderr, "netifd (stand-in): IPv6 address %s of interface %s ignored\n", address.c_str(),
              section.name.c_str());
}

// Names of the veth links this program made for tunnels: "<name>@<name>p".
std::vector<std::string> tunnel_links() {
  std::vector<std::string> names;
  FILE *out = popen("ip -o link show type veth", "r");
  if (!out) return names;
  char line[1024];
  while (fgets(line, sizeof line, out)) {
    const char *start = strchr(line, ' ');
    if (!start) continue;
    const std::string field(start + 1, strcspn(start + 1, ":"));
    const size_t at = field.find('@');
    if (at != std::string::npos && field.substr(at + 1) == field.substr(0, at) + "p") names.push_back(field.substr(0, at));
  }
  pclose(out);
  return names;
}

int reload_tunnels(uci_context &ctx) {
  uci_package *network = nullptr;
  if (uci_load(ctx, "network", &network) != UCI_OK || !network) {
    fprintf(stderr, "netifd (stand-in): cannot read the network package\n");
    return 1;
  }
  int rc = 0;
  for (const std::string &link : tunnel_links()) {
    const uci_section *section = network->find_section(link);
    if (!section || section->type != "interface" || !is_tunnel(section)) rc |= tunnel_down(link);
  }
  for (const auto &section : network->sections) {
    report_ignored(*section);
    if (section->type == "interface" && is_tunnel(section.get())) rc |= tunnel_up(section->name, section.get());
  }
  return rc;
}

int netifd_main(int argc, char **argv) {
  if (argc != 2 || strcmp(argv[1], "reload") != 0) {
    fprintf(stderr, "netifd (stand-in): only 'netifd reload' is implemented\n");
    return 2;
  }
  uci_context ctx;
  ctx.confdir = env_or("KX_IFUPDOWN_CONFDIR", ctx.confdir.c_str());
  return reload_tunnels(ctx);
}

}  // namespace

int main(int argc, char **argv) {
  std::string self = argv[0];
  const std::string verb = basename(self.data());
  if (verb == "netifd") return netifd_main(argc, argv);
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
