// Diagnostics of the command line (see diagnostics.h).
#include "cli/diagnostics.h"

#include "core/unavailable.h"

// The UDP DNS query routine belongs to DNS management, which this build does
// not have yet: report the query as failed.
int cli_diagnostics_dns_query(const char *name, const char *server, int port, int qtype, char *out, size_t size) {
  if (out && size) out[0] = '\0';
  feature_unavailable("cli_diagnostics", "cli_diagnostics_dns_query");
  return -1;
}
