// The read-only check diagnostics (see diagnostic_checks.h).
#include "cli/diagnostic_checks.h"

#include "core/unavailable.h"

void cli_diagnostics_check_logs() { feature_unavailable("cli_diagnostics", "check_logs"); }
void cli_diagnostics_check_sing_box() { feature_unavailable("cli_diagnostics", "check_sing_box"); }
void cli_diagnostics_check_geoip() { feature_unavailable("cli_diagnostics", "check_geoip"); }
void cli_diagnostics_check_runtime_config() { feature_unavailable("cli_diagnostics", "check_runtime_config"); }
void cli_diagnostics_check_nft_rules() { feature_unavailable("cli_diagnostics", "check_nft_rules"); }
void cli_diagnostics_check_routing() { feature_unavailable("cli_diagnostics", "check_routing"); }
void cli_diagnostics_check_fakeip() { feature_unavailable("cli_diagnostics", "check_fakeip"); }
void cli_diagnostics_check_desync_mark(int, char **) { feature_unavailable("cli_diagnostics", "check_desync_mark"); }
