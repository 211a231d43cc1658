// The FPTN client component as the daemon's start-up sees it.
#pragma once

// Stops and disables the packaged FPTN service and forces
// fptn.config.enabled to 0.
void fptn_autostart_reconcile();
// 1 when an fptn-client-cli instance runs, 0 when none, -1 cannot tell.
int fptn_any_instance_running();
