// The configuration of a temporary DNS probe engine (see dns_probe_config.h).
#include "dns/dns_probe_config.h"

#include <cstring>

#include "dns/dns_catalog.h"
#include "dns/dns_endpoints.h"

namespace {

// sing-box's name of a DNS type's server.
const char *server_type(const char *type) {
  static const char *const names[][2] = {{"udp", "udp"}, {"tcp", "tcp"}, {"doh", "https"},
                                         {"dot", "tls"}, {"doq", "quic"}, {"h3", "h3"}};
  for (const auto &n : names)
    if (type && strcmp(type, n[0]) == 0) return n[1];
  return nullptr;
}

json_object *jstr(const std::string &s) { return json_object_new_string(s.c_str()); }

}  // namespace

dns_probe_config dns_probe_config_init(const std::string &final_tag, const std::string &default_resolver) {
  dns_probe_config c;
  c.root.reset(json_object_new_object());
  json_object *log = json_object_new_object();
  json_object_object_add(log, "level", json_object_new_string("error"));
  json_object_object_add(c.root.get(), "log", log);
  json_object *dns = json_object_new_object();
  c.servers = json_object_new_array();
  c.rules = json_object_new_array();
  c.inbounds = json_object_new_array();
  c.inbound_tags.reset(json_object_new_array());
  json_object_object_add(dns, "servers", c.servers);
  json_object_object_add(dns, "rules", c.rules);
  json_object_object_add(dns, "final", jstr(final_tag));
  json_object_object_add(dns, "strategy", json_object_new_string("ipv4_only"));
  json_object_object_add(dns, "disable_cache", json_object_new_boolean(1));
  json_object_object_add(c.root.get(), "dns", dns);
  json_object_object_add(c.root.get(), "inbounds", c.inbounds);
  json_object *outbounds = json_object_new_array(), *direct = json_object_new_object();
  json_object_object_add(direct, "type", json_object_new_string("direct"));
  json_object_object_add(direct, "tag", json_object_new_string("direct-out"));
  json_object_object_add(direct, "routing_mark", json_object_new_int(0x20000));
  json_object_array_add(outbounds, direct);
  json_object_object_add(c.root.get(), "outbounds", outbounds);
  json_object *route = json_object_new_object();
  c.route_rules = json_object_new_array();
  json_object_object_add(route, "rules", c.route_rules);
  json_object_object_add(route, "final", json_object_new_string("direct-out"));
  json_object_object_add(route, "default_domain_resolver", jstr(default_resolver));
  json_object_object_add(c.root.get(), "route", route);
  return c;
}

bool dns_probe_add_listener(dns_probe_config &c, int catalog_role, const char *type, const char *server,
                            const std::string &server_tag, const char *resolver, const std::string &inbound_tag,
                            const char *listen, int port) {
  char host[DNS_ENDPOINT_HOST_SIZE], path[DNS_ENDPOINT_PATH_SIZE];
  int server_port = 0;
  const char *stype = server_type(type);
  if (!stype || !dns_server_parse_endpoint(type, server, host, &server_port, path, 0, catalog_role)) return false;
  json_object *s = json_object_new_object();
  json_object_object_add(s, "type", json_object_new_string(stype));
  json_object_object_add(s, "tag", jstr(server_tag));
  json_object_object_add(s, "server", json_object_new_string(host));
  json_object_object_add(s, "server_port", json_object_new_int(server_port));
  if (path[0] && (strcmp(stype, "https") == 0 || strcmp(stype, "h3") == 0))
    json_object_object_add(s, "path", json_object_new_string(path));
  if (resolver && *resolver) json_object_object_add(s, "domain_resolver", json_object_new_string(resolver));
  json_object_array_add(c.servers, s);
  json_object *in = json_object_new_object();
  json_object_object_add(in, "type", json_object_new_string("direct"));
  json_object_object_add(in, "tag", jstr(inbound_tag));
  json_object_object_add(in, "listen", json_object_new_string(listen));
  json_object_object_add(in, "listen_port", json_object_new_int(port));
  json_object_array_add(c.inbounds, in);
  json_object *rule = json_object_new_object();
  json_object_object_add(rule, "inbound", jstr(inbound_tag));
  json_object_object_add(rule, "action", json_object_new_string("route"));
  json_object_object_add(rule, "server", jstr(server_tag));
  json_object_object_add(rule, "disable_cache", json_object_new_boolean(1));
  json_object_array_add(c.rules, rule);
  json_object_array_add(c.inbound_tags.get(), jstr(inbound_tag));
  return true;
}

json_ptr dns_probe_config_finish(dns_probe_config &c) {
  json_object *hijack = json_object_new_object();
  json_object_object_add(hijack, "inbound", c.inbound_tags.release());
  json_object_object_add(hijack, "action", json_object_new_string("hijack-dns"));
  json_object_array_add(c.route_rules, hijack);
  return std::move(c.root);
}
