// The DNS runtime probe's operations against the live engine: each level's
// health listener, and the direct-confirmation listeners that reach the
// configured upstream without the engine's "via" outbound.
#pragma once

#include <cstddef>

// Level 1: 127.0.0.43 (a plain main DNS needs no bootstrap: "not-required"
// and 1; an unconfirmed runtime: 0); level 2: 127.0.0.50; else 127.0.0.1.
// 1 with "host -> address" when a test host resolved, else 0.
int dns_health_probe_target_cb(int level, const char *hosts, char *out, size_t size, void *user);
// Levels 1 and 2 with a detour in the confirmed runtime: 127.0.0.53 or
// 127.0.0.44, 1 or 0. Otherwise -1 (nothing to confirm through).
int dns_health_probe_listener_cb(int level, const char *hosts, char *out, size_t size, void *user);
// Fills "%s -> %s" (the host label, or "host pool" when empty, and the
// answer) when the status is 0 and the answer is not empty: 1; else 0.
int health_dns_probe_describe(int status, const char *host, const char *answer, char *out, size_t size);
