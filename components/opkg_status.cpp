// The package database reader is not part of this build yet: whether a
// package is installed, and in which version, cannot be told.
#include "components/opkg_status.h"

#include "core/unavailable.h"

int opkg_is_installed(const char *) {
  feature_unavailable("opkg", "the package database");
  return -1;
}

int opkg_get_installed_version(const char *, char *out, size_t size) {
  if (out && size) out[0] = '\0';
  feature_unavailable("opkg", "the package database");
  return -1;
}
