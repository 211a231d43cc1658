// File utilities: bounded reads, plain and atomic writes, directory staging
// and replacement, tree copy and removal, PATH search, release readers.
#include "core/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/bash_executor.h"
#include "core/environment.h"
#include "core/logger.h"
#include "platform/fallible_alloc.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"

namespace {

constexpr const char *kModule = "file_utils";
constexpr int kCommandTimeoutSeconds = 30;

std::string join_path(const std::string &dir, const std::string &name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "." without a "/", "/" for a top-level path.
std::string parent_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool fits_path(const std::string &p) { return p.size() < FILE_PATH_MAX; }

int open_read(const char *path) { return open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW); }

// Writes all of data, retrying EINTR. errno is set on failure; a write that
// made no progress reports EIO (short_write set).
bool write_full(int fd, const char *data, size_t len, bool *short_write = nullptr) {
  if (short_write) *short_write = false;
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      if (short_write) *short_write = true;
      errno = EIO;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Checks a directory that already exists before anything is put into it.
int check_existing_dir(const char *path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat lst {};
  if (lstat(p.c_str(), &lst) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing directory %s: %s", path, strerror(errno));
    return -1;
  }
  struct stat st = lst;
  if (S_ISLNK(lst.st_mode)) {
    // A link is trusted only where nobody but its owner could have planted it.
    struct stat pst {};
    std::string parent = parent_of(p);
    if (stat(parent.c_str(), &pst) != 0 || (pst.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Refusing directory %s: symbolic link in a shared directory", path);
      return -1;
    }
    if (stat(p.c_str(), &st) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Refusing directory %s: symbolic link cannot be followed: %s", path,
                 strerror(errno));
      return -1;
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing directory %s: exists and is not a directory", path);
    return -1;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing directory %s: owned by uid %u, not by root", path,
               static_cast<unsigned>(st.st_uid));
    return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Refusing directory %s: writable by group or others (mode %04o)", path,
               static_cast<unsigned>(st.st_mode & 07777));
    return -1;
  }
  return 0;
}

// Names of the matching regular files of dir, sorted. missing is set (and
// true returned) when the directory does not exist.
bool list_matching(const std::string &dir, const char *suffix, file_name_filter filter,
                   std::vector<std::string> &names, bool *missing) {
  names.clear();
  if (missing) *missing = false;
  unique_dir d(opendir(dir.c_str()));
  if (!d) {
    if (errno == ENOENT && missing) {
      *missing = true;
      return true;
    }
    return false;
  }
  int dfd = dirfd(d.get());
  errno = 0;
  while (struct dirent *e = readdir(d.get())) {
    if (!file_name_matches(e->d_name, suffix, filter)) continue;
    struct stat st {};
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

bool path_is_set(const char *path) { return path != nullptr && path[0] != '\0'; }

bool file_exists(const char *path) { return path_is_set(path) && access(path, F_OK) == 0; }

int mkdir_one(const char *path, mode_t mode) {
  if (!path_is_set(path)) return -1;
  if (mkdir(path, mode) == 0) return 0;
  if (errno != EEXIST) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot create directory %s: %s", path, strerror(errno));
    return -1;
  }
  return check_existing_dir(path);
}

int mkdir_p(const char *path, mode_t mode) {
  if (!path_is_set(path)) return -1;
  size_t len = strlen(path);
  if (len >= FILE_PATH_MAX) return -1;
  std::string p(path, len);
  for (size_t i = 1; i < len; ++i) {
    if (p[i] != '/') continue;
    std::string prefix = p.substr(0, i);
    if (mkdir_one(prefix.c_str(), mode) != 0) return -1;
  }
  return mkdir_one(path, mode);
}

int mkdir_parent(const char *path) {
  if (!path_is_set(path)) return -1;
  std::string p(path);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return 0;
  std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  return mkdir_p(parent.c_str(), 0755);
}

int file_read_text(const char *path, std::string &out, size_t size) {
  out.clear();
  if (!path_is_set(path)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid path");
    return FILE_READ_INVALID;
  }
  unique_fd fd(open_read(path));
  if (!fd) {
    logger_log(errno == ENOENT ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERR, kModule, "Cannot open file: %s: %s", path,
               strerror(errno));
    return FILE_READ_FAILED;
  }
  if (size <= 1) return FILE_READ_OK;
  out.resize(size - 1);
  ssize_t n;
  do {
    n = read(fd.get(), out.data(), size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    out.clear();
    logger_log(LOG_LEVEL_ERR, kModule, "Read error from: %s: %s", path, strerror(errno));
    return FILE_READ_FAILED;
  }
  out.resize(static_cast<size_t>(n));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return FILE_READ_OK;
}

int file_read_first_line(const char *path, std::string &out, size_t size) {
  out.clear();
  if (!path_is_set(path)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid path");
    return FILE_READ_INVALID;
  }
  int raw = open_read(path);
  if (raw < 0) {
    logger_log(errno == ENOENT ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERR, kModule, "Cannot open file: %s: %s", path,
               strerror(errno));
    return FILE_READ_FAILED;
  }
  unique_file f(fdopen(raw, "r"));
  if (!f) {
    close(raw);
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot open file: %s: %s", path, strerror(errno));
    return FILE_READ_FAILED;
  }
  if (size < 2) return FILE_READ_FAILED;
  // fgets semantics: at most size - 1 characters, stopping after a newline.
  int c;
  while (out.size() < size - 1 && (c = fgetc(f.get())) != EOF) {
    out.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (out.empty()) {
    if (ferror(f.get())) logger_log(LOG_LEVEL_ERR, kModule, "Read error from file");
    return FILE_READ_FAILED;
  }
  if (out.back() == '\n') out.pop_back();
  return FILE_READ_OK;
}

std::optional<std::string> file_read_all(const char *path, bool *no_memory) {
  if (no_memory) *no_memory = false;
  if (!path_is_set(path)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid path");
    return std::nullopt;
  }
  unique_fd fd(open_read(path));
  if (!fd) {
    logger_log(errno == ENOENT ? LOG_LEVEL_DEBUG : LOG_LEVEL_ERR, kModule, "Cannot open file: %s: %s", path,
               strerror(errno));
    return std::nullopt;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot determine file size: %s", path);
    return std::nullopt;
  }
  bool regular = S_ISREG(st.st_mode);
  if (regular && static_cast<uint64_t>(st.st_size) > FILE_READ_ALL_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule, "File too large: %s (%ld bytes)", path, static_cast<long>(st.st_size));
    return std::nullopt;
  }
  std::string data;
  // Files of /proc report size 0: those are read until their end. The file
  // sets the size, so the memory is asked for, never assumed.
  if (!alloc_try_reserve(&data, regular ? static_cast<size_t>(st.st_size) : ALLOC_GROW_START)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for file content");
    if (no_memory) *no_memory = true;
    return std::nullopt;
  }
  char chunk[65536];
  while (true) {
    ssize_t n = read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_log(LOG_LEVEL_ERR, kModule, "Read error from: %s: %s", path, strerror(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > FILE_READ_ALL_MAX) {
      logger_log(LOG_LEVEL_ERR, kModule, "File too large: %s (%ld bytes)", path,
                 static_cast<long>(data.size() + static_cast<size_t>(n)));
      return std::nullopt;
    }
    if (!alloc_try_append(&data, chunk, static_cast<size_t>(n))) {
      logger_log(LOG_LEVEL_ERR, kModule, "Cannot allocate memory for file content");
      if (no_memory) *no_memory = true;
      return std::nullopt;
    }
  }
  if (regular && data.size() < static_cast<size_t>(st.st_size)) {
    // Cut short while we read it (truncated or replaced in place).
    logger_log(LOG_LEVEL_ERR, kModule, "Incomplete read from %s: got %zu of %ld bytes%s", path, data.size(),
               static_cast<long>(st.st_size), "");
    return std::nullopt;
  }
  return data;
}

int file_write_text(const char *path, std::string_view text) {
  if (!path_is_set(path)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments");
    return -1;
  }
  unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot open file for writing: %s: %s", path, strerror(errno));
    return -1;
  }
  if (!write_full(fd.get(), text.data(), text.size()) || close(fd.release()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Write error to: %s", path);
    return -1;
  }
  return 0;
}

int file_write_all(const char *path, std::string_view text) {
  if (!path_is_set(path)) return -1;
  unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return -1;
  if (!write_full(fd.get(), text.data(), text.size()) || close(fd.release()) != 0) {
    unlink(path);
    return -1;
  }
  return 0;
}

int file_copy_stream(FILE *src, const char *dst) {
  if (src == nullptr || !path_is_set(dst)) return -1;
  mode_t mode = 0600;
  struct stat st {};
  if (fstat(fileno(src), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0) mode = st.st_mode & 0777;
  unique_fd fd(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot open file for writing: %s: %s", dst, strerror(errno));
    return -1;
  }
  bool ok = fchmod(fd.get(), mode) == 0;
  char block[4096];
  while (ok) {
    size_t n = fread(block, 1, sizeof block, src);
    if (n > 0 && !write_full(fd.get(), block, n)) ok = false;
    if (n < sizeof block) {
      if (ferror(src)) ok = false;
      break;
    }
  }
  if (ok && close(fd.release()) != 0) ok = false;
  if (!ok) {
    fd.reset();
    unlink(dst);
    return -1;
  }
  return 0;
}

int file_copy(const char *src, const char *dst) {
  if (!path_is_set(src) || !path_is_set(dst) || strcmp(src, dst) == 0) return -1;
  int raw = open_read(src);
  if (raw < 0) return -1;
  unique_file f(fdopen(raw, "rb"));
  if (!f) {
    close(raw);
    return -1;
  }
  return file_copy_stream(f.get(), dst);
}

file_atomic_writer::file_atomic_writer(std::string target) : target_(std::move(target)) {}

file_atomic_writer::~file_atomic_writer() {
  fd_.reset();
  if (!path_.empty()) unlink(path_.c_str());
}

bool file_atomic_writer::create(mode_t mode) {
  std::string tmpl = target_ + ".XXXXXX";
  if (!fits_path(tmpl)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Temporary path too long for %s", target_.c_str());
    return false;
  }
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot create temporary file for %s: %s", target_.c_str(), strerror(errno));
    return false;
  }
  fd_.reset(fd);
  path_ = tmpl;
  mode_t bits = mode != 0 ? (mode & 0777) : 0600;
  if (fchmod(fd_.get(), bits) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot set permissions on %s: %s", path_.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool file_atomic_writer::write_through(const char *data, size_t len) {
  bool short_write = false;
  if (write_full(fd_.get(), data, len, &short_write)) return true;
  if (short_write)
    logger_log(LOG_LEVEL_ERR, kModule, "Short write to %s", path_.c_str());
  else
    logger_log(LOG_LEVEL_ERR, kModule, "Write error to %s: %s", path_.c_str(), strerror(errno));
  failed_ = true;
  return false;
}

bool file_atomic_writer::flush() {
  if (failed_ || !fd_) return false;
  if (buffer_.empty()) return true;
  bool ok = write_through(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
}

bool file_atomic_writer::append(std::string_view data) {
  if (failed_ || !fd_) return false;
  if (buffer_.size() + data.size() <= FILE_ATOMIC_WRITER_BUFFER) {
    buffer_.append(data);
    return true;
  }
  // A piece larger than the room left goes out after what is buffered,
  // straight from the caller's memory.
  return flush() && write_through(data.data(), data.size());
}

bool file_atomic_writer::commit() {
  if (!flush()) return false;
  if (fsync(fd_.get()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to fsync %s: %s", path_.c_str(), strerror(errno));
    return false;
  }
  if (close(fd_.release()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to close %s: %s", path_.c_str(), strerror(errno));
    return false;
  }
  if (rename(path_.c_str(), target_.c_str()) != 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Failed to replace %s with %s: %s", target_.c_str(), path_.c_str(),
               strerror(errno));
    return false;
  }
  path_.clear();
  return true;
}

int file_write_atomic(const char *path, const void *data, size_t len, mode_t mode) {
  if (!path_is_set(path) || (data == nullptr && len != 0)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments for atomic buffer write");
    return -1;
  }
  file_atomic_writer tmp(path);
  if (!tmp.create(mode)) return -1;
  if (!tmp.append(std::string_view(static_cast<const char *>(data), len))) return -1;
  return tmp.commit() ? 0 : -1;
}

int file_write_atomic(const char *path, std::string_view data, mode_t mode) {
  return file_write_atomic(path, data.data(), data.size(), mode);
}

int file_copy_atomic_ex(const char *src, const char *dst, mode_t mode, bool keep_times) {
  if (!path_is_set(src) || !path_is_set(dst)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid arguments for atomic file copy");
    return -1;
  }
  unique_fd in(open_read(src));
  if (!in) {
    logger_log(LOG_LEVEL_ERR, kModule, "Cannot open source file %s: %s", src, strerror(errno));
    return -1;
  }
  struct stat st {};
  bool have_stat = fstat(in.get(), &st) == 0;
  mode_t bits = mode;
  if (bits == 0) bits = have_stat ? (st.st_mode & 0777) : 0;
  if (bits == 0) bits = 0600;
  file_atomic_writer tmp(dst);
  if (!tmp.create(bits)) return -1;
  char block[8192];
  while (true) {
    ssize_t n = read(in.get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      logger_log(LOG_LEVEL_ERR, kModule, "Read error from %s: %s", src, strerror(errno));
      return -1;
    }
    if (n == 0) break;
    if (!write_full(tmp.fd(), block, static_cast<size_t>(n))) {
      logger_log(LOG_LEVEL_ERR, kModule, "Write error to %s: %s", tmp.path(), strerror(errno));
      return -1;
    }
  }
  if (keep_times && have_stat) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(tmp.fd(), times) != 0) {
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to preserve timestamps on %s: %s", tmp.path(), strerror(errno));
      return -1;
    }
  }
  return tmp.commit() ? 0 : -1;
}

int file_copy_atomic(const char *src, const char *dst, mode_t mode) {
  return file_copy_atomic_ex(src, dst, mode, false);
}

bool text_ends_with(const char *text, const char *suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  size_t tl = strlen(text), sl = strlen(suffix);
  return sl <= tl && memcmp(text + tl - sl, suffix, sl) == 0;
}

bool file_name_matches(const char *name, const char *suffix, file_name_filter filter) {
  if (name == nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (suffix != nullptr && !text_ends_with(name, suffix)) return false;
  if (filter && !filter(name)) return false;
  return true;
}

int dir_remove_files(const char *dir, const char *suffix, file_name_filter filter, int *removed) {
  if (removed) *removed = 0;
  if (!path_is_set(dir)) return -1;
  std::vector<std::string> names;
  bool missing = false;
  if (!list_matching(dir, suffix, filter, names, &missing)) return -1;
  int rc = 0;
  for (const std::string &name : names) {
    std::string p = join_path(dir, name);
    if (!fits_path(p)) {
      rc = -1;
      continue;
    }
    if (unlink(p.c_str()) == 0 || errno == ENOENT) {
      if (removed) *removed = 1;
    } else {
      rc = -1;
    }
  }
  return rc;
}

int dir_copy_files_ex(const char *src, const char *dst, const char *suffix, file_name_filter filter,
                      bool missing_source_ok, int *count) {
  if (count) *count = 0;
  if (!path_is_set(src)) return -1;
  std::vector<std::string> names;
  bool missing = false;
  if (!list_matching(src, suffix, filter, names, &missing)) return -1;
  if (missing) return missing_source_ok ? 0 : -1;
  int copied = 0;
  for (const std::string &name : names) {
    if (path_is_set(dst)) {
      std::string from = join_path(src, name), to = join_path(dst, name);
      if (!fits_path(from) || !fits_path(to)) return -1;
      if (copied == 0 && mkdir_p(dst, 0755) != 0) return -1;
      if (file_copy(from.c_str(), to.c_str()) != 0) return -1;
    }
    ++copied;
    if (count) *count = copied;
  }
  return 0;
}

int dir_copy_files(const char *src, const char *dst, const char *suffix, file_name_filter filter,
                   int *any) {
  if (any) *any = 0;
  if (!path_is_set(src) || !path_is_set(dst) || strcmp(src, dst) == 0) return -1;
  int count = 0;
  int rc = dir_copy_files_ex(src, dst, suffix, filter, true, &count);
  if (any) *any = count > 0 ? 1 : 0;
  return rc;
}

namespace {

// The transaction of one dir_replace_files: what was set aside and moved,
// so that a failure can put the destination back.
struct replace_txn {
  std::string dst;
  std::string backup;                // directory of the set-aside originals
  std::vector<std::string> aside;    // renamed into backup (dst lost them)
  std::vector<std::string> linked;   // hard-linked into backup (dst kept them)
  std::vector<std::string> moved;    // new files renamed into dst

  bool has(const std::vector<std::string> &v, const std::string &n) const {
    return std::find(v.begin(), v.end(), n) != v.end();
  }

  // Puts dst back as it was; false when some file could not be restored.
  bool undo() {
    bool ok = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      std::string live = join_path(dst, *it);
      if (has(aside, *it) || has(linked, *it)) {
        if (rename(join_path(backup, *it).c_str(), live.c_str()) != 0) ok = false;
      } else if (unlink(live.c_str()) != 0 && errno != ENOENT) {
        ok = false;
      }
    }
    for (const std::string &n : aside) {
      if (has(moved, n)) continue;
      if (rename(join_path(backup, n).c_str(), join_path(dst, n).c_str()) != 0) ok = false;
    }
    return ok;
  }

  // Originals are set aside first: those without a successor leave dst now,
  // those with one stay until the rename replaces them in one step. False
  // with the name that could not be set aside.
  bool set_aside(const std::vector<std::string> &old, const std::vector<std::string> &fresh, std::string *failed) {
    for (const std::string &name : old) {
      *failed = name;
      std::string live = join_path(dst, name), kept = join_path(backup, name);
      if (!fits_path(live) || !fits_path(kept)) return false;
      bool replaced = has(fresh, name);
      if (replaced && link(live.c_str(), kept.c_str()) == 0) {
        linked.push_back(name);
        continue;
      }
      if (rename(live.c_str(), kept.c_str()) == 0) {
        aside.push_back(name);
      } else if (errno != ENOENT) {
        return false;
      }
    }
    return true;
  }

  // The staged files renamed into dst; false with the one that could not be.
  bool move_in(const std::string &staging, const std::vector<std::string> &fresh, std::string *failed) {
    for (const std::string &name : fresh) {
      *failed = name;
      std::string from = join_path(staging, name), to = join_path(dst, name);
      if (!fits_path(to)) return false;
      if (rename(from.c_str(), to.c_str()) != 0) return false;
      moved.push_back(name);
    }
    return true;
  }

  // A step failed on `name`: dst is put back as it was, or, when that fails,
  // reported changed with the originals left in the backup. Always -1.
  int fail(const char *what, const std::string &name, int *changed, std::vector<std::string> *moved_out) {
    int err = errno;
    bool restored = undo();
    if (restored) {
      fs_remove_tree(backup.c_str());
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to %s %s in %s: %s; previous files restored", what, name.c_str(),
                 dst.c_str(), strerror(err));
    } else {
      if (changed) *changed = 1;
      if (moved_out) *moved_out = moved;
      logger_log(LOG_LEVEL_ERR, kModule,
                 "Failed to %s %s in %s: %s; could not restore every previous file, originals kept in %s", what,
                 name.c_str(), dst.c_str(), strerror(err), backup.c_str());
    }
    return -1;
  }
};

// A fresh directory "<base><stem>XXXXXX" beside the destination; false
// (logged) when it cannot be made.
bool make_replace_dir(const std::string &base, const char *stem, const std::string &parent, const char *role,
                      std::string *path) {
  *path = base + stem;
  if (fits_path(*path) && mkdtemp(path->data()) != nullptr) return true;
  logger_log(LOG_LEVEL_ERR, kModule, "Cannot create replace %s directory in %s: %s", role, parent.c_str(),
             strerror(errno));
  return false;
}

// Removes the staging directory whatever the replace's outcome.
struct staging_cleanup {
  std::string path;
  ~staging_cleanup() {
    if (fs_remove_tree(path.c_str()) != 0)
      logger_log(LOG_LEVEL_ERR, kModule, "Failed to remove replace staging directory %s", path.c_str());
  }
};

}  // namespace

int dir_replace_files(const char *src, const char *dst, const char *suffix, file_name_filter filter,
                      bool allow_empty, int *changed, std::vector<std::string> *moved) {
  if (changed) *changed = 0;
  if (moved) moved->clear();
  if (!path_is_set(src) || !path_is_set(dst) || strcmp(src, dst) == 0) return -1;
  std::string parent = parent_of(dst);
  if (mkdir_p(parent.c_str(), 0755) != 0) return -1;
  std::string base = parent == "/" ? parent : parent + "/";
  std::string staging;
  if (!make_replace_dir(base, ".kx-replace.XXXXXX", parent, "staging", &staging)) return -1;
  staging_cleanup cleanup{staging};

  int staged = 0;
  if (dir_copy_files_ex(src, staging.c_str(), suffix, filter, false, &staged) != 0) return -1;
  if (staged == 0 && !allow_empty) return -1;
  if (staged > 0 && mkdir_p(dst, 0755) != 0) return -1;

  std::vector<std::string> fresh, old;
  bool dst_missing = false;
  if (!list_matching(staging, suffix, filter, fresh, nullptr)) return -1;
  if (!list_matching(dst, suffix, filter, old, &dst_missing)) return -1;
  if (static_cast<int>(fresh.size()) != staged) return -1;

  replace_txn txn;
  txn.dst = dst;
  if (!old.empty() && !make_replace_dir(base, ".kx-backup.XXXXXX", parent, "backup", &txn.backup)) return -1;
  std::string failed;
  if (!txn.set_aside(old, fresh, &failed)) return txn.fail("set aside", failed, changed, moved);
  if (!txn.move_in(staging, fresh, &failed)) return txn.fail("move", failed, changed, moved);
  if (!txn.backup.empty()) fs_remove_tree(txn.backup.c_str());
  if (changed) *changed = (!txn.aside.empty() || !txn.linked.empty() || !txn.moved.empty()) ? 1 : 0;
  if (moved) *moved = txn.moved;
  return 0;
}

int dir_replace_or_remove_files(const char *src, const char *dst, const char *suffix,
                                file_name_filter filter, bool replace) {
  if (replace) return dir_replace_files(src, dst, suffix, filter, false, nullptr);
  return dir_remove_files(dst, suffix, filter, nullptr);
}

int fs_copy_tree(const char *src, const char *dst, bool merge, int *count) {
  if (count) *count = 0;
  if (!path_is_set(src) || !path_is_set(dst) || strcmp(src, dst) == 0) return -1;
  struct stat st {};
  if (lstat(src, &st) != 0) return -1;
  if (!merge && fs_remove_tree(dst) != 0) return -1;
  int local = 0;
  int rc = fs_copy_tree_rec(src, dst, merge, &local);
  if (count) *count = local;
  return rc;
}

int fs_copy_tree_rec(const char *src, const char *dst, bool merge, int *count) {
  struct stat st {};
  if (!path_is_set(src) || !path_is_set(dst) || lstat(src, &st) != 0) return -1;
  bool exists = false;
  if (merge) {
    struct stat dt {};
    if (lstat(dst, &dt) == 0) {
      exists = true;
      bool same_kind = (S_ISREG(st.st_mode) && S_ISREG(dt.st_mode)) ||
                       (S_ISLNK(st.st_mode) && S_ISLNK(dt.st_mode)) ||
                       (S_ISDIR(st.st_mode) && S_ISDIR(dt.st_mode));
      if (!same_kind) {
        logger_log(LOG_LEVEL_ERR, kModule, "Cannot merge %s into %s: destination type differs", src, dst);
        return -1;
      }
      if (!S_ISDIR(st.st_mode)) return 0;  // an existing file or link is kept
    } else if (errno != ENOENT) {
      return -1;
    }
  }
  auto bump = [&] {
    if (count) ++*count;
  };
  if (S_ISDIR(st.st_mode)) {
    mode_t bits = st.st_mode & 0777;
    if (bits == 0) bits = 0755;
    if (!exists) {
      if (mkdir_p(dst, bits) != 0) return -1;
      bump();
    }
    std::vector<std::string> names;
    {
      unique_dir d(opendir(src));
      if (!d) return -1;
      while (struct dirent *e = readdir(d.get())) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
      }
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      std::string from = join_path(src, name), to = join_path(dst, name);
      if (!fits_path(from) || !fits_path(to)) return -1;
      if (fs_copy_tree_rec(from.c_str(), to.c_str(), merge, count) != 0) return -1;
    }
    if (!exists && chmod(dst, bits) != 0) return -1;
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    if (file_copy_atomic_ex(src, dst, st.st_mode & 0777, true) != 0) return -1;
    bump();
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[FILE_PATH_MAX];
    ssize_t n = readlink(src, target, sizeof target - 1);
    if (n < 0) return -1;
    target[n] = '\0';
    if (symlink(target, dst) != 0) return -1;
    bump();
    return 0;
  }
  logger_log(LOG_LEVEL_WARN, kModule, "Skipping unsupported filesystem entry during copy: %s", src);
  return 0;
}

namespace {

// Removes everything inside the open directory dirfd (named path) without
// following any link: every step is relative to an already opened directory.
int remove_dir_contents(int dirfd, const std::string &path) {
  std::vector<std::string> names;
  {
    int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return -1;
    unique_dir d(fdopendir(dup_fd));
    if (!d) {
      close(dup_fd);
      return -1;
    }
    while (struct dirent *e = readdir(d.get())) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
  }
  int rc = 0;
  for (const std::string &name : names) {
    std::string child = join_path(path, name);
    if (child.size() > FILE_PATH_MAX) {
      rc = -1;
      continue;
    }
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) rc = -1;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      unique_fd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        rc = -1;
        continue;
      }
      if (remove_dir_contents(sub.get(), child) != 0) rc = -1;
      sub.reset();
      if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) rc = -1;
    } else if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      rc = -1;
    }
  }
  return rc;
}

}  // namespace

