// zapret2 (see zapret2_manager.h). Its package, service and strategies are
// not part of this build yet: every operation reports the failure result.
#include "components/zapret2_manager.h"

#include "core/unavailable.h"

namespace {
constexpr const char *kModule = "zapret2";
int unavailable() {
  feature_unavailable(kModule, "the zapret2 manager");
  return -1;
}
}  // namespace

int zapret2_install_or_update() { return unavailable(); }
int zapret2_check_autostart() { return unavailable(); }
int zapret2_enable_autostart() { return unavailable(); }
int zapret2_restart() { return unavailable(); }
