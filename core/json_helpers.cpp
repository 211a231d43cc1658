// JSON helpers over json-c.
#include "core/json_helpers.h"

#include <json-c/printbuf.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <strings.h>

#include "core/file_utils.h"
#include "core/logger.h"
#include "platform/fallible_alloc.h"
#include "platform/work_count.h"

namespace {

constexpr const char *kModule = "json_helper";
constexpr size_t k_parse_max = 2147483646;

struct tokener_free {
  void operator()(json_tokener *t) const { json_tokener_free(t); }
};

// text[len] must be the terminating NUL: json-c completes a value that ends
// the text (a number, a literal) only when it sees the terminator.
json_ptr parse_strict(const char *text, size_t len, const char *module = kModule, const char *what = "JSON text") {
  if (text == nullptr || len > k_parse_max) return nullptr;
  const json_parse_share share(std::string_view(text, len), module, what);
  if (!share) return nullptr;
  std::unique_ptr<json_tokener, tokener_free> tok(json_tokener_new());
  if (!tok) return nullptr;
  json_ptr value(json_tokener_parse_ex(tok.get(), text, static_cast<int>(len + 1)));
  if (!value || json_tokener_get_error(tok.get()) != json_tokener_success) return nullptr;
  size_t end = json_tokener_get_parse_end(tok.get());
  while (end < len && char_is_space(static_cast<unsigned char>(text[end]))) ++end;
  if (end != len) return nullptr;
  return value;
}


}  // namespace

json_object *json_member(json_object *obj, const char *key) {
  json_object *v = nullptr;
  if (obj == nullptr || key == nullptr || !json_object_is_type(obj, json_type_object)) return nullptr;
  if (!json_object_object_get_ex(obj, key, &v)) return nullptr;
  return v;
}

json_ptr json_parse_strict(const char *text) {
  if (text == nullptr) return nullptr;
  return parse_strict(text, strlen(text));
}

json_ptr json_parse_strict(const std::string &text) { return parse_strict(text.c_str(), text.size()); }

json_ptr json_parse_object_strict(const char *text) { return json_parse_object_strict(text, kModule, "JSON text"); }

json_ptr json_parse_object_strict(const std::string &text) {
  json_ptr v = json_parse_strict(text);
  if (v && !json_object_is_type(v.get(), json_type_object)) return nullptr;
  return v;
}

json_ptr json_parse_object_strict(const char *text, const char *module, const char *what) {
  json_ptr v = text ? parse_strict(text, strlen(text), module, what) : nullptr;
  if (v && !json_object_is_type(v.get(), json_type_object)) return nullptr;
  return v;
}

bool char_is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> json_array_strings(json_object *array) {
  std::vector<std::string> out;
  if (!array || !json_object_is_type(array, json_type_array)) return out;
  for (size_t i = 0; i < json_object_array_length(array); ++i) {
    const char *v = json_object_get_string(json_object_array_get_idx(array, i));
    if (v && *v) out.emplace_back(v);
  }
  return out;
}

json_ptr json_deep_copy(json_object *value) {
  if (value == nullptr) return nullptr;
  json_object *copy = nullptr;
  if (json_object_deep_copy(value, &copy, nullptr) != 0) {
    json_object_put(copy);
    return nullptr;
  }
  return json_ptr(copy);
}

bool json_is_plain_string(json_object *value) {
  if (value == nullptr || !json_object_is_type(value, json_type_string)) return false;
  const char *s = json_object_get_string(value);
  return s != nullptr && strlen(s) == static_cast<size_t>(json_object_get_string_len(value));
}

bool json_string_array_contains(json_object *array, const char *text) {
  if (!text || !*text || !json_object_is_type(array, json_type_array)) return false;
  const size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; i++) {
    json_object *item = json_object_array_get_idx(array, i);
    if (json_object_is_type(item, json_type_string) && strcmp(json_object_get_string(item), text) == 0) {
      work_count(work_reader::text_lookup, i + 1);
      return true;
    }
  }
  work_count(work_reader::text_lookup, n);
  return false;
}

