// Conventions around json-c: a strict whole-text parser, typed getters
// (borrowed strings or bounded copies), find-or-create of sub-objects,
// deletion of nested key paths, atomic saves and a key search in raw JSON text.
//
// Ownership: functions returning json_ptr hand over a reference; getters
// return values borrowed from their container.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/function_ref.h"
#include "platform/json_ptr.h"
#include "platform/text_index.h"

// A new reference on a borrowed value.
inline json_ptr json_share(json_object *value) { return json_ptr(json_object_get(value)); }

// The value when the whole text is exactly one JSON value followed only by
// white space; none otherwise (a NUL inside the text included), and none
// when its parse was refused (json_parse_share).
json_ptr json_parse_strict(const char *text);
json_ptr json_parse_strict(const std::string &text);
// json_parse_strict, and the value must be an object.
json_ptr json_parse_object_strict(const char *text);
json_ptr json_parse_object_strict(const std::string &text);
// The same, a refusal logged under the module naming what was parsed
// ("JSON text" under json_helper otherwise).
json_ptr json_parse_object_strict(const char *text, const char *module, const char *what);

// What a document parsed from outside text may hold, stated before json-c
// sees the text, never the memory free at that moment. Its estimate
// (json_document_bytes) may be at most JSON_PARSE_BYTES_PER_BYTE bytes per
// byte of text plus JSON_PARSE_FLOOR, and never more than the budget: json-c
// holds about 14 bytes per byte of a subscription's real servers, 20 of a
// Clash API proxies reply, 40 of a GeoIP index's short entries and 65 of
// objects of one short name each (estimated at 15, 20, 42 and 75), but 264
// of a text of empty objects (792 bytes for each "{}," of it). And the
// parses under way share JSON_PARSE_BUDGET bytes: each holds its estimate
// from it while its share lives.
constexpr size_t JSON_PARSE_BYTES_PER_BYTE = 96;
constexpr size_t JSON_PARSE_FLOOR = size_t(64) << 10;
constexpr size_t JSON_PARSE_BUDGET = size_t(256) << 20;

// The memory json-c takes to hold the document parsed from the text,
// estimated from its values and objects in one pass over it (an upper
// bound; what stands in a string is not counted, unless the text is JSON
// only as json-c's lenient parse reads it: quotes or comments).
size_t json_document_bytes(std::string_view text);

// A parse's share of JSON_PARSE_BUDGET, held until it is destroyed. Refused
// (false), with an ERR under the module naming what was refused and why, when
// the document would pass its own bound ("Refusing to parse <what> (<n>
// bytes): its document would hold <e> bytes, past its bound (<b>)"), when
// the parses under way leave too little of the budget ("Refusing to parse
// <what> (<n> bytes) now, busy: ..., past the budget the JSON parses under way
// hold (<h>)"), or when the allocator would not hand out the estimate
// ("Cannot allocate memory to parse <what> (<n> bytes)"; json-c drops
// members it cannot allocate and still returns a document). The caller
// fails its one request; the process goes on.
class json_parse_share {
 public:
  json_parse_share(std::string_view text, const char *module, const char *what);
  ~json_parse_share();
  json_parse_share(const json_parse_share &) = delete;
  json_parse_share &operator=(const json_parse_share &) = delete;
  explicit operator bool() const { return held_ != 0; }

 private:
  size_t held_ = 0;
};
// JSON kept as text from outside data (a subscription's headers, a mask, a
// raw outbound), parsed as the JSON library reads it into *out: none when
// the text is no JSON or there is none. False, after json_parse_share's ERR, when the
// document was refused: the caller fails its one request instead of taking
// the text for one the source got wrong.
bool json_parse_kept(const char *text, const char *module, const char *what, json_ptr *out);
inline bool json_parse_kept(const std::string &text, const char *module, const char *what, json_ptr *out) {
  return json_parse_kept(text.c_str(), module, what, out);
}

// Space, tab, newline, vertical tab, form feed, carriage return.
bool char_is_space(int c);

json_ptr json_deep_copy(json_object *value);
// The non-empty texts of a JSON array, in order; none for anything else.
std::vector<std::string> json_array_strings(json_object *array);
// A string without an embedded NUL.
bool json_is_plain_string(json_object *value);
// Whether the array holds a string element equal to the text (none and ""
// are never held).
bool json_string_array_contains(json_object *array, const char *text);
// An array of strings that holds each text once, in the order first added,
// with an index over it: adding n texts costs about n lookups whatever the
// texts are, where a search of the array per text would cost n * n / 2. The
// array is borrowed and grows only through the set while the set is used.
class json_string_set {
 public:
  explicit json_string_set(json_object *array) : array_(array) {}
  // Appends the text unless the array holds it; false, the array as it
  // was, when the memory for it or for the index was refused.
  [[nodiscard]] bool add(std::string_view text);

