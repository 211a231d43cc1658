// The process-wide time-out of the diagnostics' DNS queries.
#pragma once

// Reads settings.dns_query_timeout (1..30 s) into the time-out.
void dns_query_timeout_load();
