// The global_check report (see global_check.h).
#include "cli/global_check.h"

#include "core/unavailable.h"

void cli_diagnostics_global_check(int, char **) { feature_unavailable("cli_diagnostics", "global_check"); }
