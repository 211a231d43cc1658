// The TrustTunnel component as the daemon's start-up sees it.
#pragma once

#include <cstdint>

// Deletes managed TrustTunnel certificates that no section references.
void trusttunnel_certs_gc(int64_t now);
