// Careful file handling shared by every subsystem: bounded whole-file reads,
// plain and atomic writes, atomic copies, directory creation with ownership
// checks, filtered copy/removal/replacement of a directory's files, recursive
// copy and removal of trees, a PATH search and the platform release readers.
//
// Files are opened with O_NOFOLLOW (a symbolic link in place of a file is
// refused) and temporaries with O_EXCL. A directory that already exists is
// used only when it is a directory owned by root (or by this process's user)
// and is not writable by group or others, unless it carries the sticky bit
// like /tmp; anything else is refused with an ERR line.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/function_ref.h"
#include "platform/unique_fd.h"
#include "platform/unique_file.h"

constexpr size_t FILE_PATH_MAX = 4096;            // path buffers, incl. the terminator
constexpr size_t FILE_READ_ALL_MAX = 16777216;    // whole-file reads (16 MiB)
constexpr size_t FILE_COMMAND_MAX = 4096;         // file_run_command
constexpr size_t OPENWRT_RELEASE_VALUE_MAX = 64;  // incl. the terminator

// Results of the text readers and file_run_command.
constexpr int FILE_READ_OK = 0;
constexpr int FILE_READ_INVALID = 1;  // missing or empty path or command
constexpr int FILE_READ_FAILED = 4;   // cannot open, read or run


bool path_is_set(const char *path);
bool file_exists(const char *path);

// mkdir; an existing directory that passes the ownership checks is success.
int mkdir_one(const char *path, mode_t mode);
// Every missing directory of the path (at most 4095 characters), component by
// component; existing components are checked as in mkdir_one. 0 / -1.
int mkdir_p(const char *path, mode_t mode);
// mkdir_p of the parent with 0755; 0 when the path has no "/".
int mkdir_parent(const char *path);

// Up to size - 1 bytes in one read, one trailing newline dropped. 0 / 1 / 4.
int file_read_text(const char *path, std::string &out, size_t size);
// The first line (at most size - 1 characters) without its newline; an empty
// file is a read failure. 0 / 1 / 4.
int file_read_first_line(const char *path, std::string &out, size_t size);
// The whole file (binary-safe); none on any failure or above 16 MiB.
// `no_memory` (optional) tells a file the memory could not hold (logged)
// from one that is missing, unreadable or too large.
std::optional<std::string> file_read_all(const char *path, bool *no_memory = nullptr);

// Truncate and write in place (not atomic); a new file gets 0644. 0 / -1.
int file_write_text(const char *path, std::string_view text);
// The same, deleting the path on any failure; logs nothing. 0 / -1.
int file_write_all(const char *path, std::string_view text);
// Copy an open stream into dst (created or truncated) in 4 KiB blocks; dst
// gets the stream's permission bits when it is a regular file, else 0600. A
// partial destination is deleted on error. 0 / -1.
int file_copy_stream(FILE *src, const char *dst);
// file_copy_stream of src; -1 for a missing source or equal paths.
int file_copy(const char *src, const char *dst);

// How much a file_atomic_writer holds before it writes: the memory of
// writing a file of any size.
constexpr size_t FILE_ATOMIC_WRITER_BUFFER = 65536;

// A file replaced in one rename once it is complete: "<target>.XXXXXX" is
// created beside the target (fchmod to mode & 0777, 0600 for 0), written in
// pieces, and commit() flushes, fsyncs and renames it over the target.
// Without a commit (a failure, or nothing worth publishing) the temporary
// file is removed and the target stays as it was. Pieces go through a buffer
// of at most FILE_ATOMIC_WRITER_BUFFER, so a document written entry by entry
// never exists whole in memory. Every failure is logged once.
class file_atomic_writer {
 public:
  explicit file_atomic_writer(std::string target);
  ~file_atomic_writer();
  file_atomic_writer(const file_atomic_writer &) = delete;
  file_atomic_writer &operator=(const file_atomic_writer &) = delete;

  bool create(mode_t mode);
  // False once any write has failed; later pieces are dropped.
  bool append(std::string_view data);
  bool commit();
  // The temporary file, for callers that write to it directly.
  int fd() const { return fd_.get(); }
  const char *path() const { return path_.c_str(); }

 private:
  bool flush();
  bool write_through(const char *data, size_t len);

  std::string target_;
  std::string path_;
  unique_fd fd_;
  std::string buffer_;
  bool failed_ = false;
};

