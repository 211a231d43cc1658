// Route block and experimental block of the main sing-box configuration.
#include "singbox/route_block.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/section_utils.h"
#include "core/dns_servers.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "core/logger.h"
#include "core/random_secret.h"
#include "core/uci_access.h"
#include "singbox/section_route_rules.h"
#include "singbox/section_routes.h"
#include "singbox/singbox_dns.h"
#include "singbox/singbox_dns_rules.h"
#include "engine/runtime_probes.h"

namespace {

constexpr const char *kRouting = "singbox_routing";
constexpr const char *kExperimental = "sing_box_experimental";
constexpr const char *kCacheFile = "/tmp/kestrelix/cache.db";

struct clash_panel {
  const char *key;
  const char *label;
  const char *ui_dir;
  const char *download_url;
  const char *other_dir;
};

// sing-box fetches the archive itself (with TLS verification) on first use.
constexpr clash_panel kPanels[] = {
    {"yacd", "Yacd-meta", "/www/yacd", "https://github.com/MetaCubeX/Yacd-meta/archive/gh-pages.zip",
     "/www/zashboard"},
    {"zashboard", "zashboard", "/www/zashboard",
     "https://github.com/Zephyruso/zashboard/releases/latest/download/dist.zip", "/www/yacd"},
};

std::string section_route_tag_by_name(const config_record *config, const apply_build &build, const config_text &name) {
  if (!text_set(name)) return SING_BOX_DIRECT_OUT_TAG;
  for (auto [s, sb] : sections_with_builds(*config, build))
    if (s && s->uci_name == *name) {
      const char *tag = section_get_outbound_tag(s, sb);
      return tag ? tag : s->uci_name + "__section";
    }
  return *name + "__section";
}

json_ptr string_array(const std::vector<std::string> &items) {
  json_ptr array(json_object_new_array());
  for (const std::string &item : items) json_object_array_add(array.get(), json_object_new_string(item.c_str()));
  return array;
}

// The DNS listeners and the health and recovery probe listeners, all
// answered by sing-box's own DNS.
std::vector<std::string> dns_listener_tags(singbox_config *doc, const apply_build &build) {
  std::vector<std::string> tags = {"dns-in"};
  if (build.global.ipv6_effective) tags.push_back("dns-in6");
  std::vector<std::string> bootstrap, rest;
  json_object *inbounds = nullptr;
  if (json_object_object_get_ex(doc, "inbounds", &inbounds) && json_object_is_type(inbounds, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(inbounds); ++i) {
      json_object *tag = nullptr;
      if (!json_object_object_get_ex(json_object_array_get_idx(inbounds, i), "tag", &tag)) continue;
      const std::string t = json_object_get_string(tag);
      if (t.rfind("dns-health-bootstrap", 0) == 0) bootstrap.push_back(t);
      else if (t.rfind("dns-health-", 0) == 0 || t.rfind("dns-recovery-", 0) == 0) rest.push_back(t);
    }
  }
  tags.insert(tags.end(), bootstrap.begin(), bootstrap.end());
  tags.insert(tags.end(), rest.begin(), rest.end());
  return tags;
}

}  // namespace

