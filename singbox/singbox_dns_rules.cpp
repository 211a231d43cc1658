// Local, global and terminal DNS rules.
#include "singbox/singbox_dns_rules.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "core/interface_control.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/netifd_devices.h"
#include "core/uci_access.h"
#include "core/validators.h"
#include "platform/unique_texts.h"
#include "singbox/list_dns_rules.h"
#include "singbox/singbox_dns.h"

namespace {

constexpr const char *kDns = "singbox_dns";
constexpr const char *kCmDns = "sing_box_dns";
constexpr const char *kLocalSources[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                         "100.64.0.0/10"};
constexpr const char *kTailscaleV6 = "fd7a:115c:a1e0::/48";

json_object *strings(std::initializer_list<const char *> items) {
  json_object *array = json_object_new_array();
  for (const char *item : items) json_object_array_add(array, json_object_new_string(item));
  return array;
}

size_t len(json_object *array) { return array ? json_object_array_length(array) : 0; }

json_ptr excluded_src_cidrs(const config_record *config) {
  json_ptr out(json_object_new_array());
  for (const auto &listed : config->global_excluded_src_ips) {
    const char *entry = listed.c_str();
    std::string cidr = list_dns_rules_checked_cidr(entry);
    if (cidr.empty()) {
      logger_log(LOG_LEVEL_WARN, kDns, "Skipping invalid global_excluded_src_ips entry in DNS rules: %s",
                 entry ? entry : "");
      continue;
    }
    json_object_array_add(out.get(), json_object_new_string(cidr.c_str()));
  }
  return out;
}

json_ptr rule_with(const char *key, json_object *value) {
  json_ptr rule(json_object_new_object());
  json_object_object_add(rule.get(), key, value);
  return rule;
}

void add_domains(json_object *rule, json_object *suffixes, json_object *names) {
  if (len(suffixes) > 0) json_object_object_add(rule, "domain_suffix", json_object_get(suffixes));
  if (len(names) > 0) json_object_object_add(rule, "domain", json_object_get(names));
}

const section_record *first_ipv6_fakeip_section(const config_record *config, const apply_build &build) {
  if (!config_ipv6_selective_only(config, build)) return nullptr;
  for (auto [s, b] : sections_with_builds(*config, build))
    if (s && b.enabled && !b.disable_fakeip && section_ipv6_enabled(config, s)) return s;
  return nullptr;
}

// The pools' interfaces with their layer-3 devices, from netifd's one dump,
// and the first IPv4 address of every device, from one read of the
// kernel's list: a build asks each once, however many pools name them.
// Without the memory to index the addresses the pools fall back as though
// their device had none.
class lan_devices {
 public:
  // The layer-3 device of a pool's interface: netifd's, else the network
  // package's `device` or `ifname`, else the interface name itself.
  std::string device_of(const std::string &iface) {
    if (const std::string *known = netifd_.find(iface)) return *known;
    if (is_shell_safe(iface.c_str())) {
      for (const char *option : {"device", "ifname"}) {
        std::string dev;
        if (kx_uci_get("network", iface.c_str(), option, dev) == 0 && is_valid_interface_name(dev.c_str())) return dev;
      }
    }
    return iface;
  }

  // The device's first IPv4 address, or none.
  const iface_ipv4_t *address_of(const std::string &device) {
    if (!listed_) list_addresses();
    const uint32_t known = addressed_.find(device);
    return known == unique_texts::NOT_FOUND ? nullptr : &addresses_[first_address_[known]];
  }

 private:
  void list_addresses() {
    listed_ = true;
    if (network_list_ipv4_addresses(&addresses_) != 0) return;
    for (uint32_t i = 0; i < addresses_.size(); ++i) {
      const size_t before = addressed_.size();
      if (addressed_.add(addresses_[i].name) == unique_texts::NOT_FOUND) return;
      if (addressed_.size() > before) first_address_.push_back(i);
    }
  }

  netifd_devices netifd_;
  bool listed_ = false;
  std::vector<iface_ipv4_t> addresses_;
  unique_texts addressed_;
  std::vector<uint32_t> first_address_;  // by device: its first in addresses_
};

// The pools of one walk and what it asks of the platform.
struct lan_walk {
  explicit lan_walk(json_object *into) : suffixes(into) {}

