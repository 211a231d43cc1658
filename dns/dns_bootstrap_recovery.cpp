// Bootstrap DNS recovery is not part of this build yet: nothing is checked,
// selected or scheduled.
#include "dns/dns_bootstrap_recovery.h"

#include "core/unavailable.h"

int dns_recovery_check_servers(int) {
  feature_unavailable("dns_manager", "bootstrap DNS recovery");
  return -1;
}

void dns_recovery_bootstrap_retry_schedule() { feature_unavailable("dns_manager", "the bootstrap DNS retry"); }

int dns_recovery_bootstrap_retry_valid() {
  feature_unavailable("dns_manager", "the bootstrap DNS retry");
  return 0;
}
