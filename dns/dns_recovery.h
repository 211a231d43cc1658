// Automatic DNS recovery as the daemon's timers and settings see it: the
// pending bootstrap retry and the discard of recovery state while the
// feature is off. (The dns-main retry is dns_recovery_main_retry_due in
// dns_main_cycle.h.)
#pragma once

#include "dns/dns_main_cycle.h"

// 1 when a bootstrap DNS retry is pending and still matches the settings.
int dns_recovery_bootstrap_retry_valid();
// With automatic DNS recovery off: queue a reload with the configured DNS
// (a temporary fallback runs) or discard the pending recovery state.
void dns_recovery_discard_when_disabled();
