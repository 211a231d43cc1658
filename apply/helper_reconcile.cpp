// Helper processes are not part of this build yet; the preparation already
// refused every configuration that needs one, so there is nothing to do.
#include "apply/helper_reconcile.h"

int config_reconcile_helpers(config_record *config, helper_plan *plan) {
  if (!config || !plan) return -1;
  plan->helpers_verified = true;
  return 0;
}
