// Stat-based binary identity (nanoseconds included, so a touch within the
// same second still counts as a change).
#include "engine/binary_identity.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

bool operator==(const BinaryIdentity &a, const BinaryIdentity &b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime_sec == b.mtime_sec &&
         a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec && a.ctime_nsec == b.ctime_nsec;
}

namespace {

struct scoped_reading {
  std::string path;
  bool executable = false;  // a reading of binary_identity_read
  int ok = 0;
  BinaryIdentity identity;
};
struct identity_scope {
  int depth = 0;
  std::vector<scoped_reading> readings;
};
thread_local identity_scope t_scope;

// The scope's reading of `path`, made by `read` the first time.
int scoped(const std::string &path, bool executable, BinaryIdentity *out,
           int (*read)(const std::string &, BinaryIdentity *)) {
  if (t_scope.depth == 0) return read(path, out);
  for (const scoped_reading &r : t_scope.readings)
    if (r.executable == executable && r.path == path) {
      if (out) *out = r.identity;
      return r.ok;
    }
  scoped_reading r;
  r.path = path;
  r.executable = executable;
  r.ok = read(path, &r.identity);
  t_scope.readings.push_back(r);
  if (out) *out = r.identity;
  return r.ok;
}

int stat_identity(const std::string &path, BinaryIdentity *out) {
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

int read_identity(const std::string &path, BinaryIdentity *out) {
  struct stat st {};
  if (!stat_identity(path, out) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      access(path.c_str(), X_OK) != 0) {
    if (out) *out = BinaryIdentity{};
    return 0;
  }
  return 1;
}

}  // namespace

int binary_identity_stat(const std::string &path, BinaryIdentity *out) {
  if (!out) return 0;
  return scoped(path, false, out, stat_identity);
}

int binary_identity_read(const std::string &path, BinaryIdentity *out) { return scoped(path, true, out, read_identity); }

std::string binary_identity_format(const BinaryIdentity &id) {
  char text[160];
  std::snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64,
                id.device, id.inode, id.size, id.mtime_sec, id.mtime_nsec, id.ctime_sec, id.ctime_nsec);
  return text;
}

size_t binary_identity_parse(const char *text, BinaryIdentity *out) {
  if (!text || !out) return 0;
  BinaryIdentity id;
  int taken = -1;
  if (std::sscanf(text, "%" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %n",
                  &id.device, &id.inode, &id.size, &id.mtime_sec, &id.mtime_nsec, &id.ctime_sec, &id.ctime_nsec,
                  &taken) != 7 ||
      taken <= 0)
    return 0;
  *out = id;
  return static_cast<size_t>(taken);
}

binary_identity_scope::binary_identity_scope() { ++t_scope.depth; }

binary_identity_scope::~binary_identity_scope() {
  if (--t_scope.depth == 0) t_scope.readings.clear();
}
