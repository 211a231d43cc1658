// The whole sing-box configuration build. The build itself is not part of
// this build yet: no document can be made from a configuration record, so
// every stage step fails instead of running an incomplete configuration.
#include "singbox/config_build.h"

#include "core/unavailable.h"

json_ptr config_build_singbox(const config_record * /*config*/, const char * /*rulesets_dir*/) {
  feature_unavailable("singbox_gen", "the whole sing-box configuration build");
  return nullptr;
}

int config_fakeip_in_use(const config_record *config) {
  if (!config) return 0;
  for (const section_record_ptr &section : config->sections)
    if (section && section->enabled && !section->disable_fakeip) return 1;
  return 0;
}
