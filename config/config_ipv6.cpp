// Whether IPv6 is in force for a configuration as loaded (see config_ipv6.h).
#include "config/config_ipv6.h"

const section_record *config_ipv6_enabling_section(const config_record *config) {
  if (!config || config->ipv6_enabled) return nullptr;
  for (const auto &section : config->sections)
    if (section && section->enabled && section->ipv6_enabled) return section.get();
  return nullptr;
}
