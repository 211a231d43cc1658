// The package database reader is not part of this build yet: no package
// counts as installed.
#include "components/opkg_status.h"

#include "core/unavailable.h"

int opkg_is_installed(const char *) {
  feature_unavailable("opkg", "the package database");
  return 0;
}