// Atomic replace: "<path>.XXXXXX" beside the target, fchmod to mode & 0777
// (0600 for 0), write, fsync, rename. The target is untouched on failure.
int file_write_atomic(const char *path, const void *data, size_t len, mode_t mode);
int file_write_atomic(const char *path, std::string_view data, mode_t mode);
// Atomic copy; mode 0 takes the source's bits (0600 when they are 0).
int file_copy_atomic_ex(const char *src, const char *dst, mode_t mode, bool keep_times);
int file_copy_atomic(const char *src, const char *dst, mode_t mode);

bool text_ends_with(const char *text, const char *suffix);

// Directory entry filter: the name ends with suffix (when given) and the
// filter accepts it (when given); "." and ".." never match.
using file_name_filter = function_ref<bool(const char *name)>;
bool file_name_matches(const char *name, const char *suffix, file_name_filter filter);

// Delete every matching regular file (alphabetical order); a missing
// directory is success; *removed = 1 when anything was deleted. 0 / -1.
int dir_remove_files(const char *dir, const char *suffix, file_name_filter filter, int *removed);
// Copy every matching regular file of src into dst (created 0755 just before
// the first copy); without dst only count. 0 / -1.
int dir_copy_files_ex(const char *src, const char *dst, const char *suffix, file_name_filter filter,
                      bool missing_source_ok, int *count);
int dir_copy_files(const char *src, const char *dst, const char *suffix, file_name_filter filter,
                   int *any);
// Replace the matching files of dst by those of src. Each file is replaced
// whole (rename on one file system); the old files are kept aside until the
// new set is in place, and a failure puts them back, so dst ends either fully
// replaced or as it was. *changed = 1 when dst differs from before; `moved`
// lists the names moved into dst (also on a failure that could not be undone).
// src is never changed, so a failed call can simply be repeated. 0 / -1.
int dir_replace_files(const char *src, const char *dst, const char *suffix, file_name_filter filter,
                      bool allow_empty, int *changed, std::vector<std::string> *moved = nullptr);
int dir_replace_or_remove_files(const char *src, const char *dst, const char *suffix,
                                file_name_filter filter, bool replace);

// Recursive copy; merge keeps existing destination files, otherwise the
// destination is removed first. *count = entries created.
int fs_copy_tree(const char *src, const char *dst, bool merge, int *count);
int fs_copy_tree_rec(const char *src, const char *dst, bool merge, int *count);
// Recursive removal without following links; the root is refused. 0 / -1.
int fs_remove_tree(const char *path);
// Bytes an unprivileged writer may still use on the file system holding the
// path (or the open descriptor). False when it cannot be told.
bool fs_free_bytes(const char *path, unsigned long long *out);
bool fd_free_bytes(int fd, unsigned long long *out);

// Run the command (30 s time-out, output captured up to size - 1 bytes, one
// trailing newline removed). 0 whenever it ran, whatever its exit status;
// 4 when it could not run or timed out; 1 for a missing, empty or over-long one.
int file_run_command(const char *command, std::string &out, size_t size);

// The first "<dir>/<name>" of PATH that fits size - 1 characters and is an
// executable regular file. 1 found, 0 not (out emptied).
int find_executable_in_path(const char *name, std::string &out, size_t size);

// Add O_NONBLOCK; the fcntl result, or fd itself when it is negative.
int fd_set_nonblocking(int fd);

// A scratch directory (empty path when none exists) and the names it keeps.
struct scratch_dir {
  std::string path;
  std::vector<std::string> keep;
};
// Unlink the regular files directly in the directory and remove it.
void scratch_dir_remove_files(scratch_dir &dir);
// scratch_dir_remove_files when a path is set, empty the path, drop the list.
void scratch_dir_release(scratch_dir &dir);

// The value of KEY=... in /etc/openwrt_release below the environment root
// (quotes stripped, at most 63 characters). 0 found and non-empty, -1
// otherwise.
int openwrt_release_get(const char *key, std::string &out);
// The same from a given file (the reader behind openwrt_release_get).
int openwrt_release_read(const char *file, const char *key, std::string &out);
// The platform release: /etc/openwrt_version, else DISTRIB_RELEASE of
// /etc/openwrt_release; out untouched when nothing is found.
void openwrt_version_get(std::string &out);
void openwrt_version_read(const char *version_file, const char *release_file, std::string &out);
