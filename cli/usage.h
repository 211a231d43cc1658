// The usage text of the command line.
#pragma once

void cli_usage(const char *program);
