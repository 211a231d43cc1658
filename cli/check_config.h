// The command `check`: load the configuration, report what it holds and
// which sections the apply would skip or degrade, and why.
#pragma once

// 0 when the configuration loads and the apply would build every section it
// enables; 1 when it does not load, the package is missing or empty, or a
// section would be skipped.
int cli_check_config(int verbose);
