#include "firewall/nft_rule_values.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/json_helpers.h"
#include "core/logger.h"
#include "config/section_utils.h"
#include "core/validators.h"
#include "firewall/nft_batch.h"
#include "firewall/nft_manager.h"
#include "lists/list_names.h"

int nft_entry_family(const char *entry) {
  if (!entry || !*entry || !lists_is_valid_ip_or_cidr(entry)) return 0;
  return strchr(entry, ':') ? 6 : 4;
}

std::string nft_section_set_name(const char *format, const char *section_name) {
  return nft_section_set_name(format, section_name, "");
}

std::string nft_section_set_name(const char *format, const char *a, const char *b) {
  char name[128];
  snprintf(name, sizeof name, format, a ? a : "", b ? b : "");
  nft_set_name_sanitize(name);
  return name;
}

std::string nft_section_list_set_name(const section_record *section, const std::string &entry, bool mixed) {
  char name[128];
  build_hashed_name(name, sizeof name, mixed ? "ulst_" : "usrl_", section->uci_name.c_str(), list_name_from_url(entry.c_str()).c_str(),
                    mixed ? "user_list_mixed_ip" : "user_subnet_list", entry.c_str(), "", '_');
  return nft_set_name_sanitize(name);
}

uint32_t section_tproxy_mark(const config_record *config, const section_record *section, const section_build &build) {
  if (section && build.tproxy_port > 0 && !section->dscp_enabled)
    return static_cast<uint32_t>(build.tproxy_port) | 0x80000u;
  return config->tproxy_mark;
}

int section_supports_udp(const section_record *section, const section_build &b) {
  if (!section) return 0;
  switch (section->connection_type) {
    case SECTION_TYPE_VPN: return 1;
    case SECTION_TYPE_PROXY:
    case SECTION_TYPE_URLTEST: break;
    default: return 0;
  }
  const config_text &outbound_json = section_own_outbound_json(section, b);
  const config_text &link = section_own_link(section, b);
  if (outbound_json && !outbound_json->empty()) {
    json_ptr j;
    json_parse_kept(*outbound_json, "config_nftables", "an outbound's JSON", &j);
    json_object *type = nullptr;
    return j && json_object_object_get_ex(j.get(), "type", &type) && json_object_is_type(type, json_type_string) &&
                   strcmp(json_object_get_string(type), "http") == 0
               ? 0
               : 1;
  }
  if (link && !link->empty()) {
    for (const char *scheme : {"http://", "https://", "socks://", "socks4://", "socks4a://"})
      if (link->rfind(scheme, 0) == 0) return 0;
  }
  return 1;
}

bool nft_desync_mark(const config_record *config, uint32_t *mark) {
  if (!config->desync_mark || config->desync_mark->empty()) return false;
  const char *text = config->desync_mark->c_str();
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  if (end == text || *end != '\0' || errno == ERANGE || v > 0xffffffffull || text[0] == '-') {
    logger_log(LOG_LEVEL_WARN, "config_nftables", "Invalid desync_mark '%s', no desync rules", text);
    return false;
  }
  *mark = static_cast<uint32_t>(v);
  return true;
}

int nft_global_exclude_mode(const config_record *config) {
  if (!config->global_exclude_mode || config->global_exclude_mode->empty() || *config->global_exclude_mode == "route")
    return 2;
  return *config->global_exclude_mode == "nftset" ? 1 : 0;
}

int section_list_source_match(const section_record *section, bool ipv6, std::string &out) {
  out.clear();
  if (section->list_source_ips.empty()) return 1;
  std::string entries;
  for (const auto &listed : section->list_source_ips) {
    const char *e = listed.c_str();
    if (nft_entry_family(e) != (ipv6 ? 6 : 4)) continue;
    if (!entries.empty()) entries += ", ";
    entries += e;
  }
  if (entries.empty()) return 0;
  std::string text = std::string(ipv6 ? "ip6 saddr { " : "ip saddr { ") + entries + " } ";
  if (text.size() > 4096) {
    logger_log(LOG_LEVEL_WARN, "config_nftables", "Section %s: list_source_ips source match is too long, skipping %s rules",
               section->uci_name.empty() ? "(unknown)" : section->uci_name.c_str(), ipv6 ? "IPv6" : "IPv4");
    return 0;
  }
  out = std::move(text);
  return 1;
}

bool nft_add_interface_element(nft_batch *batch, const char *set, const char *name) {
  if (!name || !is_valid_interface_name(name)) {
    logger_log(LOG_LEVEL_WARN, "config_nftables", "Invalid interface name in %s: %s, skipping", set,
               name ? name : "<null>");
    return false;
  }
  // Always quoted: nft refuses an unquoted name that begins with a digit.
  nft_batch_add(batch, "add element inet %s %s { \"%s\" }", NFT_TABLE, set, name);
  return true;
}
