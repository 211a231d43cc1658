// Restore to defaults; not part of this build yet.
#include "apply/restore_defaults.h"

#include "core/unavailable.h"

int config_restore_defaults(config_restore_result *, std::string *error) {
  feature_unavailable("config_reload", "restore to defaults");
  if (error) error->clear();
  return -1;
}