void singbox_routing_configure_route(singbox_config *doc, const config_record *config, const apply_build &build,
                                     const section_record *catch_all, const section_build *b, bool catch_all_has_exclusions,
                                     bool fakeip_in_use) {
  if (!doc || !config) return;
  // 1. final.
  std::string final_tag = SING_BOX_DIRECT_OUT_TAG;
  const bool v6_through_sections_only =
      config_ipv6_selective_only(config, build) && catch_all && !section_ipv6_enabled(config, catch_all);
  if (catch_all && !catch_all_has_exclusions && !v6_through_sections_only) {
    if (catch_all->connection_type == SECTION_TYPE_BLOCK) {
      // sing-box 1.14 refuses the "block" outbound: a block catch-all ends
      // in a reject rule instead (added after the section rules).
      logger_log(LOG_LEVEL_INFO, kRouting,
                 "Block catch-all section %s, rejecting unmatched intercepted traffic with a final rule",
                 catch_all->uci_name.c_str());
    } else {
      const char *tag = section_get_outbound_tag(catch_all, *b);
      final_tag = tag ? tag : catch_all->uci_name + "__section";
      logger_log(LOG_LEVEL_INFO, kRouting, "Catch-all section %s, using as route.final", catch_all->uci_name.c_str());
    }
  }
  // 2. default domain resolver.
  const char *dns_type = text_set(config->dns.dns_type) ? config->dns.dns_type->c_str() : "udp";
  const std::string main_detour = section_route_tag_by_name(config, build, config->dns_main_outbound);
  const std::string bootstrap_detour = section_route_tag_by_name(config, build, config->dns_bootstrap_outbound);
  std::string resolver;
  if (dns_detour_needed(dns_type, bootstrap_detour.c_str(), main_detour.c_str()))
    resolver = "endpoint-dns";
  else if (text_set(config->dns_main_outbound) && dns_type_is_encrypted(dns_type))
    resolver = "bootstrap-dns";
  else
    resolver = singbox_dns_main_server_tag(config);
  // 3. route.
  const char *interface_name = config->enable_output_network_interface && text_set(config->output_network_interface)
                                   ? config->output_network_interface->c_str()
                                   : nullptr;
  sing_box_cm_configure_route_full(doc, final_tag.c_str(), interface_name == nullptr, interface_name,
                                   resolver.c_str());
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Configured route (final=%s, domain_resolver=%s)", final_tag.c_str(),
             resolver.c_str());
  // 4. sniff first.
  json_object *route = json_object_object_get(doc, "route");
  json_object *old_rules = nullptr;
  json_object_object_get_ex(route, "rules", &old_rules);
  json_object *rules = json_object_new_array();
  json_object *sniff = json_object_new_object();
  json_object_object_add(sniff, "action", json_object_new_string("sniff"));
  json_object_object_add(sniff, "inbound", singbox_intercept_inbound_list(config, build).release());
  json_object_array_add(rules, sniff);
  for (size_t i = 0; old_rules && i < json_object_array_length(old_rules); ++i)
    json_object_array_add(rules, json_object_get(json_object_array_get_idx(old_rules, i)));
  json_object_object_del(route, "rules");
  json_object_object_add(route, "rules", rules);
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Added sniff rule for sniff-enabled inbounds");
  // 5. DNS listeners.
  json_ptr listeners(json_object_new_object());
  json_object_object_add(listeners.get(), "inbound", string_array(dns_listener_tags(doc, build)).release());
  sing_box_cm_add_hijack_dns_route_rule(doc, std::move(listeners));
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Added DNS hijack route rule for runtime and health DNS inbounds");
  // 6. intercepted DNS.
  json_ptr intercepted = singbox_intercept_rule(config, build);
  json_object_object_add(intercepted.get(), "protocol", json_object_new_string("dns"));
  sing_box_cm_add_hijack_dns_route_rule(doc, std::move(intercepted));
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Added DNS hijack route rule for tproxy-in");
  // 7. loopback protection.
  json_ptr loopback = singbox_intercept_rule(config, build);
  std::vector<std::string> loopback_ranges = {"127.0.0.0/8"};
  if (build.global.ipv6_effective) loopback_ranges.push_back("::1/128");
  json_object_object_add(loopback.get(), "ip_cidr", string_array(loopback_ranges).release());
  sing_box_cm_add_reject_route_rule(doc, std::move(loopback));
  logger_log(LOG_LEVEL_DEBUG, kRouting, "Added loopback protection rule");
  // 8. QUIC.
  if (config->disable_quic) {
    json_ptr quic = singbox_intercept_rule(config, build);
    json_object_object_add(quic.get(), "protocol", json_object_new_string("quic"));
    sing_box_cm_add_reject_route_rule(doc, std::move(quic));
    logger_log(LOG_LEVEL_DEBUG, kRouting, "Added protocol-aware QUIC block rule");
  }
  // 9. FakeIP check.
  if (fakeip_in_use) {
    json_ptr check = singbox_intercept_rule(config, build);
    json_object_object_add(check.get(), "domain", string_array({SINGBOX_FAKEIP_CHECK_HOST}).release());
    json_object_object_add(check.get(), "override_address", json_object_new_string("127.0.0.1"));
    sing_box_cm_add_route_rule(doc, std::move(check), SING_BOX_DIRECT_OUT_TAG);
    logger_log(LOG_LEVEL_DEBUG, kRouting, "Added FakeIP check route rule -> direct-out (override to 127.0.0.1)");
  }
}

