// The package manager's view of installed packages.
#pragma once

#include <cstddef>

constexpr size_t OPKG_VERSION_SIZE = 64;

// 1 when the package is installed, 0 when it is not, -1 when that cannot be
// told.
int opkg_is_installed(const char *package);
// The installed version into out (size bytes, NUL-terminated): 0 and the
// version; -2 not installed; -4 no or invalid name; -1 error.
int opkg_get_installed_version(const char *package, char *out, size_t size);
