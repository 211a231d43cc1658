// Stat-based binary identity (nanoseconds included, so a touch within the
// same second still counts as a change).
#include "engine/binary_identity.h"

#include <sys/stat.h>
#include <unistd.h>

bool operator==(const BinaryIdentity &a, const BinaryIdentity &b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

int binary_identity_stat(const std::string &path, BinaryIdentity *out) {
  if (!out) return 0;
  *out = BinaryIdentity{};
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  out->device = st.st_dev;
  out->inode = st.st_ino;
  out->size = st.st_size;
  out->mtime_sec = st.st_mtim.tv_sec;
  out->mtime_nsec = st.st_mtim.tv_nsec;
  out->ctime_sec = st.st_ctim.tv_sec;
  out->ctime_nsec = st.st_ctim.tv_nsec;
  return 1;
}

int binary_identity_read(const std::string &path, BinaryIdentity *out) {
  struct stat st {};
  if (!binary_identity_stat(path, out) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(path.c_str(), X_OK) != 0) {
    if (out) *out = BinaryIdentity{};
    return 0;
  }
  return 1;
}
