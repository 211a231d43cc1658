// global_check: the one-page health report of the whole runtime (core
// services, DNS and FakeIP, the nft table, policy routing, proxies and VPN
// interfaces, configuration), ending with the totals of passed, failed and
// skipped checks. Reads state and runs probes; changes nothing.
#pragma once

// A table entry itself: the arguments are ignored.
void cli_diagnostics_global_check(int argc, char **argv);
