// A strict JSON pull reader over block input (see json_pull.h).
#include "core/json_pull.h"

#include <cstring>

#include "platform/fallible_alloc.h"
#include "platform/work_count.h"

namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The characters of a number or a literal: what follows is a separator.
bool is_word(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.'; }

// How far a word is a number -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?:
// whole, or cut where a digit is due (more input could still make it one:
// what a document cut inside a number ends with), or not at all.
enum class number_shape : uint8_t { none, cut, whole };

number_shape shape_of_number(std::string_view t) {
  size_t i = 0;
  bool cut = false;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    cut = cut || (i == from && i == t.size());
    return i > from || i == t.size();
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return number_shape::none;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return number_shape::none;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return number_shape::none;
  }
  if (i != t.size()) return number_shape::none;
  return cut ? number_shape::cut : number_shape::whole;
}

// The start of true, false or null.
bool is_cut_literal(std::string_view t) {
  const std::string_view literal = t[0] == 't' ? "true" : t[0] == 'f' ? "false" : "null";
  return literal.starts_with(t);
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point's UTF-8 bytes; their count.
size_t utf8_encode(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

constexpr uint32_t kHighSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateEnd = 0xE000;

}  // namespace

int json_pull_reader::peek() {
  if (in_.pos() == in_.end() && !in_.refill()) return -1;
  return static_cast<unsigned char>(*in_.pos());
}

bool json_pull_reader::skip_space() {
  for (;;) {
    const char *p = in_.pos();
    while (p < in_.end() && is_space(*p)) ++p;
    work_count(work_reader::json_pull, static_cast<uint64_t>(p - in_.pos()));
    in_.advance(static_cast<size_t>(p - in_.pos()));
    if (p < in_.end()) return true;
    if (!in_.refill()) return false;
  }
}

bool json_pull_reader::keep(const char *data, size_t length) {
  if (length == 0) return true;
  work_count(work_reader::json_pull, length);
  if (!alloc_grow_for(&token_, length)) {
    fail(json_pull_error::no_memory);
    return false;
  }
  token_.append(data, length);
  return true;
}

bool json_pull_reader::keep_string(const char *data, size_t length) {
  if (!skipping_) return keep(data, length);
  // A string passed over is checked, never read: its text is not kept.
  work_count(work_reader::json_pull, length);
  return true;
}

json_token json_pull_reader::fail(json_pull_error error) {
  error_ = error;
  token_.clear();
  return json_token::error;
}

json_token json_pull_reader::after_value(json_token token) {
  expect_ = depth_ == 0 ? expect::done : expect::comma_or_end;
  return token;
}

json_token json_pull_reader::close(bool object) {
  in_.advance(1);
  --depth_;
  objects_ &= ~(uint64_t(1) << depth_);
  token_.clear();
  return after_value(object ? json_token::object_end : json_token::array_end);
}

json_token json_pull_reader::cut() {
  return fail(in_.failed() ? json_pull_error::unreadable : json_pull_error::truncated);
}

bool json_pull_reader::read_escape() {
  int c = peek();
  if (c < 0) return cut(), false;
  in_.advance(1);
  char plain = 0;
  switch (c) {
    case '"': case '\\': case '/': plain = static_cast<char>(c); break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail(json_pull_error::malformed), false;
  }
  if (plain) return keep_string(&plain, 1);
  // Four hex digits, and for a high surrogate its low half right after.
  auto unit = [this](uint32_t &out) {
    work_count(work_reader::json_pull, 4);
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(peek());
      if (h < 0) return false;
      in_.advance(1);
      out = out << 4 | static_cast<uint32_t>(h);
    }
    return true;
  };
  // The byte the escape needed next is not there: the input was cut inside
  // it, or it is not JSON.
  auto wrong_next = [this] { return (peek() < 0 ? cut() : fail(json_pull_error::malformed)), false; };
  uint32_t cp = 0;
  if (!unit(cp)) return wrong_next();
  if (cp >= kHighSurrogateFirst && cp < kLowSurrogateFirst) {
    uint32_t low = 0;
    if (peek() != '\\' || (in_.advance(1), peek() != 'u')) return wrong_next();
    in_.advance(1);
    if (!unit(low)) return wrong_next();
    if (low < kLowSurrogateFirst || low >= kSurrogateEnd) return fail(json_pull_error::malformed), false;
    cp = 0x10000 + ((cp - kHighSurrogateFirst) << 10) + (low - kLowSurrogateFirst);
  } else if ((cp >= kLowSurrogateFirst && cp < kSurrogateEnd) || cp == 0) {
    // A lone half has no character; a NUL would cut the text wherever it
    // is passed on as a C string.
    return fail(json_pull_error::malformed), false;
  }
  char bytes[4];
  return keep_string(bytes, utf8_encode(cp, bytes));
}

