// Stand-in for NaiveProxy: `naive <config.json>`. `listen` and `proxy` are a
// string or arrays of equal length; every listener "socks://host:port" is
// served as SOCKS5.
#include <json-c/json.h>

#include "socks_relay.h"

namespace {
constexpr const char *kProgram = "naive";

std::vector<std::string> strings_of(json_object *value) {
  std::vector<std::string> out;
  if (json_object_is_type(value, json_type_string)) out.emplace_back(json_object_get_string(value));
  if (json_object_is_type(value, json_type_array))
    for (size_t i = 0; i < json_object_array_length(value); ++i)
      out.emplace_back(json_object_get_string(json_object_array_get_idx(value, i)));
  return out;
}
}  // namespace

int main(int argc, char **argv) {
  relay_record_call(argc, argv);
  if (argc != 2) return relay_refuse(kProgram, "usage: naive <config.json>");
  json_object *doc = json_object_from_file(argv[1]);
  if (!doc) return relay_refuse(kProgram, std::string("cannot read ") + argv[1]);
  json_object *listen = nullptr, *proxy = nullptr;
  json_object_object_get_ex(doc, "listen", &listen);
  json_object_object_get_ex(doc, "proxy", &proxy);
  std::vector<std::string> listens = strings_of(listen), proxies = strings_of(proxy);
  json_object_put(doc);
  if (listens.empty() || listens.size() != proxies.size())
    return relay_refuse(kProgram, "listen and proxy must be given and pair up");
  std::vector<relay_listener> listeners;
  for (const std::string &l : listens) {
    relay_listener parsed;
    if (l.rfind("socks://", 0) != 0 || !relay_parse_listen(l.substr(8), &parsed))
      return relay_refuse(kProgram, "unsupported listen " + l);
    listeners.push_back(parsed);
  }
  for (const std::string &p : proxies)
    if (p.find("://") == std::string::npos) return relay_refuse(kProgram, "malformed proxy");
  return relay_serve(kProgram, "NAIVE", listeners);
}
