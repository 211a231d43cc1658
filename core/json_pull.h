// A reader of one JSON document token by token, from a file read in blocks
// or from text in memory. Lists and rule sets run to hundreds of thousands of
// entries: they are taken entry by entry, never parsed into a tree, and only
// the token being read is held. The reader is strict (RFC 8259): a document
// it accepts is one every JSON reader accepts, so a file the engine would
// refuse is never read as a shorter list. Its work is counted
// (work_reader::json_pull): each byte is looked at a few times at most,
// whatever the document holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/block_input.h"

enum class json_token : uint8_t {
  object_begin,
  object_end,
  array_begin,
  array_end,
  key,      // a member name; its value is the next token
  string,   // a string value
  number,   // a number value
  literal,  // true, false or null
  end,      // the document is complete and nothing but white space follows
  error,    // see error(); every later call returns error again
};

enum class json_pull_error : uint8_t {
  none,
  unreadable,  // the file cannot be opened or read
  truncated,   // the input ends inside the document
  malformed,   // anything that is not JSON, or text after the document
  too_deep,    // containers nested past JSON_PULL_MAX_DEPTH
  no_memory,   // a token longer than the memory the system grants
};

// Nesting a rule set, a list or a subscription never comes near.
constexpr int JSON_PULL_MAX_DEPTH = 64;

class json_pull_reader {
 public:
  explicit json_pull_reader(const char *path) : in_(path) {}
  // The text must outlive the reader.
  explicit json_pull_reader(std::string_view text) : in_(text) {}
  json_pull_reader(const json_pull_reader &) = delete;
  json_pull_reader &operator=(const json_pull_reader &) = delete;

  json_token next();
  // A key or string unescaped (UTF-8); a number or literal as written. Valid
  // until the next call.
  std::string_view text() const { return token_; }
  // The containers open after the last token.
  int depth() const { return depth_; }
  json_pull_error error() const { return error_; }
  // After object_begin or array_begin: reads up to and including the
  // matching end; after any other token nothing. False on an error.
  bool skip();

 private:
  enum class expect : uint8_t { value, value_or_array_end, key_or_object_end, key, comma_or_end, done };

  json_token fail(json_pull_error error);
  // The input ended inside the document (or its file failed).
  json_token cut();
  json_token value(char c);
  json_token close(bool object);
  json_token after_value(json_token token);
  bool in_object() const { return (objects_ >> (depth_ - 1)) & 1u; }
  int peek();  // the next byte, or -1 at the end of the input
  bool skip_space();
  bool read_string();
  bool read_escape();
  // *at_end: the word ran to the end of the input.
  bool read_word(bool *at_end);
  bool keep(const char *data, size_t length);
  bool keep_string(const char *data, size_t length);

  block_input in_;
  std::string token_;
  uint64_t objects_ = 0;  // bit d: the container at depth d + 1 is an object
  int depth_ = 0;
  expect expect_ = expect::value;
  json_pull_error error_ = json_pull_error::none;
  bool skipping_ = false;  // inside skip(): tokens are checked, their text not kept
};

// "cannot be read", "ends before its document does" ...: what a log line
// says after the file's name.
const char *json_pull_error_text(json_pull_error error);
