// The applied DNS runtime record is not part of this build yet: nothing is
// remembered, so nothing can be recorded.
#include "dns/dns_applied_runtime.h"

#include "core/unavailable.h"

void dns_recovery_forget_applied_runtime() {}

int dns_recovery_record_applied_runtime() {
  feature_unavailable("dns", "the applied DNS runtime record");
  return 0;
}
