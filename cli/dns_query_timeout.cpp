// The diagnostics' DNS query is not part of this build yet.
#include "cli/dns_query_timeout.h"

#include "core/unavailable.h"

void dns_query_timeout_load() { feature_unavailable("cli_diagnostics", "the DNS query time-out setting"); }