  json_object *suffixes;
  lan_devices devices;
};

// A device's reverse zone, when it has an IPv4 address.
void add_device_zone(lan_walk &walk, const std::string &device, const char *label) {
  if (const iface_ipv4_t *address = walk.devices.address_of(device))
    singbox_dns_add_ptr_suffix(walk.suffixes, address->address, address->netmask, label);
}

int lan_subnet_cb(const char *pool, void *user) {
  auto *walk = static_cast<lan_walk *>(user);
  std::string ignore, iface;
  if (kx_uci_get("dhcp", pool, "ignore", ignore) == 0 && ignore == "1") return 0;
  if (kx_uci_get("dhcp", pool, "interface", iface) != 0 || !is_valid_interface_name(iface.c_str())) return 0;
  const std::string device = walk->devices.device_of(iface);
  const std::string label = std::string("dhcp.") + pool + "/" + device;
  add_device_zone(*walk, device, label.c_str());
  return 0;
}

// The exact names kept so far. A name the memory could not keep ends the
// walk: a rule without it would send that name elsewhere.
struct name_walk {
  explicit name_walk(json_object *names) : kept(names) {}

  json_string_set kept;
  bool refused = false;
};

int domain_section_cb(const char *section, void *user) {
  auto *walk = static_cast<name_walk *>(user);
  std::string name;
  if (kx_uci_get("dhcp", section, "name", name) != 0 || name.empty()) return 0;
  walk->refused = !walk->kept.add(name);
  if (walk->refused) return 1;
  logger_log(LOG_LEVEL_DEBUG, kDns, "Local DNS: custom domain '%s'", name.c_str());
  return 0;
}

// The dnsmasq domain as a suffix, then the LAN's reverse zones (into a
// fresh array).
void collect_local_suffixes(json_object *suffixes, const config_record *config) {
  std::string domain;
  if (kx_uci_get("dhcp", "@dnsmasq[0]", "domain", domain) == 0 && !domain.empty() && domain.size() <= 63)
    json_push(suffixes, json_new_string("." + domain));
  singbox_dns_collect_lan_ptr_suffixes(suffixes, config);
}

// The names of the domain sections, then those of dnsmasq's address
// entries; false when the memory for one was refused.
bool collect_local_names(json_object *names) {
  name_walk walk(names);
  kx_uci_foreach_section("dhcp", "domain", domain_section_cb, &walk);
  if (walk.refused) return false;
  std::vector<std::string> values;
  if (kx_uci_get_list("dhcp", "@dnsmasq[0]", "address", values) != 0) return true;
  std::string addresses;
  for (const std::string &value : values) addresses += value + " ";
  const std::string_view words = std::string_view(addresses).substr(0, 4096);
  for (size_t at = 0, end = 0; at < words.size(); at = end) {
    while (at < words.size() && char_is_space(words[at])) ++at;
    for (end = at; end < words.size() && !char_is_space(words[end]);) ++end;
    const std::string_view entry = words.substr(at, end - at);
    if (entry.size() < 2 || entry[0] != '/') continue;
    const std::string_view name = entry.substr(1, entry.find('/', 1) - 1);
    if (name.empty() || name.size() > 255) continue;
    if (!walk.kept.add(name)) return false;
    logger_log(LOG_LEVEL_DEBUG, kDns, "Local DNS: dnsmasq address '%.*s'", static_cast<int>(name.size()), name.data());
  }
  return true;
}

}  // namespace

void singbox_dns_rule_limit_query_type(json_object *rule, const config_record *config, const apply_build &build) {
  if (config && config->singbox_at_least_1_14 && config_ipv6_selective_only(config, build))
    singbox_dns_rule_set_query_type(rule, false);
}