std::string_view json_string_set::at(uint32_t position) const {
  json_object *item = json_object_array_get_idx(array_, position);
  return {json_object_get_string(item), static_cast<size_t>(json_object_get_string_len(item))};
}

bool json_string_set::add(std::string_view text) {
  const auto text_at = [this](uint32_t position) { return at(position); };
  const auto held = static_cast<uint32_t>(json_object_array_length(array_));
  if (index_.find(text, held, text_at) != text_index::NOT_FOUND) return true;
  if (!json_push(array_, json_new_string(text))) return false;
  if (index_.grew(held + 1, text_at)) return true;
  json_object_array_del_idx(array_, held, 1);
  return false;
}

const char *json_get_string(json_object *obj, const char *key) {
  json_object *v = json_member(obj, key);
  if (v == nullptr || !json_object_is_type(v, json_type_string)) return nullptr;
  return json_object_get_string(v);
}

void json_copy_string(json_object *obj, const char *key, std::string &out, size_t size) {
  out.clear();
  json_object *v = json_member(obj, key);
  if (v == nullptr || !json_object_is_type(v, json_type_string) || size == 0) return;
  std::string_view s(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
  out.assign(s.substr(0, size - 1));
}

void json_get_as_string(json_object *obj, const char *key, std::string &out, size_t size) {
  out.clear();
  if (key == nullptr || key[0] == '\0' || size == 0) return;
  json_object *v = json_member(obj, key);
  if (v == nullptr) return;
  const char *s = json_object_get_string(v);
  if (s == nullptr || s[0] == '\0') return;
  out.assign(std::string_view(s).substr(0, size - 1));
}

bool json_get_bool(json_object *obj, const char *key) {
  json_object *v = json_member(obj, key);
  if (v == nullptr) return false;
  switch (json_object_get_type(v)) {
    case json_type_boolean:
      return json_object_get_boolean(v) != 0;
    case json_type_int:
      return json_object_get_int64(v) != 0;
    case json_type_string: {
      const char *s = json_object_get_string(v);
      return strcmp(s, "1") == 0 || strcmp(s, "true") == 0;
    }
    default:
      return false;
  }
}

bool json_has_key(json_object *obj, const char *key) {
  // A member holding JSON null is present too.
  return obj != nullptr && key != nullptr && json_object_is_type(obj, json_type_object) &&
         json_object_object_get_ex(obj, key, nullptr);
}

bool json_has_object_member(json_object *obj, const char *key) {
  json_object *v = json_member(obj, key);
  return v != nullptr && json_object_is_type(v, json_type_object);
}

json_object *json_get_or_add_object(json_object *obj, const char *key, bool create) {
  if (obj == nullptr || key == nullptr || !json_object_is_type(obj, json_type_object)) return nullptr;
  json_object *v = json_member(obj, key);
  if (v != nullptr && json_object_is_type(v, json_type_object)) return v;
  if (!create) return nullptr;
  json_object *fresh = json_object_new_object();
  if (fresh == nullptr) return nullptr;
  if (json_object_object_add(obj, key, fresh) != 0) {
    json_object_put(fresh);
    return nullptr;
  }
  return fresh;
}

bool json_get_hex_u64(json_object *obj, const char *key, uint64_t *out) {
  json_object *v = json_member(obj, key);
  if (v == nullptr || out == nullptr || !json_object_is_type(v, json_type_string)) return false;
  std::string_view s(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
  if (s.empty()) return false;
  uint64_t value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (value > (UINT64_MAX >> 4)) return false;
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  *out = value;
  return true;
}

void json_delete_path(json_object *obj, std::span<const char *const> keys) {
  if (obj == nullptr || !json_object_is_type(obj, json_type_object) || keys.empty()) return;
  if (keys[0] == nullptr || keys[0][0] == '\0') return;
  if (keys.size() == 1) {
    json_object_object_del(obj, keys[0]);
    return;
  }
  json_object *child = json_member(obj, keys[0]);
  if (child == nullptr || !json_object_is_type(child, json_type_object)) return;
  json_delete_path(child, keys.subspan(1));
  if (json_object_object_length(child) == 0) json_object_object_del(obj, keys[0]);
}

void json_delete_path(json_object *obj, std::initializer_list<const char *> keys) {
  json_delete_path(obj, std::span<const char *const>(keys.begin(), keys.size()));
}

int json_write_text(json_object *value, int flags, json_text_writer write) {
  // The copy shares every member and element; only its own top level (and
  // the text in its buffer) is freed with it.
  json_ptr copy;
  if (json_object_is_type(value, json_type_object)) {
    copy.reset(json_object_new_object());
    if (!copy) return -1;
    // A member the copy could not take would make a shorter text than the
    // value's: no text at all then.
    json_object_object_foreach(value, key, member) {
      if (member && !json_put(copy.get(), key, json_object_get(member))) return -1;
      if (!member && json_object_object_add(copy.get(), key, nullptr) != 0) return -1;
    }
  } else if (json_object_is_type(value, json_type_array)) {
    copy.reset(json_object_new_array_ext(int(json_object_array_length(value))));
    if (!copy) return -1;
    for (size_t i = 0; i < json_object_array_length(value); ++i) {
      json_object *element = json_object_array_get_idx(value, i);
      if (element && !json_push(copy.get(), json_object_get(element))) return -1;
      if (!element && json_object_array_add(copy.get(), nullptr) != 0) return -1;
    }
  }
  size_t len = 0;
  const char *text = json_object_to_json_string_length(copy ? copy.get() : value, flags, &len);
  return text ? write(text, len) : -1;
}

namespace {

int write_literal(json_text_writer write, std::string_view text) { return write(text.data(), text.size()); }

// json-c's indentation of a nested line at level.
std::string indentation(int level, int flags) {
  if (!(flags & JSON_C_TO_STRING_PRETTY) || level <= 0) return {};
  return (flags & JSON_C_TO_STRING_PRETTY_TAB) ? std::string(size_t(level), '\t') : std::string(size_t(level) * 2, ' ');
}

// A value's own text written where json-c would print it at level: its
// lines after the first indented by level (strings never hold a raw line
// break, every newline in the text is layout).
int write_at_level(json_object *value, int level, int flags, json_text_writer write) {
  if (!value) return write_literal(write, "null");
  const std::string indent = indentation(level, flags);
  return json_write_text(value, flags, [&](const char *text, size_t len) {
    if (indent.empty()) return write(text, len);
    size_t start = 0;
    for (size_t i = 0; i < len; ++i) {
      if (text[i] != '\n') continue;
      if (write(text + start, i + 1 - start) != 0 || write_literal(write, indent) != 0) return -1;
      start = i + 1;
    }
    return write(text + start, len - start);
  });
}

int stream_value(json_object *value, int level, int depth, int flags, json_text_writer write) {
  const bool object = json_object_is_type(value, json_type_object);
  if (depth <= 0 || !(object || json_object_is_type(value, json_type_array)))
    return write_at_level(value, level, flags, write);
  const bool pretty = flags & JSON_C_TO_STRING_PRETTY;
  const bool spaced = (flags & JSON_C_TO_STRING_SPACED) && !pretty;
  const std::string inner = indentation(level + 1, flags);
  bool had_children = false;
  // Each member or element as json-c lays them out: a line break after the
  // opening bracket and after each separating comma.
  auto child = [&](const char *key, json_object *item) {
    if (had_children && (write_literal(write, ",") != 0 || (pretty && write_literal(write, "\n") != 0))) return -1;
    had_children = true;
    if (spaced && write_literal(write, " ") != 0) return -1;
    if (write_literal(write, inner) != 0) return -1;
    if (key) {
      const json_ptr name(json_object_new_string(key));
      if (!name || write_at_level(name.get(), 0, flags, write) != 0 ||
          write_literal(write, (flags & JSON_C_TO_STRING_SPACED) ? ": " : ":") != 0)
        return -1;
    }
    return stream_value(item, level + 1, depth - 1, flags, write);
  };
  if (write_literal(write, object ? "{" : "[") != 0 || (pretty && write_literal(write, "\n") != 0)) return -1;
  if (object) {
    json_object_object_foreach(value, key, member) if (child(key, member) != 0) return -1;
  } else {
    for (size_t i = 0; i < json_object_array_length(value); ++i)
      if (child(nullptr, json_object_array_get_idx(value, i)) != 0) return -1;
  }
  if (pretty && ((had_children && write_literal(write, "\n") != 0) || write_literal(write, indentation(level, flags)) != 0))
    return -1;
  const char *close = object ? (spaced ? " }" : "}") : (spaced ? " ]" : "]");
  return write_literal(write, close);
}

}  // namespace

int json_write_text_streamed(json_object *value, int flags, int depth, json_text_writer write) {
  return stream_value(value, 0, depth, flags, write);
}

std::string json_to_text(json_object *value, int flags, size_t max) {
  if (value == nullptr) return {};
  std::string out;
  auto put = [&out, max](const char *text, size_t len) {
    if (len > max - out.size()) return -1;
    // A text handed over in one piece is held at its own size.
    if (out.empty() && !alloc_try_reserve(&out, len)) return -1;
    return alloc_try_append(&out, text, len) ? 0 : -1;
  };
  // With a bound the text is made piece by piece down to the leaves, so one
  // larger than the caller keeps is refused as it grows, never made whole.
  const int written = max == SIZE_MAX ? json_write_text(value, flags, put)
                                      : json_write_text_streamed(value, flags, JSON_TOKENER_DEFAULT_DEPTH, put);
  if (written != 0) return {};
  return out;
}

namespace {

int print_verbatim(json_object *leaf, printbuf *pb, int, int) {
  return printbuf_memappend(pb, json_object_get_string(leaf), json_object_get_string_len(leaf));
}

}  // namespace

json_ptr json_frozen(json_object *value) {
  if (value == nullptr) return nullptr;
  json_ptr leaf;
  json_write_text(value, JSON_C_TO_STRING_PLAIN, [&leaf](const char *text, size_t len) {
    leaf.reset(json_object_new_string_len(text, int(len)));
    return 0;
  });
  if (leaf) json_object_set_serializer(leaf.get(), print_verbatim, nullptr, nullptr);
  return leaf;
}

int json_save_file(json_object *obj, const char *path) {
  if (obj == nullptr || !path_is_set(path)) return -1;
  if (mkdir_parent(path) != 0) return -1;
  return json_write_text(obj, JSON_C_TO_STRING_PRETTY,
                         [path](const char *text, size_t len) { return file_write_atomic(path, text, len, 0600); });
}

namespace {

// Index just past the closing quote of the string that opens at i (text[i]
// is '"'), or npos when it is not terminated.
size_t skip_string(std::string_view text, size_t i) {
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '\\') {
      ++j;
    } else if (text[j] == '"') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

void unescape_in_place(std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(c); break;
    }
  }
  s.swap(out);
}

}  // namespace

