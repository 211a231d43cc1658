// The DPI checker: whether sites known to be blocked by deep packet
// inspection load from this router.
#pragma once

// 1 when the URL loads (bypassed), 0 when it is blocked, -1 when the probe
// could not be made.
int dpi_checker_probe_url(const char *url, int timeout_s);
// Runs the checker over its whole test list and prints its report.
void dpi_checker_run();
