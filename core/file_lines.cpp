// Lines of a file read a block at a time (see file_lines.h).
#include "core/file_lines.h"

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