int json_text_find_value(std::string_view text, const char *key, std::string &out, size_t size) {
  out.clear();
  if (key == nullptr || size == 0 || text.data() == nullptr) return -1;
  std::string quoted = std::string("\"") + key + "\"";
  if (quoted.size() >= 256) return -1;
  // One pass over the text, tracking the nesting depth outside string
  // literals; only a string that opens at depth 1 can be a member name of the
  // top-level object.
  int depth = 0;
  size_t i = 0;
  size_t value_at = std::string_view::npos;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t end = skip_string(text, i);
      if (end == std::string_view::npos) break;
      if (depth == 1 && text.substr(i, end - i) == quoted) {
        size_t j = end;
        while (j < text.size() && char_is_space(static_cast<unsigned char>(text[j]))) ++j;
        if (j < text.size() && text[j] == ':') {
          value_at = j + 1;
          break;
        }
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    ++i;
  }
  if (value_at == std::string_view::npos) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Key '%s' not found in JSON", key);
    return -1;
  }
  size_t j = value_at;
  while (j < text.size() && char_is_space(static_cast<unsigned char>(text[j]))) ++j;
  if (j < text.size() && text[j] == '"') {
    size_t end = skip_string(text, j);
    if (end == std::string_view::npos) return -1;
    std::string_view raw = text.substr(j + 1, end - j - 2);
    out.assign(raw.substr(0, size - 1));
    unescape_in_place(out);
  } else {
    size_t end = text.find_first_of(",}\n", j);
    std::string_view raw = text.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j);
    out.assign(raw.substr(0, size - 1));
    while (!out.empty() && char_is_space(static_cast<unsigned char>(out.back()))) out.pop_back();
  }
  // Replies may carry tokens or passwords: the value itself is not logged.
  logger_log(LOG_LEVEL_DEBUG, kModule, "Found key '%s' (%zu bytes)", key, out.size());
  return 0;
}

