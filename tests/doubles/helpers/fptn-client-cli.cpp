// Stand-in for fptn-client-cli: `-c <config.json>` with socks_listen, a
// non-empty access_token array and the tunnel fields; serves SOCKS5 on
// socks_listen.
#include <json-c/json.h>

#include "socks_relay.h"

namespace {
constexpr const char *kProgram = "fptn-client-cli";
}

int main(int argc, char **argv) {
  relay_record_call(argc, argv);
  if (argc != 3 || std::string(argv[1]) != "-c") return relay_refuse(kProgram, "usage: fptn-client-cli -c <config.json>");
  json_object *doc = json_object_from_file(argv[2]);
  if (!doc) return relay_refuse(kProgram, std::string("cannot read ") + argv[2]);
  json_object *value = nullptr;
  std::string listen;
  if (json_object_object_get_ex(doc, "socks_listen", &value)) listen = json_object_get_string(value);
  bool tokens = json_object_object_get_ex(doc, "access_token", &value) && json_object_is_type(value, json_type_array) &&
                json_object_array_length(value) > 0;
  bool tunnel = true;
  for (const char *key : {"tun_interface_name", "tun_interface_ip", "routing_mark"})
    tunnel = tunnel && json_object_object_get_ex(doc, key, nullptr);
  json_object_put(doc);
  if (!tokens) return relay_refuse(kProgram, "access_token is missing");
  if (!tunnel) return relay_refuse(kProgram, "tunnel settings are missing");
  relay_listener listener;
  if (!relay_parse_listen(listen, &listener)) return relay_refuse(kProgram, "socks_listen is missing or malformed");
  return relay_serve(kProgram, "FPTN", {listener});
}
