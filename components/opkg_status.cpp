// The package database reader is not part of this build yet: whether a
// package is installed cannot be told.
#include "components/opkg_status.h"

#include "core/unavailable.h"

int opkg_is_installed(const char *) {
  feature_unavailable("opkg", "the package database");
  return -1;
}