bool json_pull_reader::read_string() {
  token_.clear();
  for (;;) {
    const char *from = in_.pos();
    const char *p = from;
    while (p < in_.end() && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    work_count(work_reader::json_pull, static_cast<uint64_t>(p - from) + 1);
    if (!keep_string(from, static_cast<size_t>(p - from))) return false;
    in_.advance(static_cast<size_t>(p - from));
    if (p == in_.end()) {
      if (in_.refill()) continue;
      return cut(), false;
    }
    in_.advance(1);
    if (*p == '"') return true;
    if (*p != '\\') return fail(json_pull_error::malformed), false;  // a raw control character
    if (!read_escape()) return false;
  }
}

bool json_pull_reader::read_word(bool *at_end) {
  token_.clear();
  for (;;) {
    const char *from = in_.pos();
    const char *p = from;
    while (p < in_.end() && is_word(*p)) ++p;
    work_count(work_reader::json_pull, static_cast<uint64_t>(p - from) + 1);
    if (!keep(from, static_cast<size_t>(p - from))) return false;
    in_.advance(static_cast<size_t>(p - from));
    if (p < in_.end()) break;
    if (!in_.refill()) {
      *at_end = true;
      break;
    }
  }
  if (in_.failed()) return fail(json_pull_error::unreadable), false;
  return true;
}

json_token json_pull_reader::value(char c) {
  if (c == '{' || c == '[') {
    if (depth_ == JSON_PULL_MAX_DEPTH) return fail(json_pull_error::too_deep);
    in_.advance(1);
    if (c == '{') objects_ |= uint64_t(1) << depth_;
    ++depth_;
    token_.clear();
    expect_ = c == '{' ? expect::key_or_object_end : expect::value_or_array_end;
    return c == '{' ? json_token::object_begin : json_token::array_begin;
  }
  if (c == '"') {
    in_.advance(1);
    return read_string() ? after_value(json_token::string) : json_token::error;
  }
  if (!is_word(c)) return fail(json_pull_error::malformed);
  bool at_end = false;
  if (!read_word(&at_end)) return json_token::error;
  // The word is read again: as a literal, and as a number.
  work_count(work_reader::json_pull, token_.size() + 1);
  if (token_ == "true" || token_ == "false" || token_ == "null") return after_value(json_token::literal);
  const number_shape shape = shape_of_number(token_);
  if (shape == number_shape::whole) return after_value(json_token::number);
  const bool cut_word = at_end && (shape == number_shape::cut || is_cut_literal(token_));
  return cut_word ? cut() : fail(json_pull_error::malformed);
}

json_token json_pull_reader::next() {
  if (error_ != json_pull_error::none) return json_token::error;
  for (;;) {
    work_count(work_reader::json_pull);
    if (!skip_space()) {
      if (in_.failed()) return fail(json_pull_error::unreadable);
      if (expect_ == expect::done) return json_token::end;
      return fail(json_pull_error::truncated);
    }
    const char c = *in_.pos();
    switch (expect_) {
      case expect::done: return fail(json_pull_error::malformed);
      case expect::value: return value(c);
      case expect::value_or_array_end: return c == ']' ? close(false) : value(c);
      case expect::key_or_object_end:
        if (c == '}') return close(true);
        [[fallthrough]];
      case expect::key:
        if (c != '"') return fail(json_pull_error::malformed);
        in_.advance(1);
        if (!read_string()) return json_token::error;
        if (!skip_space()) return cut();
        if (*in_.pos() != ':') return fail(json_pull_error::malformed);
        in_.advance(1);
        expect_ = expect::value;
        return json_token::key;
      case expect::comma_or_end:
        if (c == ',') {
          in_.advance(1);
          expect_ = in_object() ? expect::key : expect::value;
          continue;
        }
        if (c == (in_object() ? '}' : ']')) return close(in_object());
        return fail(json_pull_error::malformed);
    }
  }
}

bool json_pull_reader::skip() {
  // Only right after a container opened is there anything to pass over.
  if (expect_ != expect::key_or_object_end && expect_ != expect::value_or_array_end) return error_ == json_pull_error::none;
  const int outer = depth_ - 1;
  skipping_ = true;
  for (;;) {
    json_token t = next();
    if (t == json_token::error || (depth_ == outer && (t == json_token::object_end || t == json_token::array_end))) {
      skipping_ = false;
      return t != json_token::error;
    }
  }
}

const char *json_pull_error_text(json_pull_error error) {
  switch (error) {
    case json_pull_error::none: return "is complete";
    case json_pull_error::unreadable: return "cannot be read";
    case json_pull_error::truncated: return "ends before its document does";
    case json_pull_error::malformed: return "is not valid JSON";
    case json_pull_error::too_deep: return "nests deeper than a list can";
    case json_pull_error::no_memory: return "holds an entry larger than the memory available";
  }
  return "cannot be read";
}
