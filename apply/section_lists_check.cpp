// Sections without usable lists (see section_lists_check.h).
#include "apply/section_lists_check.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "config/catch_all.h"
#include "config/config_record.h"
#include "config/section_utils.h"
#include "core/environment.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "core/validators.h"

namespace {

constexpr const char *kModule = "config_proxies";

bool has_usable_fully_routed_ip(const config_record *config, const section_record *section, const section_build &b) {
  bool ipv6 = section_ipv6_enabled(config, section);
  for (const auto &ip : b.fully_routed_ips)
    if (lists_is_valid_ip_or_cidr(ip) && (ipv6 || ip.find(':') == std::string::npos)) return true;
  return false;
}

struct ref_search {
  const char *section;
  bool found;
};

bool has_enabled_domain_list_refs(const section_record *section) {
  ref_search search{section->uci_name.c_str(), false};
  kx_uci_foreach_section(
      "kestrelix", "domain_list",
      [](const char *name, void *user) {
        auto *s = static_cast<ref_search *>(user);
        std::string target;
        if (kx_uci_get("kestrelix", name, "section", target) == 0 && target == s->section &&
            kx_uci_get_bool("kestrelix", name, "enabled", 1))
          s->found = true;
        return 0;
      },
      &search);
  return search.found;
}

bool list_entry_usable(const char *entry) {
  if (!entry || !*entry) return false;
  if (entry[0] != '/') return true;  // a URL: the download decides
  return access(entry, R_OK) == 0;
}

bool has_available_list_data(const section_record *section) {
  std::string api;
  bool v2 = kx_uci_get("kestrelix", "settings", "api", api) != 0 || api == "v2";
  for (const auto &name : section->community_lists) {
    if (name.empty()) continue;
    std::string file = env_path("/tmp/kestrelix/rulesets") + "/" + name + (v2 ? "_domains.json" : ".srs");
    if (access(file.c_str(), R_OK) == 0) return true;
  }
  for (const config_list *lists : {&section->user_domain_lists, &section->user_subnet_lists, &section->user_lists})
    for (const auto &entry : *lists)
      if (list_entry_usable(entry.c_str())) return true;
  return false;
}

}  // namespace

int config_proxies_disable_sections_without_lists(const config_record *config, apply_build &build) {
  if (!config) return 0;
  for (auto [section, sb] : sections_with_builds(*config, build)) {
    if (!section || !sb.enabled) continue;
    const char *name = section->uci_name.c_str();
    if (section->dscp_enabled) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: DSCP mode, skip empty check", name);
      continue;
    }
    if (section->connection_type == SECTION_TYPE_BLOCK && section->parental_control &&
        !section_has_list_targets(section)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: parental-control block-all mode, skip empty check", name);
      continue;
    }
    if (section_is_catch_all(section)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: catch-all, skip empty check", name);
      continue;
    }
    if (section->connection_type != SECTION_TYPE_BLOCK) {
      logger_log(LOG_LEVEL_DEBUG, kModule,
                 "Section %s: keeping enabled without list targets (may still be used as via/outbound section)", name);
      continue;
    }
    if (!section->user_domains.empty() || !section->user_subnets.empty() ||
        (section->user_domains_text && !section->user_domains_text->empty()) ||
        (section->user_subnets_text && !section->user_subnets_text->empty()))
      continue;
    if (has_usable_fully_routed_ip(config, section, sb)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: has usable fully_routed_ips, skip empty check", name);
      continue;
    }
    if (has_enabled_domain_list_refs(section)) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: has enabled external domain_list refs, skip empty check",
                 name);
      continue;
    }
    if (has_available_list_data(section)) continue;
    logger_log(LOG_LEVEL_ERR, kModule, "Section %s: disabled because no lists are available", name);
    section_disable_for_apply(sb, "no usable list data is available");
  }
  return config->section_count();
}
