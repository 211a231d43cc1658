// The package manager's view of installed packages.
#pragma once

// 1 when the package is installed, 0 when it is not, -1 when that cannot be
// told.
int opkg_is_installed(const char *package);
