// The bootstrap policy is not part of this build yet.
#include "apply/bootstrap_policy.h"

#include "core/unavailable.h"

int bootstrap_policy_configured() {
  feature_unavailable("bootstrap", "the bootstrap policy");
  return 0;
}

int bootstrap_whitelist_configured() {
  feature_unavailable("bootstrap", "the bootstrap policy");
  return 0;
}
