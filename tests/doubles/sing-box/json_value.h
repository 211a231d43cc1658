// The stand-in's own JSON document: an ordered tree (keys keep their order,
// numbers keep their text) read by a tolerant reader that skips `//`, `/* */`
// and `#` comments and reports syntax faults as the engine does.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct jvalue {
  enum class kind { null, boolean, number, string, array, object };
  kind k = kind::null;
  bool b = false;
  std::string s;  // string value, or the number's text
  std::vector<jvalue> items;
  std::vector<std::pair<std::string, jvalue>> members;

  bool is_object() const { return k == kind::object; }
  bool is_array() const { return k == kind::array; }
  bool is_string() const { return k == kind::string; }
  const jvalue *get(std::string_view key) const;
  jvalue *get(std::string_view key);
  // The string value of `key`, or "" when absent or not a string.
  std::string str(std::string_view key) const;
  void set(const std::string &key, jvalue value);

  static jvalue string_value(std::string text);
  static jvalue bool_value(bool value);
  static jvalue number_value(long long value);
};

// Parses `text` into `out`. On a fault returns the engine's text, e.g.
// "invalid character '}' looking for beginning of value: row 3, column 5".
std::string json_parse(std::string_view text, jvalue &out);

// Writes `v` indented by two spaces per level, without a trailing newline.
std::string json_write_indented(const jvalue &v);

// The JSON kind name used in "cannot unmarshal <kind> into ..." texts.
const char *json_kind_name(const jvalue &v);
