// The reader of the custom fragment files' inbounds (see custom_inbounds.h).
#include "config/custom_inbounds.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "core/file_utils.h"
#include "core/json_helpers.h"
#include "platform/unique_dir.h"

void custom_inbounds_visit(const std::string &dir, size_t max_bytes,
                           function_ref<bool(const char *file)> take_file,
                           function_ref<void(const char *file, const char *tag, json_object *inbound)> visit) {
  if (dir.empty()) return;
  unique_dir d(opendir(dir.c_str()));
  if (!d) return;
  while (struct dirent *entry = readdir(d.get())) {
    std::string_view name(entry->d_name);
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
    if (take_file && !take_file(entry->d_name)) continue;
    std::string path = dir + "/" + entry->d_name;
    // Only regular files: a FIFO named like a fragment must not block the reader.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<size_t>(st.st_size) > max_bytes)
      continue;
    std::optional<std::string> text = file_read_all(path.c_str());
    if (!text || text->empty() || text->size() > max_bytes) continue;
    json_ptr doc = json_parse_object_strict(text->c_str(), "custom_inbounds", path.c_str());
    json_object *inbounds = nullptr;
    if (!doc || !json_object_object_get_ex(doc.get(), "inbounds", &inbounds) ||
        !json_object_is_type(inbounds, json_type_array))
      continue;
    size_t n = json_object_array_length(inbounds);
    for (size_t i = 0; i < n; ++i) {
      json_object *inbound = json_object_array_get_idx(inbounds, i);
      if (!json_object_is_type(inbound, json_type_object)) continue;
      const char *tag = json_get_string(inbound, "tag");
      if (!tag || !*tag || strcmp(tag, "tproxy-in") == 0 || strcmp(tag, "tproxy-in6") == 0) continue;
      visit(entry->d_name, tag, inbound);
    }
  }
}