void singbox_dns_add_ptr_suffix(json_object *suffixes, const char *address, const char *netmask, const char *label) {
  in_addr addr {}, mask {};
  if (!suffixes || !address || !netmask || inet_pton(AF_INET, address, &addr) != 1 ||
      inet_pton(AF_INET, netmask, &mask) != 1)
    return;
  uint32_t a = ntohl(addr.s_addr);
  uint32_t m = ntohl(mask.s_addr);
  unsigned o1 = a >> 24, o2 = (a >> 16) & 0xff, o3 = (a >> 8) & 0xff;
  bool private_net = o1 == 10 || o1 == 127 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168);
  if (!private_net) return;
  int prefix = 0;
  while (prefix < 32 && (m & (0x80000000u >> prefix))) prefix++;
  char suffix[64];
  if (prefix < 8) return;
  if (prefix < 16)
    snprintf(suffix, sizeof suffix, ".%u.in-addr.arpa", o1);
  else if (prefix < 24)
    snprintf(suffix, sizeof suffix, ".%u.%u.in-addr.arpa", o2, o1);
  else
    snprintf(suffix, sizeof suffix, ".%u.%u.%u.in-addr.arpa", o3, o2, o1);
  if (json_string_array_contains(suffixes, suffix)) return;
  json_object_array_add(suffixes, json_object_new_string(suffix));
  logger_log(LOG_LEVEL_DEBUG, kDns, "Added PTR suffix for %s (%s/%d): %s", label && *label ? label : "network",
             address, prefix, suffix);
}

void singbox_dns_collect_lan_ptr_suffixes(json_object *suffixes, const config_record *config) {
  if (!suffixes) return;
  // A configuration always names its interfaces; without one the LAN bridge.
  std::vector<std::string> names;
  if (config) names = config->source_network_interfaces;
  if (names.empty()) names.push_back("br-lan");
  lan_walk walk(suffixes);
  for (const std::string &name : names) add_device_zone(walk, name, name.c_str());
  kx_uci_foreach_section("dhcp", "dhcp", lan_subnet_cb, &walk);
}

int singbox_dns_collect_local_domains(json_object *suffixes, json_object *names, const config_record *config) {
  if (!suffixes || !names || !config) return 0;
  collect_local_suffixes(suffixes, config);
  if (!collect_local_names(names)) {
    logger_log(LOG_LEVEL_ERR, kDns, "Cannot allocate memory for the local DNS names");
    return -1;
  }
  return static_cast<int>(len(suffixes) + len(names));
}

