// Bootstrap DNS recovery: checking the configured bootstrap and main DNS
// servers and replacing a dead bootstrap by a working candidate, with a
// background retry when none answers.
#pragma once

// 1 a replacement was selected (reload required), 2 the configured servers
// work again, 0 nothing works (retry scheduled by the caller), -1 failed.
// `cold` at start-up (probe engine), else through the live engine.
int dns_recovery_check_servers(int cold);
// Marks the bootstrap retry pending for the current settings.
void dns_recovery_bootstrap_retry_schedule();
// 1 when a bootstrap DNS retry is pending and still matches the settings.
int dns_recovery_bootstrap_retry_valid();
