// The effective IPv6 switch (see ipv6_predicates.h).
#include "firewall/ipv6_predicates.h"

#include "config/config_record.h"

section_record *config_update_effective_ipv6(config_record *config) {
  if (!config) return nullptr;
  config->ipv6_effective = config->ipv6_enabled;
  if (config->ipv6_enabled) return nullptr;
  for (const auto &section : config->sections) {
    if (section && section->enabled && section->ipv6_enabled) {
      config->ipv6_effective = true;
      return section.get();
    }
  }
  return nullptr;
}
