// The background retry of bootstrap DNS recovery: armed when every
// candidate failed, kept quiet until the bootstrap settings change. The
// runtime state keeps whether it is pending with the fingerprint of the
// settings (mode, configured pair, candidate list) it was armed under.
#pragma once

#include <cstdint>

uint32_t dns_bootstrap_retry_fingerprint();
// 1 when a bootstrap DNS retry is pending and still matches the settings.
int dns_recovery_bootstrap_retry_valid();
void dns_recovery_bootstrap_retry_schedule();
void dns_recovery_bootstrap_retry_clear();
