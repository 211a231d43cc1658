// Stand-in for the OpenFlux client: everything comes on the command line
// ("--client", "--socks5=host:port", "--transport=T" and the words T needs).
#include <map>

#include "socks_relay.h"

namespace {
constexpr const char *kProgram = "universal-bypass-tool";
}

int main(int argc, char **argv) {
  relay_record_call(argc, argv);
  std::map<std::string, std::string> flags;
  bool client = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--client") {
      client = true;
    } else if (word == "--debug") {
    } else if (word.rfind("--", 0) == 0 && word.find('=') != std::string::npos) {
      flags[word.substr(2, word.find('=') - 2)] = word.substr(word.find('=') + 1);
    } else {
      return relay_refuse(kProgram, "unknown argument " + word);
    }
  }
  if (!client) return relay_refuse(kProgram, "only --client mode is supported");
  const std::string &transport = flags["transport"];
  std::vector<const char *> needed;
  if (transport == "oneme") needed = {"maxToken", "maxUid", "codec"};
  else if (transport == "yandex_multistream") needed = {"urls"};
  else if (transport == "yandex") needed = {"url"};
  else if (!transport.empty()) needed = {"url", "codec"};
  else return relay_refuse(kProgram, "--transport is required");
  for (const char *flag : needed)
    if (flags[flag].empty()) return relay_refuse(kProgram, std::string("--") + flag + " is required for " + transport);
  relay_listener listener;
  if (!relay_parse_listen(flags["socks5"], &listener)) return relay_refuse(kProgram, "--socks5=host:port is required");
  return relay_serve(kProgram, "OPENFLUX", {listener});
}
