// The main and bootstrap DNS in force right now. Usually what UCI holds
// (with the defaults filled in); while temporary DNS recovery holds a
// matching return record, its fallback server instead, so the loader, the
// generator and recovery itself all see the fallback without UCI changing.
// A return record whose original no longer matches the configuration is
// stale and cleaned up on the first read.
#pragma once

#include <cstddef>

// Main DNS: type (16) and server (256); `temporary` (optional) tells whether
// a return record's fallback is in force. 1 when both are non-empty.
int dns_recovery_effective_main(char *type, char *server, bool *temporary);
// The effective main DNS, or "doh" with its default server.
void dns_effective_main_or_doh(char *type, char *server);
// "udp" <-> "tcp" into out (16): 1; any other type: 0, out untouched.
int dns_plain_alternate_type(const char *type, char *out);
// The bootstrap type in force (16).
void dns_effective_bootstrap_type(char *out);
// The bootstrap pair the owner configured, as recovery should try it first:
// type (16) and server (128).
void dns_bootstrap_configured_pair(char *type, char *server);
// The DNS the daemon's own name resolution bootstraps with: for an encrypted
// main DNS the bootstrap in force, for a plain one the main pair itself.
// 1 with type (16) and server filled, or 0.
int dns_effective_bootstrap(char *type, char *server, size_t size);
// The effective bootstrap as an IPv4 address (16) and port (53 when absent);
// 1 or 0 (the address emptied first).
int dns_effective_bootstrap_endpoint(char *address, int *port);
// "address" when the port is 53, else "address:port"; empty when the
// effective bootstrap is no IPv4 address (out holds 128).
void dns_effective_bootstrap_text(char *out);
