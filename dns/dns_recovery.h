// Automatic DNS recovery as the daemon's timers and settings see it: the
// pending retries (dns_bootstrap_retry.h, dns_main_cycle.h) and the
// discard of recovery state while the feature is off.
#pragma once

#include "dns/dns_bootstrap_recovery.h"
#include "dns/dns_bootstrap_retry.h"
#include "dns/dns_main_cycle.h"
// With automatic DNS recovery off: queue a reload with the configured DNS
// (a temporary fallback runs) or discard the pending recovery state.
void dns_recovery_discard_when_disabled();
