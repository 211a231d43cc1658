// The command `check` (see check_config.h): load the configuration and report
// what it holds.
#include "cli/check_config.h"

#include <json-c/json.h>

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
  printf("  Sections: %d\n", config->section_count());
  printf("  FakeIP: enabled (198.18.0.0/15)\n");
  printf("  Clash API: %s (port %d)\n", config->clash_api_enabled ? "enabled" : "disabled", config->clash_api_port);
  printf("  TPROXY port: %d\n", static_cast<int>(config->tproxy_port));
  json_object *skipped = config->invalid_sections_skipped.get();
  if (json_object_is_type(skipped, json_type_array) && json_object_array_length(skipped) > 0) {
    size_t n = json_object_array_length(skipped);
    printf("Warning: skipped invalid sections: %d\n", static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
      json_object *name = json_object_array_get_idx(skipped, i);
      if (json_object_is_type(name, json_type_string) && json_object_get_string_len(name) > 0)
        printf("  - %s\n", json_object_get_string(name));
    }
  }
  return 0;
}
