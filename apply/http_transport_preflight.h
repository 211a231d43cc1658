// Before network work, the preflight decides how the daemon's own HTTP
// requests leave the router: directly when the service API answers, else
// (or when the configuration forces a proxy) through a bootstrap carrier
// that passed the same probe, which is then retained for the apply to merge
// into the main sing-box. Also the confirmation of a merged runtime once a
// probe through it succeeded.
#pragma once

// Holds the config apply lock for its whole run; results go to the HTTP
// transport state, the direct-internet state and the prepared bootstrap slot.
// `reset` discards every bootstrap record first.
void http_transport_preflight(const char *label, bool reset);

// Marks the current merged runtime confirmed (only try-locks the apply lock).
void bootstrap_runtime_confirm(const char *label);
