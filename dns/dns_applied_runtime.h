// The applied DNS runtime: which DNS configuration the running engine loaded.
#pragma once

// Before the engine is stopped or replaced: the record is gone.
void dns_recovery_forget_applied_runtime();
// Right after the engine (re)started with a new configuration: reads the
// live file and records it. 1 when it could be read, else 0.
int dns_recovery_record_applied_runtime();
