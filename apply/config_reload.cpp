// The apply pipeline is not part of this build yet: nothing can be torn
// down, so the stop fails.
#include "apply/config_reload.h"

#include "core/unavailable.h"

int config_stop() {
  feature_unavailable("config_reload", "config_stop");
  return -1;
}
