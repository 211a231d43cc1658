// The AmneziaWG package installer is not part of this build yet.
#include "components/awg_packages.h"

#include "components/installed_packages.h"
#include "core/unavailable.h"

int awg_is_package_installed(const char *package) { return package ? opkg_is_installed(package) : -1; }

int awg_install_or_upgrade_package(awg_install_result *result) {
  feature_unavailable("awg_installer", "the AmneziaWG package installer");
  if (result) *result = awg_install_result{};
  return -1;
}
