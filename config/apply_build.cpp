// Finding a section's build in an apply's build record (see apply_build.h).
#include "config/apply_build.h"

#include <algorithm>

namespace {

// The position of the section among the configuration's sections that have a
// build; the number of those when it is not one of them.
size_t position_of(const apply_build &build, const config_record &config, const section_record *section) {
  const size_t count = std::min(config.sections.size(), build.sections.size());
  for (size_t i = 0; section && i < count; ++i)
    if (config.sections[i].get() == section) return i;
  return count;
}

}  // namespace

apply_build::apply_build(const config_record &config) : sections(config.sections.size()) {
  for (size_t i = 0; i < sections.size(); ++i)
    if (config.sections[i]) section_build_start(sections[i], *config.sections[i]);
  global.ipv6_effective = config_ipv6_effective(&config, *this);
  global.excluded_domains = config.configured_excluded_domains;
  global.excluded_ips = config.configured_excluded_ips;
  global.clash_api_secret = config.yacd_secret_key;
}

void section_build_start(section_build &build, const section_record &section) {
  static_cast<section_runtime_marks &>(build) = section.load_marks;
  build.failover_enabled = section.failover_enabled;
  build.enabled = section.enabled;
  build.disable_fakeip = section.disable_fakeip;
  build.fully_routed_ips = section.fully_routed_ips;
  build.excluded_source_ips = section.excluded_source_ips;
}

section_build *apply_build_section(apply_build &build, const config_record &config, const section_record *section) {
  const size_t i = position_of(build, config, section);
  return i < build.sections.size() && i < config.sections.size() ? &build.sections[i] : nullptr;
}

const section_build *apply_build_section(const apply_build &build, const config_record &config,
                                         const section_record *section) {
  const size_t i = position_of(build, config, section);
  return i < build.sections.size() && i < config.sections.size() ? &build.sections[i] : nullptr;
}

bool config_ipv6_effective(const config_record *config, const apply_build &build) {
  if (!config) return false;
  if (config->ipv6_enabled) return true;
  for (auto [s, b] : sections_with_builds(*config, build))
    if (s && b.enabled && s->ipv6_enabled) return true;
  return false;
}
