// The outcome of the last candidate scan of each DNS side, kept in the
// runtime state (dns_recovery.candidate_scan) for the status and the
// diagnostics: how many candidates were checked, the result word, and the
// pair the scan settled on.
#pragma once

// Writes dns_recovery.candidate_scan.<side> ("main" or "bootstrap").
void dns_candidate_scan_record(const char *side, int checked, const char *result, const char *type,
                               const char *server);
