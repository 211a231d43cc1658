// The staged sing-box generation is not part of this build yet.
#include "apply/singbox_stage.h"

#include "core/unavailable.h"

int singbox_regenerate_config_to_dir(config_record *, const char *, const char *, const char *) {
  feature_unavailable("config_reload", "the staged sing-box generation");
  return -1;
}
