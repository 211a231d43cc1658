// Stand-in for trusttunnel_client: `-c <file.toml>`. Refuses a TOML without
// an endpoint (hostname, addresses, username, password) or a SOCKS listener,
// then serves SOCKS5 on [listener.socks] address.
#include <map>
#include <sstream>

#include "socks_relay.h"

namespace {
constexpr const char *kProgram = "trusttunnel_client";

// "section.key" -> raw value text.
std::map<std::string, std::string> parse_toml(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line, table;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      table = line.substr(1, line.find(']') - 1);
      continue;
    }
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    out[(table.empty() ? "" : table + ".") + line.substr(0, eq)] = line.substr(eq + 3);
  }
  return out;
}

std::string unquote(const std::string &value) {
  return value.size() >= 2 && value.front() == '"' && value.back() == '"' ? value.substr(1, value.size() - 2) : value;
}
}  // namespace

int main(int argc, char **argv) {
  relay_record_call(argc, argv);
  if (argc != 3 || std::string(argv[1]) != "-c") return relay_refuse(kProgram, "usage: trusttunnel_client -c <config.toml>");
  std::string text;
  if (!relay_read_file(argv[2], &text)) return relay_refuse(kProgram, std::string("cannot read ") + argv[2]);
  auto toml = parse_toml(text);
  for (const char *key : {"endpoint.hostname", "endpoint.username", "endpoint.password"})
    if (unquote(toml[key]).empty()) return relay_refuse(kProgram, std::string("missing ") + key);
  if (toml["endpoint.addresses"].size() < 4) return relay_refuse(kProgram, "endpoint.addresses is empty");
  relay_listener listener;
  if (!relay_parse_listen(unquote(toml["listener.socks.address"]), &listener))
    return relay_refuse(kProgram, "listener.socks.address is missing or malformed");
  return relay_serve(kProgram, "TRUSTTUNNEL", {listener});
}
