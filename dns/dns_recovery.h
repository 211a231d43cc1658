// Automatic DNS recovery as the daemon's timers see it: pending retries of
// the bootstrap and main DNS, and the discard of recovery state while the
// feature is off.
#pragma once

// 1 when a bootstrap DNS retry is pending and still matches the settings.
int dns_recovery_bootstrap_retry_valid();
// 1 when a main DNS retry is pending and due.
int dns_recovery_main_retry_due();
// With automatic DNS recovery off: queue a reload with the configured DNS
// or discard the pending recovery state.
void dns_recovery_discard_when_disabled();
