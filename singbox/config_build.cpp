// The whole sing-box configuration build is not part of this build yet: no
// document can be made from a configuration record, so every stage step
// fails instead of running an incomplete configuration.
#include "core/unavailable.h"
#include "singbox/split_config.h"

json_ptr config_build_singbox(const config_record * /*config*/, const char * /*rulesets_dir*/) {
  feature_unavailable("singbox_gen", "the whole sing-box configuration build");
  return nullptr;
}
