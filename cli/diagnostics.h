// Diagnostics of the command line that other subsystems reuse.
#pragma once

#include <cstddef>

// One DNS query (type 1 A, 28 AAAA) to server:port with the process-wide DNS
// query time-out; the first answer of the asked type as text. 0 / -1.
int cli_diagnostics_dns_query(const char *name, const char *server, int port, int qtype, char *out, size_t size);