namespace {

unsigned long long vfs_free_bytes(const struct statvfs &vfs) {
  return static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace

bool fs_free_bytes(const char *path, unsigned long long *out) {
  struct statvfs vfs {};
  if (!path_is_set(path) || statvfs(path, &vfs) != 0) return false;
  *out = vfs_free_bytes(vfs);
  return true;
}

bool fd_free_bytes(int fd, unsigned long long *out) {
  struct statvfs vfs {};
  if (fstatvfs(fd, &vfs) != 0) return false;
  *out = vfs_free_bytes(vfs);
  return true;
}

int fs_remove_tree(const char *path) {
  if (!path_is_set(path)) return -1;
  struct stat st {};
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISLNK(st.st_mode)) return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
  char real[PATH_MAX];
  if (realpath(path, real) == nullptr) return -1;
  if (strspn(real, "/.") == strlen(real)) return -1;  // the root
  if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
  unique_fd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  int rc = remove_dir_contents(fd.get(), path);
  fd.reset();
  if (rmdir(path) != 0) return -1;
  return rc;
}

int file_run_command(const char *command, std::string &out, size_t size) {
  out.clear();
  if (!path_is_set(command)) {
    logger_log(LOG_LEVEL_ERR, kModule, "Invalid command");
    return FILE_READ_INVALID;
  }
  if (strlen(command) > FILE_COMMAND_MAX) {
    logger_log(LOG_LEVEL_ERR, kModule, "Command too long");
    return FILE_READ_INVALID;
  }
  std::string captured;
  int status = bash_executor_run_timeout(std::string(command), kCommandTimeoutSeconds, &captured,
                                         size > 0 ? size - 1 : 0);
  if (status < 0) {
    logger_log(LOG_LEVEL_ERR, kModule, "Command execution failed or timed out: %s", command);
    return FILE_READ_FAILED;
  }
  if (!captured.empty() && captured.back() == '\n') captured.pop_back();
  out = std::move(captured);
  return FILE_READ_OK;
}

int find_executable_in_path(const char *name, std::string &out, size_t size) {
  out.clear();
  if (!path_is_set(name) || strchr(name, '/') != nullptr) return 0;
  const char *env = getenv("PATH");
  if (env == nullptr) return 0;
  std::string_view rest(env);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      if (candidate.size() < size && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        out = candidate;
        return 1;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return 0;
}

int fd_set_nonblocking(int fd) {
  if (fd < 0) return fd;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return flags;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void scratch_dir_remove_files(scratch_dir &dir) {
  if (dir.path.empty()) return;
  dir_remove_files(dir.path.c_str(), nullptr, nullptr, nullptr);
  rmdir(dir.path.c_str());
  dir.keep.clear();
}

void scratch_dir_release(scratch_dir &dir) {
  if (!dir.path.empty()) {
    scratch_dir_remove_files(dir);
    dir.path.clear();
  }
  dir.keep.clear();
}

int openwrt_release_read(const char *file, const char *key, std::string &out) {
  out.clear();
  if (!path_is_set(file) || !path_is_set(key)) return -1;
  std::string prefix = std::string(key) + "=";
  if (prefix.size() > OPENWRT_RELEASE_VALUE_MAX - 1) return -1;
  int raw = open_read(file);
  if (raw < 0) return -1;
  unique_file f(fdopen(raw, "r"));
  if (!f) {
    close(raw);
    return -1;
  }
  char line[256];
  while (fgets(line, sizeof line, f.get()) != nullptr) {
    if (strncmp(line, prefix.c_str(), prefix.size()) != 0) continue;
    const char *p = line + prefix.size();
    while (*p == '\'' || *p == '"') ++p;
    while (*p && *p != '\'' && *p != '"' && *p != '\r' && *p != '\n' &&
           out.size() < OPENWRT_RELEASE_VALUE_MAX - 1) {
      out.push_back(*p++);
    }
    return out.empty() ? -1 : 0;
  }
  return -1;
}

int openwrt_release_get(const char *key, std::string &out) {
  return openwrt_release_read(env_path("/etc/openwrt_release").c_str(), key, out);
}

void openwrt_version_read(const char *version_file, const char *release_file, std::string &out) {
  std::string line;
  if (file_exists(version_file) && file_read_first_line(version_file, line, OPENWRT_RELEASE_VALUE_MAX) == 0) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) {
      out = line;
      return;
    }
  }
  std::string text;
  if (!file_exists(release_file) || file_read_text(release_file, text, 256) != 0) return;
  size_t at = text.find("DISTRIB_RELEASE=");
  if (at == std::string::npos) return;
  std::string_view rest = std::string_view(text).substr(at + strlen("DISTRIB_RELEASE="));
  std::string value;
  if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
    char quote = rest[0];
    size_t end = rest.find(quote, 1);
    value = std::string(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  } else {
    value = std::string(rest.substr(0, rest.find_first_of("\r\n")));
  }
  if (value.size() > OPENWRT_RELEASE_VALUE_MAX - 1) value.resize(OPENWRT_RELEASE_VALUE_MAX - 1);
  if (!value.empty()) out = value;
}

void openwrt_version_get(std::string &out) {
  openwrt_version_read("/etc/openwrt_version", "/etc/openwrt_release", out);
}
