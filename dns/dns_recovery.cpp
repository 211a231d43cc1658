// Automatic DNS recovery is not part of this build yet: no retry is known
// to be pending.
#include "dns/dns_recovery.h"

#include "core/unavailable.h"

int dns_recovery_bootstrap_retry_valid() {
  feature_unavailable("dns_manager", "DNS recovery retries");
  return 0;
}

int dns_recovery_main_retry_due() {
  feature_unavailable("dns_manager", "DNS recovery retries");
  return 0;
}

void dns_recovery_discard_when_disabled() { feature_unavailable("dns_manager", "DNS recovery state"); }
