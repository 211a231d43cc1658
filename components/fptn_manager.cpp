// The FPTN component is not part of this build yet.
#include "components/fptn_manager.h"

#include "core/unavailable.h"

void fptn_autostart_reconcile() { feature_unavailable("fptn", "the FPTN autostart reconcile"); }

int fptn_any_instance_running() {
  feature_unavailable("fptn", "the FPTN instance probe");
  return -1;
}
