// Helper processes are not part of this build yet: none is ever started, so
// stopping finds nothing to do unless one runs that this build cannot stop.
#include "apply/helper_launch.h"

#include "core/process_identity.h"
#include "core/unavailable.h"

void helpers_stop_all() {
  static const char *const kNames[] = {"xray", "trusttunnel_client", "universal-bypass-tool", "naive",
                                       "fptn-client-cli"};
  for (const char *name : kNames) {
    if (process_is_running(name) > 0) {
      feature_unavailable("config_reload", "stopping helper processes");
      return;
    }
  }
}
