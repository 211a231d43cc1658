// The JSON writers and value readers both outbound emitters share.
#include "engine/emit_values.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/json_helpers.h"

namespace {

std::string trimmed(const std::string &text) {
  size_t b = 0, e = text.size();
  while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

}  // namespace

bool sb_put(json_object *object, const char *key, json_object *value) { return json_put(object, key, value); }
bool sb_put_string(json_object *object, const char *key, const std::string &value) {
  return sb_put(object, key, json_new_string(value));
}
bool sb_put_int(json_object *object, const char *key, int64_t value) {
  return sb_put(object, key, json_object_new_int64(value));
}
bool sb_put_bool(json_object *object, const char *key, bool value) {
  return sb_put(object, key, json_object_new_boolean(value));
}

json_ptr singbox_csv_to_array(const std::string &text) {
  if (text.empty()) return nullptr;
  json_ptr array(json_object_new_array());
  if (!array) return nullptr;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = trimmed(text.substr(start, comma - start));
    if (!item.empty()) json_object_array_add(array.get(), json_object_new_string(item.c_str()));
    start = comma + 1;
  }
  if (json_object_array_length(array.get()) == 0) return nullptr;
  return array;
}

bool duration_parse_seconds(const std::string &text, int32_t *seconds) {
  if (text.empty() || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char *end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || value < 0 || value > INT32_MAX) return false;
  long long factor = 1;
  if (*end != '\0') {
    switch (*end) {
      case 's': case 'S': factor = 1; break;
      case 'm': case 'M': factor = 60; break;
      case 'h': case 'H': factor = 3600; break;
      default: return false;
    }
    if (end[1] != '\0') return false;
  }
  if (value * factor > INT32_MAX) return false;
  *seconds = static_cast<int32_t>(value * factor);
  return true;
}
