// List conversion is not part of this build yet.
#include "singbox/ruleset_convert.h"

#include "core/unavailable.h"

int lists_read_adblock_convert_timeout() {
  feature_unavailable("ruleset_manager", "AdGuard list conversion");
  return 60;
}
