// Lines of a file read a block at a time (see file_lines.h).
#include "core/file_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/block_input.h"
#include "platform/fallible_alloc.h"

file_lines_status file_for_each_line(const char *path, function_ref<bool(std::string_view line)> line) {
  block_input in(path);
  if (in.failed()) return file_lines_status::unreadable;
  std::string carried;  // the start of a line that spans blocks
  while (in.refill()) {
    const char *p = in.pos();
    const char *end = in.end();
    while (p < end) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!nl) break;
      std::string_view whole(p, static_cast<size_t>(nl - p));
      if (!carried.empty()) {
        if (!alloc_try_append(&carried, whole.data(), whole.size())) return file_lines_status::no_memory;
        whole = carried;
      }
      if (!line(whole)) return file_lines_status::stopped;
      carried.clear();
      p = nl + 1;
    }
    if (!alloc_try_append(&carried, p, static_cast<size_t>(end - p))) return file_lines_status::no_memory;
    in.advance(static_cast<size_t>(end - in.pos()));
  }
  if (in.failed()) return file_lines_status::unreadable;
  if (!carried.empty() && !line(carried)) return file_lines_status::stopped;
  return file_lines_status::ok;
}

namespace {

constexpr size_t kLineBlock = 4096;

}  // namespace

bool file_last_line_start(int fd, off_t *start) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  char block[kLineBlock];
  bool in_line = false;
  for (off_t at = st.st_size; at > 0;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(at, sizeof block));
    at -= static_cast<off_t>(n);
    if (pread(fd, block, n, at) != static_cast<ssize_t>(n)) return false;
    for (size_t k = n; k > 0; --k) {
      if (block[k - 1] != '\n') {
        in_line = true;
      } else if (in_line) {
        *start = at + static_cast<off_t>(k);
        return true;
      }
    }
  }
  *start = 0;
  return true;
}

bool file_line_at(int fd, off_t start, size_t max, std::string *head, size_t *lost) {
  head->clear();
  *lost = 0;
  char block[kLineBlock];
  for (off_t at = start;;) {
    const ssize_t got = pread(fd, block, sizeof block, at);
    if (got < 0) return false;
    const size_t n = static_cast<size_t>(got);
    const char *nl = static_cast<const char *>(memchr(block, '\n', n));
    const size_t line = nl ? static_cast<size_t>(nl - block) : n;
    const size_t kept = std::min(line, max - std::min(max, head->size()));
    head->append(block, kept);
    *lost += line - kept;
    if (nl || n == 0) return true;
    at += got;
  }
}