void singbox_configure_cache_file(singbox_config *doc, const config_record *config) {
  json_object *experimental = sing_box_cm_get_or_create_object(doc, "experimental");
  if (!experimental) return;
  json_object *cache = json_object_new_object();
  json_object_object_add(cache, "enabled", json_object_new_boolean(1));
  json_object_object_add(cache, "path", json_object_new_string(kCacheFile));
  json_object_object_add(cache, "store_fakeip", json_object_new_boolean(1));
  if (config && config->singbox_at_least_1_14 && config->dns_optimistic_cache &&
      singbox_runtime_accepts(SINGBOX_MEMBER_CACHE_STORE_DNS) == 1)
    json_object_object_add(cache, "store_dns", json_object_new_boolean(1));
  json_object_object_del(experimental, "cache_file");
  json_object_object_add(experimental, "cache_file", cache);
  logger_log(LOG_LEVEL_DEBUG, kExperimental, "Configured cache file (full): enabled=%d, path=%s", 1, kCacheFile);
}

int singbox_configure_clash_api(singbox_config *doc, const config_record *config, apply_build &build) {
  if (!doc || !config || !config->clash_api_enabled) return 0;
  json_object *experimental = sing_box_cm_get_or_create_object(doc, "experimental");
  if (!experimental) return 0;
  json_object *api = json_object_new_object();
  char controller[32];
  // Only the dashboard needs the API from the network; otherwise it stays on
  // the router for the daemon's own client.
  std::snprintf(controller, sizeof(controller), "%s:%d", config->enable_yacd ? "0.0.0.0" : "127.0.0.1",
                static_cast<int>(config->clash_api_port));
  json_object_object_add(api, "external_controller", json_object_new_string(controller));
  config_text &secret_in_force = build.global.clash_api_secret;
  if (config->enable_yacd && !text_set(secret_in_force)) {
    // An API open to the network is never left without a secret.
    const std::string secret = random_hex_secret();
    if (secret.empty()) {
      logger_log(LOG_LEVEL_ERR, kRouting, "Failed to generate Clash API secret");
    } else {
      if (kx_uci_set("kestrelix", "engine", "yacd_secret_key", secret.c_str()) != 0 ||
          kx_uci_commit("kestrelix") != 0)
        logger_log(LOG_LEVEL_ERR, kRouting, "Failed to store generated Clash API secret");
      else
        logger_log(LOG_LEVEL_NOTICE, kRouting, "Generated Clash API secret (engine.yacd_secret_key)");
      secret_in_force = secret;
    }
  }
  if (text_set(secret_in_force))
    json_object_object_add(api, "secret", json_object_new_string(secret_in_force->c_str()));
  int result = 0;
  if (config->enable_yacd) {
    const clash_panel &panel = text_is(config->clash_ui_panel, "zashboard") ? kPanels[1] : kPanels[0];
    const std::string other = env_path(panel.other_dir);
    if (access(other.c_str(), F_OK) == 0 && fs_remove_tree(other.c_str()) != 0) {
      logger_log(LOG_LEVEL_ERR, kRouting, "Failed to remove inactive Clash dashboard at %s", panel.other_dir);
      result = -1;
    }
    json_object_object_add(api, "external_ui", json_object_new_string(panel.ui_dir));
    json_object_object_add(api, "external_ui_download_url", json_object_new_string(panel.download_url));
    json_object_object_add(api, "external_ui_download_detour", json_object_new_string(SING_BOX_DIRECT_OUT_TAG));
    logger_log(LOG_LEVEL_DEBUG, kRouting, "Clash dashboard enabled: panel=%s external_ui=%s with auto-download",
               panel.label, panel.ui_dir);
  }
  json_object_object_del(experimental, "clash_api");
  json_object_object_add(experimental, "clash_api", api);
  return result;
}