int json_text_find_path(std::string_view text, const char *path, std::string &out, size_t size) {
  out.clear();
  if (path == nullptr || size == 0 || text.data() == nullptr) return -1;
  constexpr size_t k_path_max = 255;
  constexpr size_t k_value_max = 4095;
  std::string_view keys(path);
  if (keys.size() > k_path_max) return -1;
  std::string_view rest = text;
  size_t dot;
  while ((dot = keys.find('.')) != std::string_view::npos) {
    std::string quoted = "\"" + std::string(keys.substr(0, dot)) + "\"";
    size_t at = rest.find(quoted);
    if (at == std::string_view::npos) {
      logger_log(LOG_LEVEL_DEBUG, kModule, "Nested key '%s' not found in path '%s'", quoted.c_str(), path);
      return -1;
    }
    rest = rest.substr(at + quoted.size());
    keys = keys.substr(dot + 1);
  }
  std::string last(keys);
  std::string value;
  if (json_text_find_value(rest, last.c_str(), value, k_value_max + 1) != 0) {
    logger_log(LOG_LEVEL_DEBUG, kModule, "Nested key '%s' not found in path '%s'", last.c_str(), path);
    return -1;
  }
  out.assign(value, 0, size - 1);
  return 0;
}

int json_split_http_code(std::string_view text, std::string &body, size_t size, int *code) {
  body.clear();
  if (size == 0 || text.size() <= 2) return -1;
  std::string_view digits = text.substr(text.size() - 3);
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  int value = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  std::string_view rest = text.substr(0, text.size() - 3);
  body.assign(rest.substr(0, size - 1));
  if (code) *code = value;
  logger_log(LOG_LEVEL_DEBUG, kModule, "Extracted HTTP code: %d, body size: %zu", value, rest.size());
  return 0;
}