 private:
  std::string_view at(uint32_t position) const;

  json_object *array_;
  text_index index_;
};
// The member of an object, whatever its type; none when obj is not an object
// or lacks the key (borrowed).
json_object *json_member(json_object *obj, const char *key);
// The member's text when it is a string, else none (borrowed).
const char *json_get_string(json_object *obj, const char *key);
// The string member cut to size - 1 characters; empty when missing or not a string.
void json_copy_string(json_object *obj, const char *key, std::string &out, size_t size);
// The member's text form whatever its type (numbers and booleans as json-c
// prints them), cut to size - 1; empty when missing.
void json_get_as_string(json_object *obj, const char *key, std::string &out, size_t size);
// true for a boolean true, an integer other than 0 and the strings "1" and
// "true"; false for everything else (the string "false" included).
bool json_get_bool(json_object *obj, const char *key);
bool json_has_key(json_object *obj, const char *key);
bool json_has_object_member(json_object *obj, const char *key);
// The object at key; with create, a missing or non-object member is replaced
// by a new empty object. None otherwise, and when obj is not an object.
json_object *json_get_or_add_object(json_object *obj, const char *key, bool create);
// A non-empty string member made only of hex digits that fits 64 bits.
bool json_get_hex_u64(json_object *obj, const char *key, uint64_t *out);
// Delete obj.keys[0].keys[1]... and every parent object the deletion empties.
void json_delete_path(json_object *obj, std::span<const char *const> keys);
void json_delete_path(json_object *obj, std::initializer_list<const char *> keys);

// Receives a text, or a piece of one; 0, or -1 to stop.
using json_text_writer = function_ref<int(const char *text, size_t len)>;

// The value's text handed to `write` (json_object_to_json_string_ext with
// flags). json-c keeps a text in the buffer of the object it was made from
// until that object is freed; this one is made from a shallow copy of the
// value, so it is freed on return. The result of write; -1 when no text could
// be made.
int json_write_text(json_object *value, int flags, json_text_writer write);

// The same text written piece by piece: the members and elements of the
// top `depth` levels each made on their own, so a document with thousands of
// entries is never held as one text. Containers print as json-c prints them
// (a container with a serializer of its own is not streamed faithfully).
// 0, or the first failure of write (-1 when a text could not be made).
int json_write_text_streamed(json_object *value, int flags, int depth, json_text_writer write);

// The value as text (see json_write_text). Empty for none, and when the
// text's memory was refused or the text would be longer than max: a text is
// never empty, so empty is the refusal every caller checks. With a max the
// text is streamed (json_write_text_streamed) and stops at the first piece
// past it.
std::string json_to_text(json_object *value, int flags = JSON_C_TO_STRING_PLAIN, size_t max = SIZE_MAX);

// A leaf holding the value's plain text that prints that text verbatim: the
// memory of one string instead of a tree. For values that are only written
// out afterwards: readers see a JSON string, and the text stays plain
// whatever the flags of the document around it.
json_ptr json_frozen(json_object *value);

// Parent directory created, pretty text, atomic replace with mode 0600. 0 / -1.
int json_save_file(json_object *obj, const char *path);

// The value of a member of the top-level object of an unparsed text, cut to
// size - 1: a string unescaped (\b \f \n \r \t; any other escaped character
// stands for itself, \u is not decoded), anything else up to the next ",",
// "}" or newline with trailing white space trimmed. 0 found, -1 not.
int json_text_find_value(std::string_view text, const char *key, std::string &out, size_t size);

// The value at a dotted path ("a.b.c") of an unparsed text, cut to size - 1:
// each key but the last is searched as a quoted member name and the search
// goes on inside the value that follows it; the last key is read with
// json_text_find_value. 0 found, -1 not.
int json_text_find_path(std::string_view text, const char *path, std::string &out, size_t size);

// Split "<body><three digits>" into the body (cut to size - 1) and the code. 0 / -1.
int json_split_http_code(std::string_view text, std::string &body, size_t size, int *code);

// Adds or replaces a member / appends an element, taking the value over in
// every case: a value that is none (a constructor refused its memory) or
// that cannot be added is dropped and the answer is false. The checked way
// to build a document from outside data.
bool json_put(json_object *obj, const char *key, json_object *value);
bool json_push(json_object *array, json_object *value);
// A new string value holding text whole (embedded NULs too); none when
// memory is short or the text is longer than json-c holds.
json_object *json_new_string(std::string_view text);

// Reply objects of the bus methods: {"ok": ok}; a string member ("" for a
// null value); {"ok": false, "code": code or "", "error": message or
// "Internal error"}. None when out of memory.
json_ptr json_ok_object(bool ok);
void json_add_string_or_empty(json_object *obj, const char *key, const char *value);
json_ptr json_error_object(const char *code, const char *message);
