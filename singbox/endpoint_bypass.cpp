// Endpoint bypass rules of the main configuration (see endpoint_bypass.h).
#include "singbox/endpoint_bypass.h"

#include <string>
#include <vector>

#include "core/logger.h"
#include "firewall/endpoint_inventory.h"
#include "singbox/section_route_rules.h"

namespace {

constexpr const char *kRouting = "singbox_routing";

json_object *member(json_object *object, const char *key) {
  json_object *value = nullptr;
  return json_object_object_get_ex(object, key, &value) ? value : nullptr;
}

bool has_server(json_object *servers, const char *tag) {
  return json_object_is_type(servers, json_type_array) && sing_box_cm_find_by_tag(servers, tag) != nullptr;
}

// The endpoints' names resolve through the plain path: the endpoint resolver
// when the document has one, else the main resolver.
void add_dns_rule(singbox_config *doc, const std::vector<std::string> &hosts) {
  json_object *dns = member(doc, "dns");
  json_object *rules = member(dns, "rules");
  if (!json_object_is_type(rules, json_type_array)) return;
  json_object *servers = member(dns, "servers");
  const char *server = has_server(servers, "endpoint-dns")       ? "endpoint-dns"
                       : has_server(servers, "dns-main-runtime") ? "dns-main-runtime"
                                                                 : "dns-main";
  json_object *rule = json_object_new_object();
  json_object *domains = json_object_new_array();
  for (const std::string &host : hosts) json_object_array_add(domains, json_object_new_string(host.c_str()));
  json_object_object_add(rule, "domain", domains);
  json_object_object_add(rule, "action", json_object_new_string("route"));
  json_object_object_add(rule, "server", json_object_new_string(server));
  // First in place: the array keeps its position in the DNS block.
  std::vector<json_object *> kept;
  for (size_t i = 0; i < json_object_array_length(rules); ++i)
    kept.push_back(json_object_get(json_object_array_get_idx(rules, i)));
  json_object_array_del_idx(rules, 0, kept.size());
  json_object_array_add(rules, rule);
  for (json_object *item : kept) json_object_array_add(rules, item);
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Added DNS bypass rule for %zu VPN endpoint domain(s) via %s", hosts.size(),
             server);
}

void add_route_rule(singbox_config *doc, const config_record *config, const apply_build &build,
                    const std::vector<std::string> &addresses) {
  json_ptr rule = singbox_intercept_rule(config, build);
  json_object *cidrs = json_object_new_array();
  for (const std::string &address : addresses) {
    const std::string cidr = address + (address.find(':') != std::string::npos ? "/128" : "/32");
    json_object_array_add(cidrs, json_object_new_string(cidr.c_str()));
  }
  json_object_object_add(rule.get(), "ip_cidr", cidrs);
  sing_box_cm_add_route_rule(doc, std::move(rule), SING_BOX_DIRECT_OUT_TAG);
  logger_log(LOG_LEVEL_INFO, kRouting, "Added VPN endpoint bypass route rule (IPs: %d)",
             static_cast<int>(addresses.size()));
}

}  // namespace

void singbox_routing_add_endpoint_bypass(singbox_config *doc, const config_record *config, apply_build &build) {
  if (!doc || !config || endpoint_inventory_build(config, build) != 0) {
    logger_log(LOG_LEVEL_ERR, kRouting, "Failed to prepare endpoint bypass inventory");
    return;
  }
  const endpoint_inventory *inventory = build.endpoint_inventory.get();
  const size_t entries = endpoint_inventory_count(inventory, ENDPOINT_BYPASS);
  if (!inventory || entries == 0) return;
  logger_trace_enter(kRouting, "add_vpn_endpoint_bypass");
  std::vector<std::string> addresses, hosts;
  endpoint_inventory_collect_addresses(inventory, ENDPOINT_BYPASS, addresses);
  endpoint_inventory_vpn_hostnames(inventory, hosts);
  if (addresses.empty() && hosts.empty()) {
    logger_log(LOG_LEVEL_DEBUG, kRouting, "No VPN endpoints to bypass");
  } else {
    if (!hosts.empty()) add_dns_rule(doc, hosts);
    if (addresses.empty())
      logger_log(LOG_LEVEL_DEBUG, kRouting, "No resolved VPN/Proxy endpoint IPs for route bypass");
    else
      add_route_rule(doc, config, build, addresses);
  }
  logger_log(LOG_LEVEL_DEBUG, kRouting,
             "Added bypass rules for %zu unique VPN/Proxy endpoint(s) (IPv4/IPv6 addresses=%d, domains=%d)", entries,
             static_cast<int>(addresses.size()), static_cast<int>(hosts.size()));
  logger_trace_exit(kRouting, "add_vpn_endpoint_bypass", 0);
}
