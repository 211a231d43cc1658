// The pull reader against json-c's strict tokener on arbitrary bytes. A
// document the reader takes must be one json-c takes, with the same values
// (its tokens are built into a json-c tree and compared); input the reader
// finds cut must be input json-c waits for more of; a nesting the reader
// refuses must be one json-c refuses for its depth. Whatever the bytes, the
// reader examines at most kWorkPerByte units per input byte (plus a few for
// the end): a byte is scanned, copied into its token and, in a number or a
// literal, read once more, and each token costs one unit more.
//
// Where they differ by design, json-c is the lenient one and the reader
// keeps to RFC 8259; json-c's strict mode still takes:
//   - NaN, Infinity and -Infinity;
//   - strings in single quotes;
//   - raw control characters inside strings;
//   - the escapes \u0000 and lone or mispaired surrogate halves;
//   - a fraction without digits ("1.", "1.e5") or without an integer part
//     after a minus ("-.5"), and leading zeros ("00");
// so input the reader finds malformed may be input json-c takes only when it
// holds one of these. Besides:
//   - both refuse nesting past 64 containers (JSON_PULL_MAX_DEPTH); json-c
//     counts a value inside the innermost as a level too;
//   - json-c cannot tell a number at the end of its input from one cut
//     short: a top-level scalar is finished for it with a NUL;
//   - a NUL byte ends json-c's input, while the reader reads it as text that
//     is not JSON: input holding one is only read, not compared.
#include "core/json_pull.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/work_bound.h"
#include "platform/json_ptr.h"

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint64_t kWorkPerByte = 4;
constexpr uint64_t kWorkConstant = 16;

struct verdict {
  json_ptr tree;
  json_tokener_error error = json_tokener_success;
};

// json-c's strict reading of the text; `finished` marks its end with a NUL.
// json-c counts the innermost value as a level of its own: `depth` is the
// reader's nesting plus one.
verdict read_with_json_c(std::string_view text, bool finished, int depth = JSON_PULL_MAX_DEPTH + 1) {
  const std::string copy(text);
  json_tokener *tok = json_tokener_new_ex(depth);
  json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
  verdict v;
  v.tree.reset(json_tokener_parse_ex(tok, copy.c_str(), int(copy.size() + (finished ? 1 : 0))));
  v.error = json_tokener_get_error(tok);
  json_tokener_free(tok);
  return v;
}

struct reading {
  json_pull_error error = json_pull_error::none;
  json_ptr tree;
};

// The reader's tokens built into a json-c tree: each container added to its
// parent (under the key before it) when it closes; numbers and literals
// read by json-c itself, so both trees hold them alike.
reading read_with_pull(std::string_view text) {
  struct open_container {
    json_object *object;
    std::string key;  // in the parent
  };
  json_pull_reader in(text);
  std::vector<open_container> open;
  std::string key;
  reading r;
  auto place = [&](json_object *value, const std::string &under) {
    if (open.empty()) {
      r.tree.reset(value);
    } else if (json_object_is_type(open.back().object, json_type_array)) {
      json_object_array_add(open.back().object, value);
    } else {
      json_object_object_add(open.back().object, under.c_str(), value);
    }
  };
  for (;;) {
    const json_token t = in.next();
    switch (t) {
      case json_token::error:
        r.error = in.error();
        for (open_container &o : open) json_object_put(o.object);
        return r;
      case json_token::end:
        return r;
      case json_token::key:
        key = in.text();
        break;
      case json_token::object_begin:
      case json_token::array_begin:
        open.push_back({t == json_token::object_begin ? json_object_new_object() : json_object_new_array(), key});
        break;
      case json_token::object_end:
      case json_token::array_end: {
        open_container closed = std::move(open.back());
        open.pop_back();
        place(closed.object, closed.key);
        break;
      }
      case json_token::string:
        place(json_object_new_string_len(in.text().data(), int(in.text().size())), key);
        break;
      case json_token::number:
      case json_token::literal:
        place(read_with_json_c(in.text(), true).tree.release(), key);
        break;
    }
  }
}

// The input holds something json-c takes and the reader does not (see the
// list above): checked on the bytes, outside and inside strings.
bool holds_a_leniency(std::string_view text) {
  if (text.find("NaN") != std::string_view::npos || text.find("Infinity") != std::string_view::npos ||
      text.find('\'') != std::string_view::npos)
    return true;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (in_string) {
      if (c < 0x20) return true;
      if (c == '\\' && i + 1 < text.size()) {
        std::string_view escape = text.substr(i, 4);
        if (escape == "\\u00" && text.substr(i, 6) == "\\u0000") return true;
        if (escape.size() == 4 && escape.substr(0, 2) == "\\u" && (escape[2] == 'd' || escape[2] == 'D') &&
            strchr("89abcdefABCDEF", escape[3]))
          return true;
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    const bool number_start = i == 0 || !strchr("0123456789.eE+-", text[i - 1]);
    if (c == '.' && (i + 1 == text.size() || text[i + 1] < '0' || text[i + 1] > '9')) return true;
    if (c == '-' && text.substr(i + 1, 1) == ".") return true;
    const size_t zero = c == '-' ? i + 1 : i;
    if (number_start && zero + 1 < text.size() && text[zero] == '0' && isdigit(static_cast<unsigned char>(text[zero + 1])))
      return true;
  }
  return false;
}

// The input ends inside a word json-c reads whole before it checks it (a
// number, or the start of NaN or Infinity), outside any string: a word no
// input could complete reads to json-c as input that ended too soon.
bool ends_in_unchecked_word(std::string_view text) {
  bool in_string = false;
  size_t word = 0;
  for (size_t i = 0; i < text.size(); i++) {
    if (in_string && text[i] == '\\') i++;
    else if (text[i] == '"') in_string = !in_string;
    if (!isalnum(static_cast<unsigned char>(text[i])) && !strchr(".+-", text[i])) word = i + 1;
  }
  if (in_string || word == text.size()) return false;
  const std::string_view last = text.substr(word);
  for (std::string_view name : {"Infinity", "-Infinity", "NaN"})
    if (name.starts_with(last)) return true;
  return last.find_first_not_of("0123456789.eE+-") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const work_meter meter(work_reader::json_pull);
  reading pull = read_with_pull(text);
  work_bound_check(meter, "json_pull", size, kWorkPerByte, kWorkConstant);
  if (text.find('\0') != std::string::npos) return 0;
  verdict c = read_with_json_c(text, false);
  switch (pull.error) {
    case json_pull_error::none:
      // A number alone needs the end of its input marked for json-c.
      if (c.error == json_tokener_continue) c = read_with_json_c(text, true);
      if (c.error != json_tokener_success || !json_object_equal(pull.tree.get(), c.tree.get())) abort();
      break;
    case json_pull_error::truncated:
      if (c.error != json_tokener_continue) abort();
      break;
    case json_pull_error::too_deep:
      // One container more than the reader takes, empty or not.
      if (read_with_json_c(text, true, JSON_PULL_MAX_DEPTH).error != json_tokener_error_depth) abort();
      break;
    case json_pull_error::malformed:
      // json-c checks a number only once it ends: what it waits for more
      // of may be refused once the end is marked. Input json-c still finds
      // cut then is input the reader should have found cut.
      if (c.error == json_tokener_continue) c = read_with_json_c(text, true);
      if (holds_a_leniency(text)) break;
      if (c.error == json_tokener_success) abort();
      if (c.error == json_tokener_error_parse_eof && !ends_in_unchecked_word(text)) abort();
      break;
    case json_pull_error::unreadable:
    case json_pull_error::no_memory:
      abort();
  }
  return 0;
}
