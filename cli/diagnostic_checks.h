// The read-only check diagnostics: each inspects one side of the running
// system and prints one report on standard output (JSON; check_logs plain
// text). The debug command table reaches them through forwarding handlers.
#pragma once

void cli_diagnostics_check_logs();
void cli_diagnostics_check_sing_box();
void cli_diagnostics_check_geoip();
void cli_diagnostics_check_runtime_config();
void cli_diagnostics_check_nft_rules();
void cli_diagnostics_check_routing();
void cli_diagnostics_check_fakeip();
// A table entry itself: the arguments are ignored.
void cli_diagnostics_check_desync_mark(int argc, char **argv);
