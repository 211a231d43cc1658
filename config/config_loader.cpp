// Loading of the configuration record. The loader is not part of this build
// yet: every load fails, so no caller acts on a configuration it never read.
#include "config/config_loader.h"

#include "core/unavailable.h"

struct config_record {};

void config_free(config_record *config) { delete config; }

config_record_ptr config_load_from_uci() {
  feature_unavailable("config_loader", "configuration loading");
  return nullptr;
}
