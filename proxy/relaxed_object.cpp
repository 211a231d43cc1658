// Relaxed object reader: splits at top-level separators while tracking quotes
// and bracket depth, and never recurses deeper than a fixed limit.
#include "proxy/relaxed_object.h"

#include "core/json_helpers.h"
#include "platform/work_count.h"

#include <string>
#include <vector>

namespace {

constexpr int kMaxDepth = 32;

std::string_view trim_ctl(std::string_view t) {
  while (!t.empty() && static_cast<unsigned char>(t.front()) <= 0x20) t.remove_prefix(1);
  while (!t.empty() && static_cast<unsigned char>(t.back()) <= 0x20) t.remove_suffix(1);
  return t;
}

// Positions of the top-level separators (outside quotes, both depths 0).
template <typename Pred>
size_t find_top_level(std::string_view text, size_t from, Pred is_sep) {
  bool in_single = false, in_double = false;
  int braces = 0, brackets = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_single || in_double) {
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '\'' && in_single) in_single = false;
      else if (c == '"' && in_double) in_double = false;
      continue;
    }
    if (c == '\'') {
      in_single = true;
      continue;
    }
    if (c == '"') {
      in_double = true;
      continue;
    }
    if (c == '{') ++braces;
    else if (c == '}') { if (braces > 0) --braces; }
    else if (c == '[') ++brackets;
    else if (c == ']') { if (brackets > 0) --brackets; }
    if (i >= from && braces == 0 && brackets == 0 && is_sep(c)) {
      work_count(work_reader::link_fields, i + 1);
      return i;
    }
  }
  work_count(work_reader::link_fields, text.size());
  return std::string_view::npos;
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = find_top_level(text.substr(start), 0, [](char c) { return c == ','; });
    if (comma == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, comma));
    start += comma + 1;
  }
  return parts;
}

bool quoted(std::string_view t) {
  return t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front();
}

json_ptr parse_object(std::string_view text, int depth);

json_ptr parse_value(std::string_view text, int depth) {
  if (depth > kMaxDepth) return nullptr;
  std::string_view t = trim_ctl(text);
  if (t.empty()) return json_ptr(json_object_new_string(""));
  if (quoted(t)) {
    std::string_view inner = t.substr(1, t.size() - 2);
    return json_ptr(json_object_new_string_len(inner.data(), static_cast<int>(inner.size())));
  }
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') return parse_object(t, depth + 1);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
    json_ptr array(json_object_new_array());
    if (!array) return nullptr;
    std::string_view inside = trim_ctl(t.substr(1, t.size() - 2));
    if (inside.empty()) return array;
    for (std::string_view item : split_commas(inside)) {
      if (trim_ctl(item).empty()) continue;
      json_ptr v = parse_value(item, depth + 1);
      if (!v) return nullptr;
      json_object_array_add(array.get(), v.release());
    }
    return array;
  }
  bool numeric = true, digit = false;
  // The word is read, and parsed as JSON when it is no number.
  work_count(work_reader::link_fields, 3 * t.size());
  for (char c : t) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') numeric = false;
  }
  if (!(numeric && digit)) {
    std::string word(t);
    json_ptr parsed = json_parse_strict(word);
    if (parsed) return parsed;
  }
  return json_ptr(json_object_new_string_len(t.data(), static_cast<int>(t.size())));
}

json_ptr parse_object(std::string_view text, int depth) {
  if (depth > kMaxDepth) return nullptr;
  std::string_view t = trim_ctl(text);
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return nullptr;
  json_ptr object(json_object_new_object());
  if (!object) return nullptr;
  std::string_view inside = trim_ctl(t.substr(1, t.size() - 2));
  if (inside.empty()) return object;
  for (std::string_view entry : split_commas(inside)) {
    entry = trim_ctl(entry);
    if (entry.empty()) continue;
    size_t sep = find_top_level(entry, 0, [](char c) { return c == ':' || c == '='; });
    if (sep == std::string_view::npos) return nullptr;
    std::string_view key = trim_ctl(entry.substr(0, sep));
    if (quoted(key)) key = trim_ctl(key.substr(1, key.size() - 2));
    if (key.empty()) return nullptr;
    json_ptr value = parse_value(entry.substr(sep + 1), depth);
    if (!value) return nullptr;
    std::string k(key);
    json_object_object_add(object.get(), k.c_str(), value.release());
  }
  return object;
}

}  // namespace

json_ptr xhttp_extra_lenient_parse(std::string_view text) { return parse_object(text, 0); }

json_ptr xhttp_lenient_value_parse(std::string_view text) { return parse_value(text, 0); }