bool singbox_dns_add_local_rules(singbox_config *doc, const config_record *config, const apply_build &build,
                                 bool fakeip_in_use) {
  if (!doc || !config) return true;
  const char *main = singbox_dns_main_server_tag(config);
  const bool ipv6 = build.global.ipv6_effective;
  bool local_step = true;
  if (fakeip_in_use) {
    json_ptr rule = rule_with("domain", strings({SINGBOX_FAKEIP_CHECK_HOST}));
    if (config->fakeip_query_type_filter || !ipv6) singbox_dns_rule_set_query_type(rule.get(), true);
    if (const section_record *s = first_ipv6_fakeip_section(config, build)) section_set_dns_strategy(rule.get(), config, build, s);
    sing_box_cm_add_dns_route_rule(doc, std::move(rule), "dns-fakeip");
    logger_log(LOG_LEVEL_DEBUG, kDns, "Added FakeIP check DNS rule: %s -> dns-fakeip", SINGBOX_FAKEIP_CHECK_HOST);
  } else if (!config->dns_hijack) {
    local_step = false;
  }
  // The local names, collected once for every rule that needs them: the
  // dhcp package is walked, and the pools' devices asked for, once.
  json_ptr suffixes(json_object_new_array()), names(json_object_new_array());
  int count = 0;
  if (local_step || !config->global_excluded_src_ips.empty() || list_dns_rules_has_fully_routed_ips(config, build)) {
    count = singbox_dns_collect_local_domains(suffixes.get(), names.get(), config);
    if (count < 0) return false;
  }
  if (local_step) {
    if (len(suffixes.get()) > 0) {
      json_ptr rule(json_object_new_object());
      json_object_object_add(rule.get(), "inbound", ipv6 ? strings({"dns-in", "dns-in6"}) : strings({"dns-in"}));
      json_object *sources = json_object_new_array();
      for (const char *s : kLocalSources) json_object_array_add(sources, json_object_new_string(s));
      if (ipv6) json_object_array_add(sources, json_object_new_string(kTailscaleV6));
      json_object_object_add(rule.get(), "source_ip_cidr", sources);
      json_object_object_add(rule.get(), "domain_suffix", json_object_get(suffixes.get()));
      singbox_dns_rule_limit_query_type(rule.get(), config, build);
      sing_box_cm_add_dns_route_rule(doc, std::move(rule), "dns-local");
      logger_log(LOG_LEVEL_DEBUG, kDns,
                 "Added DNS rule: DNS inbounds + local/Tailscale sources + local domains -> dns-local");
    }
  }

  if (!config->global_excluded_src_ips.empty()) {
    json_ptr cidrs = excluded_src_cidrs(config);
    if (count >= 1) {
      json_ptr rule = rule_with("source_ip_cidr", json_object_get(cidrs.get()));
      add_domains(rule.get(), suffixes.get(), names.get());
      singbox_dns_rule_limit_query_type(rule.get(), config, build);
      sing_box_cm_add_dns_route_rule(doc, std::move(rule), "dns-local");
      logger_log(LOG_LEVEL_INFO, kDns, "Added DNS rule: global excluded source IPs + %d local domains/suffixes -> dns-local",
                 count);
    }
    json_ptr rule = rule_with("source_ip_cidr", json_object_get(cidrs.get()));
    singbox_dns_rule_limit_query_type(rule.get(), config, build);
    sing_box_cm_add_dns_route_rule(doc, std::move(rule), main);
    logger_log(LOG_LEVEL_INFO, kDns, "Added DNS fallback: global excluded source IPs -> dns-main (direct)");
  }

  sing_box_cm_add_dns_reject_rule(doc, rule_with("query_type", json_object_new_string("HTTPS")));
  sing_box_cm_add_dns_reject_rule(doc, rule_with("domain_suffix", json_object_new_string(SINGBOX_DOH_CANARY_DOMAIN)));

  if (!list_dns_rules_has_fully_routed_ips(config, build)) return true;
  // With selective IPv6, the clients of sections that use it get their own
  // rules with the strategy of the first such section.
  const section_record *v6_section = nullptr;
  json_ptr v6_sources;
  if (config_ipv6_selective_only(config, build))
    v6_sources.reset(list_dns_rules_collect_fully_routed_cidrs(config, build, [&](const section_record &s, const section_build &sb) {
      if (!section_ipv6_enabled(config, &s) || sb.fully_routed_ips.empty()) return false;
      if (!v6_section) v6_section = &s;
      return true;
    }));
  const bool have_v6 = v6_sources && len(v6_sources.get()) > 0;
  json_ptr all(list_dns_rules_collect_fully_routed_cidrs(config, build));
  if (count >= 1) {
    if (have_v6) {
      json_ptr rule = rule_with("source_ip_cidr", json_object_get(v6_sources.get()));
      add_domains(rule.get(), suffixes.get(), names.get());
      section_set_dns_strategy(rule.get(), config, build, v6_section);
      sing_box_cm_add_dns_route_rule(doc, std::move(rule), "dns-local");
    }
    json_ptr rule = rule_with("source_ip_cidr", json_object_get(all.get()));
    add_domains(rule.get(), suffixes.get(), names.get());
    singbox_dns_rule_limit_query_type(rule.get(), config, build);
    sing_box_cm_add_dns_route_rule(doc, std::move(rule), "dns-local");
    logger_log(LOG_LEVEL_INFO, kDns, "Added DNS rule: FR + %d local domains/suffixes -> dns-local", count);
  }
  if (have_v6) {
    json_ptr rule = rule_with("source_ip_cidr", json_object_get(v6_sources.get()));
    section_set_dns_strategy(rule.get(), config, build, v6_section);
    sing_box_cm_add_dns_route_rule(doc, std::move(rule), main);
  }
  json_ptr rule = rule_with("source_ip_cidr", json_object_get(all.get()));
  singbox_dns_rule_limit_query_type(rule.get(), config, build);
  sing_box_cm_add_dns_route_rule(doc, std::move(rule), main);
  logger_log(LOG_LEVEL_INFO, kDns, "Added DNS fallback: fully_routed IPs -> dns-main (direct)");
  return true;
}