bool json_put(json_object *obj, const char *key, json_object *value) {
  json_ptr owned(value);
  if (!owned || !json_object_is_type(obj, json_type_object) || key == nullptr ||
      json_object_object_add(obj, key, owned.get()) != 0)
    return false;
  owned.release();
  return true;
}

bool json_push(json_object *array, json_object *value) {
  json_ptr owned(value);
  if (!owned || !json_object_is_type(array, json_type_array) || json_object_array_add(array, owned.get()) != 0)
    return false;
  owned.release();
  return true;
}

json_object *json_new_string(std::string_view text) {
  if (text.size() > size_t(INT_MAX)) return nullptr;
  return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

json_ptr json_ok_object(bool ok) {
  json_ptr obj(json_object_new_object());
  if (!obj) return obj;
  if (!json_put(obj.get(), "ok", json_object_new_boolean(ok ? 1 : 0))) return nullptr;
  return obj;
}

void json_add_string_or_empty(json_object *obj, const char *key, const char *value) {
  if (!obj || !key) return;
  json_object_object_add(obj, key, json_object_new_string(value ? value : ""));
}

json_ptr json_error_object(const char *code, const char *message) {
  json_ptr obj = json_ok_object(false);
  if (!obj) return obj;
  json_add_string_or_empty(obj.get(), "code", code);
  json_add_string_or_empty(obj.get(), "error", message ? message : "Internal error");
  return obj;
}

namespace {
// What json-c holds for a parsed text, measured on its documents: about
// eleven words per value (the value, its place in its container, the
// allocator's own bookkeeping) beside the text of strings, six more per
// member of an object (its entry and its key's copy), and about a hundred
// more per object (its hash table). Every separator and container opening
// counts as a value, and so does the document itself.
constexpr uint64_t kJsonValueBytes = 11 * sizeof(void *);
constexpr uint64_t kJsonMemberBytes = 6 * sizeof(void *);
constexpr uint64_t kJsonObjectBytes = 100 * sizeof(void *);

// The bytes of the parses under way.
std::atomic<size_t> g_parse_held{0};

size_t saturated(uint64_t bytes) { return bytes > SIZE_MAX ? SIZE_MAX : size_t(bytes); }

// The estimate with what stands in strings skipped (skip) or counted too;
// *lenient is set by a quote or a slash outside a string.
uint64_t document_bytes(std::string_view text, bool skip, bool *lenient) {
  uint64_t values = 1, members = 0, objects = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      in_string = escaped || c != '"';
      escaped = !escaped && c == '\\';
      continue;
    }
    in_string = skip && c == '"';
    *lenient = *lenient || c == '\'' || c == '/';
    values += c == ',' || c == '[' || c == '{';
    members += c == ':';
    objects += c == '{';
  }
  return text.size() + values * kJsonValueBytes + members * kJsonMemberBytes + objects * kJsonObjectBytes;
}
}  // namespace

