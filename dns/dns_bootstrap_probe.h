// The temporary start-up and bootstrap probe engine on 127.0.0.52 in
// /tmp/kestrelix/dns-bootstrap-probe: the bootstrap server under test
// (port 53, and over the other plain transport on 54), the configured main
// DNS resolved through it (55, 56), each bootstrap candidate on its probe
// port and the main DNS through candidate i on 11000 + i. One lock serves
// every user of the work directory, so no user's start kills another's
// engine.
#pragma once

#include <cstddef>
#include <mutex>

#include "dns/dns_candidates.h"
#include "dns/dns_temp_singbox.h"

inline constexpr const char *DNS_BOOTSTRAP_PROBE_LISTEN = "127.0.0.52";
inline constexpr const char *DNS_BOOTSTRAP_PROBE_DIR = "/tmp/kestrelix/dns-bootstrap-probe";

// The lock every user of the bootstrap probe engine holds around its start,
// probes and clean-up.
std::mutex &dns_bootstrap_probe_mutex();

// Builds the configuration and starts the engine (one more start after a
// readiness time-out); 0, or -1 after logging. The caller holds the lock,
// probes the listeners and calls dns_temp_singbox_cleanup.
int dns_bootstrap_probe_start(dns_temp_singbox *record, const char *type, const char *server, const char *main_type,
                              const char *main_server, const dns_candidate *candidates, size_t count);
// Under the lock: the probe engine for that one server, the test hosts
// through 127.0.0.52:53, clean-up. 0 when a test host got an answer.
int dns_probe_bootstrap_server(const char *type, const char *server, char *out, size_t size);
