// Facts about a record and its build (see build_facts.h).
#include "singbox/build_facts.h"

int config_fakeip_in_use(const config_record *config, const apply_build &build) {
  if (!config) return 0;
  for (auto [section, b] : sections_with_builds(*config, build))
    if (section && b.enabled && !b.disable_fakeip) return 1;
  return 0;
}
