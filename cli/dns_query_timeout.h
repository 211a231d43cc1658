// The process-wide time-out of every DNS query the diagnostics make: 2000 ms
// at start, settings.dns_query_timeout (1..30 s) once the daemon loads it.
#pragma once

// Reads settings.dns_query_timeout (1..30 s) into the time-out.
void dns_query_timeout_load();
// The time-out in milliseconds.
int dns_query_timeout_ms();
// Replaces the time-out (for a run that needs a shorter one); the previous
// value is returned so the caller can put it back.
int dns_query_timeout_set_ms(int ms);
