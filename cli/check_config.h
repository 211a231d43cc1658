// The command `check`: load the configuration and report what it holds.
#pragma once

// 0 when the configuration loads, 1 otherwise.
int cli_check_config(int verbose);