size_t json_document_bytes(std::string_view text) {
  // A quote or a slash outside a string is json-c's lenient JSON (a quoted
  // string or a comment, in which a double quote starts no string): then
  // every separator counts, as what seemed a string may be none.
  bool lenient = false;
  const uint64_t bytes = document_bytes(text, true, &lenient);
  return saturated(lenient ? document_bytes(text, false, &lenient) : bytes);
}

json_parse_share::json_parse_share(std::string_view text, const char *module, const char *what) {
  const size_t bytes = json_document_bytes(text);
  const size_t bound =
      std::min(saturated(uint64_t(text.size()) * JSON_PARSE_BYTES_PER_BYTE + JSON_PARSE_FLOOR), JSON_PARSE_BUDGET);
  const char *now = "", *past = "its bound";
  size_t limit = bound;
  if (bytes <= bound) {
    // Taken first and given back when it does not fit: two parses at once
    // may both be refused, never both admitted past the budget.
    const size_t held = g_parse_held.fetch_add(bytes);
    if (held <= JSON_PARSE_BUDGET - bytes && alloc_can_hold(bytes)) {
      held_ = bytes;
      return;
    }
    g_parse_held -= bytes;
    if (held <= JSON_PARSE_BUDGET - bytes) {
      logger_log(LOG_LEVEL_ERR, module, "Cannot allocate memory to parse %s (%zu bytes)", what, text.size());
      return;
    }
    now = " now, busy";
    past = "the budget the JSON parses under way hold";
    limit = held;
  }
  logger_log(LOG_LEVEL_ERR, module,
             "Refusing to parse %s (%zu bytes)%s: its document would hold %zu bytes, past %s (%zu)", what,
             text.size(), now, bytes, past, limit);
}

json_parse_share::~json_parse_share() { g_parse_held -= held_; }

bool json_parse_kept(const char *text, const char *module, const char *what, json_ptr *out) {
  out->reset();
  if (!text) return true;
  const json_parse_share share(text, module, what);
  if (!share) return false;
  out->reset(json_tokener_parse(text));
  return true;
}
