// The installed-package snapshot: one process-wide, sorted copy of the
// package database that answers "is it installed, in which version" without
// running the package manager, re-read only when the database file changes
// or after an invalidation, never while the package-manager lock is held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "components/package_backend.h"

// The identity of the installed-package database file; equal only when all
// seven values are.
struct pkg_db_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const pkg_db_identity &) const = default;
};
// 0 and the identity of the backend's database file, or -1.
int pkg_db_stat(opkg_backend_t backend, pkg_db_identity *identity);

struct opkg_installed_package {
  std::string name;
  std::string version;  // may be empty
};
// The most of the opkg database read: a few hundred bytes per installed
// package, so some thousands of packages. A larger file is refused (ERR)
// rather than read in part, as the apk list is past its capture.
constexpr size_t OPKG_STATUS_FILE_MAX = size_t(2) << 20;
// Reads the installed-package database of `backend`: 0, or -1.
int opkg_read_installed(opkg_backend_t backend, std::vector<opkg_installed_package> *packages);

// 1 installed, 0 not installed, -1 unknown (invalid name, unknown backend, no
// readable snapshot).
int opkg_is_installed(const char *package);
// The same for a given backend.
int opkg_snapshot_is_installed(const char *package, opkg_backend_t backend);
// 0 and the installed version; -2 not installed; -4 no or invalid name; -1
// error.
int opkg_get_installed_version(const char *package, std::string *version);
// Marks the snapshot stale: the next question reads the database again.
void opkg_snapshot_invalidate();
// For tests that run many cases in one process: drops the snapshot and its
// back-off, as a new process starts with none. The program never calls it.
void opkg_snapshot_forget();