void singbox_dns_add_terminal_rules(singbox_config *doc, const config_record *config, const apply_build &build,
                                    bool fakeip_in_use) {
  if (!doc || !config) return;
  const char *main = singbox_dns_main_server_tag(config);
  if (fakeip_in_use) {
    json_ptr rule = rule_with("inbound", strings({"dns-in"}));
    json_object_object_add(rule.get(), "source_ip_cidr", strings({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}));
    singbox_dns_rule_limit_query_type(rule.get(), config, build);
    sing_box_cm_add_dns_route_rule(doc, std::move(rule), main);
    logger_log(LOG_LEVEL_DEBUG, kDns, "Added terminal DNS rule: dns-in + RFC1918 source -> dns-main (no FakeIP fallback)");
  }
  const section_record *catch_all = config_find_catch_all_section(config, build);
  const section_build *catch_all_build = apply_build_section(build, *config, catch_all);
  auto skipped = [&] {
    if (fakeip_in_use)
      logger_log(LOG_LEVEL_DEBUG, kDns, "FakeIP catch-all skipped (no first catch-all with FakeIP ingress)");
    else
      logger_log(LOG_LEVEL_INFO, kDns, "Skipping FakeIP DNS rules (no sections with disable_fakeip=0)");
  };
  if (!catch_all) {
    skipped();
  } else if (catch_all_build->disable_fakeip) {
    if (config_ipv6_selective_only(config, build) && section_ipv6_enabled(config, catch_all)) {
      json_ptr rule = rule_with("query_type", strings({"A", "AAAA"}));
      section_set_dns_strategy(rule.get(), config, build, catch_all);
      bool own = dns_value_is_set(catch_all->dns.dns_type) || dns_value_is_set(catch_all->dns.dns_server) ||
                 (dns_value_is_set(config->dns.dns_type) && dns_value_is_set(config->dns.dns_server));
      char tag[SECTION_TAG_MAX] = "";
      section_format_dns_tag(catch_all->uci_name.c_str(), tag, sizeof tag);
      sing_box_cm_add_dns_route_rule(doc, std::move(rule), own ? tag : main);
      logger_log(LOG_LEVEL_INFO, kDns, "Selective IPv6 DNS fallback added for catch-all section %s",
                 catch_all->uci_name.c_str());
    } else {
      skipped();
    }
  } else {
    json_ptr rule(json_object_new_object());
    json_object_object_add(rule.get(), "rewrite_ttl", json_object_new_int(static_cast<int>(config->dns.dns_rewrite_ttl)));
    bool only_a = build.global.ipv6_effective && !section_ipv6_enabled(config, catch_all);
    json_object_object_add(rule.get(), "query_type", only_a ? strings({"A"}) : strings({"A", "AAAA"}));
    section_set_dns_strategy(rule.get(), config, build, catch_all);
    sing_box_cm_add_dns_route_rule(doc, std::move(rule), "dns-fakeip");
    logger_log(LOG_LEVEL_INFO, kDns, "FakeIP catch-all DNS rule added for the first catch-all section");
  }
  if (config->singbox_at_least_1_14 && config_ipv6_selective_only(config, build)) {
    json_object *dns = sing_box_cm_get_or_create_object(doc, "dns");
    json_object *rules = sing_box_cm_get_or_create_array(dns, "rules");
    json_object *rule = json_object_new_object();
    json_object_object_add(rule, "query_type", json_object_new_string("AAAA"));
    json_object_object_add(rule, "action", json_object_new_string("predefined"));
    json_object_array_add(rules, rule);
    logger_log(LOG_LEVEL_DEBUG, kCmDns, "Added DNS predefined rule");
    logger_log(LOG_LEVEL_DEBUG, kDns, "Added terminal empty AAAA response for selective IPv6 mode");
  }
}
