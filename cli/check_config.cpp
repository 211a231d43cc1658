// The command `check` (see check_config.h). What the record holds is reported
// once the configuration loader is part of the build; until then every load
// fails and so does the check.
#include "cli/check_config.h"

#include <cstdio>

#include "config/config_loader.h"

int cli_check_config(int verbose) {
  if (verbose) printf("Checking Kestrelix configuration...\n");
  config_record_ptr config = config_load_from_uci();
  if (!config) {
    fprintf(stderr, "Error: Failed to load configuration\n");
    return 1;
  }
  printf("Configuration valid\n");
  return 0;
}
