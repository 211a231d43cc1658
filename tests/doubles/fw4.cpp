// Stand-in for the platform's `fw4` (run by /etc/init.d/firewall): renders the
// zones and forwardings of the UCI `firewall` package into the table
// `inet fw4` and loads it with one `nft -f`.
//
// The render: the base chains input, forward and output (filter hooks,
// policy accept); per zone Z one regular chain `forward_Z`, jumped to from
// `forward` for the zone's devices (a network's `device` option, else the
// network's own name, as for tunnels), and the zone's own `device` values;
// per forwarding src -> dest one rule in `forward_<src>` accepting traffic
// out of dest's devices, commented "forwarding <src>-><dest>".
//
// Actions as the platform's: start (refused when the table is loaded),
// reload (refused when it is not; the batch flushes the table first),
// restart (checked with `nft -c`, then the table deleted and loaded), stop
// (deletes inet fw4 only), flush (deletes every table), check. Not
// modelled, and named on stderr when the package holds them: zone policies,
// masquerading and every other zone option; defaults; rules, redirects,
// includes (the include directories too), ipsets; forwarding options other
// than src and dest. KX_FW4_CONFDIR moves the configuration folder.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/uci_context.h"
#include "platform/uci_model.h"

namespace {

constexpr const char *kTable = "inet fw4";

std::vector<std::string> values(const uci_section &section, const char *name) {
  const uci_option *o = section.find_option(name);
  if (!o) return {};
  if (o->type == uci_option_type::list) return o->items;
  // An option may hold several words, as the platform reads them.
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = o->value.find_first_not_of(" \t", pos)) != std::string::npos) {
    const size_t end = o->value.find_first_of(" \t", pos);
    words.push_back(o->value.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

std::string value(const uci_section &section, const char *name) {
  const std::vector<std::string> v = values(section, name);
  return v.empty() ? "" : v[0];
}

// Runs nft on a batch given on stdin: its exit status, or -1.
int run_nft(const std::vector<std::string> &args, const std::string &batch) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(pipefd[0], 0);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char *> argv{const_cast<char *>("nft")};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp("nft", argv.data());
    _exit(127);
  }
  close(pipefd[0]);
  const char *p = batch.data();
  size_t left = batch.size();
  while (left > 0) {
    const ssize_t n = write(pipefd[1], p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(pipefd[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int nft(const std::string &command) { return run_nft({command}, ""); }

bool table_loaded() { return system("nft list table inet fw4 >/dev/null 2>&1") == 0; }

struct zone {
  std::string name;
  std::vector<std::string> devices;
};

std::string quoted_set(const std::vector<std::string> &items) {
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + " }";
}

// The device of each network interface: its `device`, else its own name.
std::map<std::string, std::string> network_devices(uci_context &ctx) {
  std::map<std::string, std::string> devices;
  uci_package *network = nullptr;
  if (uci_load(ctx, "network", &network) != UCI_OK || !network) return devices;
  for (const auto &s : network->sections) {
    if (s->type != "interface") continue;
    std::string device = value(*s, "device");
    devices[s->name] = device.empty() ? s->name : device;
  }
  return devices;
}

void report_ignored(const uci_section &s) {
  static const char *const zone_options[] = {"name", "network", "device"};
  static const char *const forwarding_options[] = {"src", "dest"};
  const char *const *known = nullptr;
  size_t count = 0;
  if (s.type == "zone") {
    known = zone_options;
    count = 3;
  } else if (s.type == "forwarding") {
    known = forwarding_options;
    count = 2;
  } else {
    fprintf(stderr, "fw4 (stand-in): section %s of type %s not modelled\n", s.name.c_str(), s.type.c_str());
    return;
  }
  for (const uci_option &o : s.options) {
    bool modelled = false;
    for (size_t i = 0; i < count; ++i) modelled = modelled || o.name == known[i];
    if (!modelled)
      fprintf(stderr, "fw4 (stand-in): option %s of %s %s ignored\n", o.name.c_str(), s.type.c_str(), s.name.c_str());
  }
}

// The table's contents (without the table line) from the firewall package.
bool render(std::string *out) {
  uci_context ctx;
  if (const char *dir = getenv("KX_FW4_CONFDIR"); dir && *dir) ctx.confdir = dir;
  uci_package *firewall = nullptr;
  if (uci_load(ctx, "firewall", &firewall) != UCI_OK || !firewall) {
    fprintf(stderr, "fw4 (stand-in): cannot read the firewall package\n");
    return false;
  }
  const std::map<std::string, std::string> net_devices = network_devices(ctx);
  std::vector<zone> zones;
  for (const auto &s : firewall->sections) {
    report_ignored(*s);
    if (s->type != "zone" || value(*s, "name").empty()) continue;
    zone z{value(*s, "name"), values(*s, "device")};
    for (const std::string &net : values(*s, "network")) {
      const auto it = net_devices.find(net);
      z.devices.push_back(it == net_devices.end() ? net : it->second);
    }
    zones.push_back(z);
  }
  auto find = [&](const std::string &name) -> const zone * {
    for (const zone &z : zones)
      if (z.name == name) return &z;
    return nullptr;
  };
  std::string text;
  for (const char *hook : {"input", "forward", "output"})
    text += std::string("add chain inet fw4 ") + hook + " { type filter hook " + hook +
            " priority filter; policy accept; }\n";
  for (const zone &z : zones) {
    text += "add chain inet fw4 forward_" + z.name + "\n";
    if (!z.devices.empty())
      text += "add rule inet fw4 forward iifname " + quoted_set(z.devices) + " jump forward_" + z.name + "\n";
  }
  for (const auto &s : firewall->sections) {
    if (s->type != "forwarding") continue;
    const std::string src = value(*s, "src"), dest = value(*s, "dest");
    const zone *from = find(src), *to = find(dest);
    if (!from || !to) {
      fprintf(stderr, "fw4 (stand-in): forwarding %s->%s names an unknown zone, skipped\n", src.c_str(),
              dest.c_str());
      continue;
    }
    const std::string comment = " comment \"forwarding " + src + "->" + dest + "\"\n";
    if (to->devices.empty())
      text += "add rule inet fw4 forward_" + src + " counter" + comment;
    else
      text += "add rule inet fw4 forward_" + src + " oifname " + quoted_set(to->devices) + " accept" + comment;
  }
  *out = text;
  return true;
}

int load(bool flush_first) {
  std::string body;
  if (!render(&body)) return 1;
  std::string batch = std::string("add table ") + kTable + "\n";
  if (flush_first) batch += std::string("flush table ") + kTable + "\n";
  return run_nft({"-f", "-"}, batch + body) == 0 ? 0 : 1;
}

int check() {
  std::string body;
  if (!render(&body)) return 1;
  // Checked as a fresh table, the way a restart loads it.
  if (run_nft({"-c", "-f", "-"}, std::string("add table ") + kTable + "\n" + body) != 0) return 1;
  return 0;
}

int flush_all() {
  FILE *out = popen("nft list tables", "r");
  if (!out) return 1;
  std::vector<std::string> tables;
  char line[256];
  while (fgets(line, sizeof line, out)) {
    std::string l(line);
    if (l.rfind("table ", 0) != 0) continue;
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    tables.push_back(l.substr(6));
  }
  pclose(out);
  int rc = 0;
  for (const std::string &t : tables) rc |= nft("delete table " + t);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  int first = 1;
  if (argc > first && strcmp(argv[first], "-q") == 0) ++first;
  const std::string action = argc > first ? argv[first] : "";
  if (action == "start") {
    if (table_loaded()) {
      fprintf(stderr, "The fw4 firewall appears to be already loaded.\n");
      return 1;
    }
    return load(false);
  }
  if (action == "reload") {
    if (!table_loaded()) {
      fprintf(stderr, "fw4 (stand-in): the firewall is not loaded\n");
      return 1;
    }
    return load(true);
  }
  if (action == "restart") {
    if (check() != 0) return 1;
    if (table_loaded() && nft(std::string("delete table ") + kTable) != 0) return 1;
    return load(false);
  }
  if (action == "stop") return table_loaded() ? (nft(std::string("delete table ") + kTable) == 0 ? 0 : 1) : 0;
  if (action == "flush") return flush_all();
  if (action == "check") {
    if (check() != 0) return 1;
    printf("Ruleset passes nftables check.\n");
    return 0;
  }
  fprintf(stderr, "fw4 (stand-in): only start, reload, restart, stop, flush and check are implemented\n");
  return 1;
}
