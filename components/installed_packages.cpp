// The package database reader is not part of this build yet: whether a
// package is installed cannot be told.
#include "components/installed_packages.h"

#include "core/unavailable.h"

namespace {
int unavailable() {
  feature_unavailable("opkg_manager", "the package database");
  return -1;
}
}  // namespace

int pkg_db_stat(opkg_backend_t, pkg_db_identity *) { return -1; }
int opkg_read_installed(opkg_backend_t, std::vector<opkg_installed_package> *) { return unavailable(); }
int opkg_is_installed(const char *) { return unavailable(); }
int opkg_snapshot_is_installed(const char *, opkg_backend_t) { return unavailable(); }
int opkg_get_installed_version(const char *, std::string *) { return unavailable(); }
void opkg_snapshot_invalidate() {}
