// Diagnostics of the command line that other subsystems reuse: single DNS
// queries with the process-wide DNS query time-out.
#pragma once

#include <cstddef>

// One DNS query (type 1 A, 28 AAAA) to server:port over UDP; the first
// answer of the asked type as text. 0 / -1.
int cli_diagnostics_dns_query(const char *name, const char *server, int port, int qtype, char *out, size_t size);
// The same over TCP.
int cli_diagnostics_dns_query_tcp(const char *name, const char *server, int port, int qtype, char *out, size_t size);
// TCP when the transport word is exactly "tcp", UDP for anything else.
int cli_diagnostics_dns_query_transport(const char *name, const char *server, int port, const char *transport,
                                        int qtype, char *out, size_t size);
// The per-host query of the DNS probe pool; user data is a
// dns_listener_query (server, transport, port).
int cli_diagnostics_dns_query_cb(const char *host, int qtype, char *out, size_t size, void *user);
