// Per-section TPROXY ports and rules (see section_tproxy.h).
#include "apply/section_tproxy.h"

#include <json-c/json.h>

#include "config/catch_all.h"
#include "config/section_utils.h"
#include "core/logger.h"
#include "core/netlink_utils.h"
#include "firewall/policy_routing.h"
#include "singbox/section_list_loaders.h"

namespace {

constexpr const char *kModule = "config_reload";
constexpr uint32_t kSectionMarkBit = 0x80000;
constexpr uint32_t kSectionRulePriority = 104;

const char *section_label(const section_record &section) {
  if (!section.uci_name.empty()) return section.uci_name.c_str();
  if (section.display_name && !section.display_name->empty()) return section.display_name->c_str();
  return "<unknown>";
}

bool wants_dscp(const section_record &section) { return section.dscp_enabled && section.dscp_value > 0; }

}  // namespace

void config_assign_tproxy_ports(const config_record *config, apply_build &build) {
  if (!config) return;
  int next = static_cast<int>(config->tproxy_port) + 1;
  for (size_t i = 0; i < config->sections.size(); ++i) {
    const section_record *section = config->sections[i].get();
    section_build &sb = build.sections[i];
    if (!section || !sb.enabled) continue;
    sb.tproxy_port = 0;
    const bool per_section = sb.disable_fakeip && section->per_section_tproxy;
    if (!per_section && !wants_dscp(*section)) continue;
    if (wants_dscp(*section)) {
      const section_record *owner = nullptr;
      for (size_t j = 0; j < i && !owner; ++j) {
        const section_record *earlier = config->sections[j].get();
        if (earlier && build.sections[j].enabled && wants_dscp(*earlier) && earlier->dscp_value == section->dscp_value)
          owner = earlier;
      }
      if (owner) {
        logger_log(LOG_LEVEL_ERR, kModule, "Section %s: duplicate dscp_value %d (already used by %s), disabling",
                   section_label(*section), section->dscp_value, section_label(*owner));
        section_disable_for_apply(sb, "duplicate DSCP value");
        continue;
      }
    }
    sb.tproxy_port = next++;
    logger_log(LOG_LEVEL_DEBUG, kModule, "Section %s: assigned tproxy port %d", section_label(*section),
               sb.tproxy_port);
  }
}

int setup_per_section_tproxy_rules(const config_record *config, const apply_build &build) {
  if (!config) {
    logger_log(LOG_LEVEL_ERR, kModule, "setup_per_section_tproxy_rules: config is NULL");
    return -1;
  }
  for (auto [section, sb] : sections_with_builds(*config, build)) {
    if (!section || !sb.enabled || sb.tproxy_port <= 0 || section->dscp_enabled) continue;
    const uint32_t fwmark = static_cast<uint32_t>(sb.tproxy_port) | kSectionMarkBit;
    if (routing_add_ip_rule(fwmark, kSectionRulePriority) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to add per-section IPv4 TPROXY rule: section=%s fwmark=0x%x",
                 section_label(*section), fwmark);
      return -1;
    }
    if (section_tproxy_needs_ipv6(config, section, sb) &&
        nl_rule6_add_fwmark(fwmark, ROUTING_TABLE_ID, kSectionRulePriority) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to add per-section IPv6 TPROXY rule: section=%s fwmark=0x%x",
                 section_label(*section), fwmark);
      return -1;
    }
    logger_log(LOG_LEVEL_DEBUG, kModule, "Per-section TPROXY routing rule: section=%s fwmark=0x%x, table=%d",
               section_label(*section), fwmark, static_cast<int>(ROUTING_TABLE_ID));
  }
  return 0;
}

int config_disable_sections_with_unresolved_exclusions(const config_record *config, apply_build &build) {
  if (!config) return 0;
  for (auto [section, sb] : sections_with_builds(*config, build)) {
    if (!section || !sb.enabled || !section->enable_exclusions) continue;
    lists_singbox_materialize_excluded_lists(section, sb);
    if (section_is_catch_all(section)) continue;
    if (!section->excluded_lists.empty() && !sb.excluded_lists_domain_ruleset && !sb.excluded_lists_ip_ruleset) {
      section_disable_for_apply(sb, "excluded_lists unresolved; section disabled for this apply");
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Section %s: disabled for this apply \xe2\x80\x94 excluded_lists declared but unresolved",
                 section_label(*section));
    }
  }
  return config->section_count();
}
