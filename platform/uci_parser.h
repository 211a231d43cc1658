// Reader of the UCI text format: the tokenizer (quotes, escapes, comments,
// line joins, ';' separators) and the file parser that builds a package from
// it, with the platform's error reasons and its strict and lenient modes.
// Every byte is treated as hostile: the reader never reads out of bounds and
// answers bad input with a parse error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/uci_model.h"

struct uci_parse_error {
  std::string reason;
  int line = 0; // physical line of the cursor, 1-based
  int byte = 0; // cursor offset in the logical line that holds the command
  // "Parse error (<reason>) at line <n>, byte <m>"
  std::string message() const;
};

// Splits text into the arguments of commands, one logical line at a time. A
// logical line ends at a LF that is not inside quotes and not joined by a
// backslash, or earlier at a comment or at a ';' glued to a plain word.
//
// The ';' rules are the platform's: a ';' that ends a word holding a quote or
// an escape stays and separates the next command (`option a 'b';option c d`);
// one glued to a plain word ends the line there (`option a b;option c d`
// loses the rest); one standing where an argument is expected is an empty
// argument (`config t ;` is an anonymous section).
class uci_tokenizer {
 public:
  explicit uci_tokenizer(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // Marks the start of a logical line; call before the first argument of it.
  void begin_line();
  // True when the rest of the logical line is blank or a comment.
  bool rest_is_blank();
  // The keyword of a command as it stands in the text, up to a space, TAB,
  // CR or LF: quotes, escapes and other bytes glued to it are part of it, so
  // `'config'`, `c\onfig` and `config<VT>t` are no keywords. 1 or -1 (NUL).
  int next_keyword(std::string &out);
  // Next argument of the current command: 1 one was read into `out`, 0 the
  // command has no more (end of line or comment ahead), -1 error.
  int next_arg(std::string &out);
  // True when a ';' separates another command here; it is then consumed.
  bool take_separator();
  // True when a ';' separating another command comes next (not consumed).
  bool at_separator();
  // Moves past the end of the current logical line (after its LF).
  void skip_line();
  // True when memory was refused for the word read last: it was read to its
  // end, but `out` holds nothing of it.
  bool refused() const { return refused_; }
  const uci_parse_error &error() const { return error_; }
  // Fills an error at the cursor.
  void set_error(std::string reason);

 private:
  void skip_blanks();
  bool at_line_end() const;
  int read_word(std::string &out);
  int read_single_quoted(std::string &out);
  int read_double_quoted(std::string &out);
  void read_plain_run(std::string &out);
  int read_escape(std::string &out);
  void take(std::string &out, std::string_view bytes);

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_start_ = 0;
  int line_ = 1;
  bool line_done_ = false; // comment or glued ';' ended the logical line
  bool refused_ = false;   // the word being read could not be held
  // Where the next '"', '\\' and NUL of the text are, from some earlier
  // point on: each is looked for again only once the cursor has passed it,
  // so the text is searched once for each, however many double-quoted
  // words it holds.
  size_t next_stop_[3] = {0, 0, 0};
  uci_parse_error error_;
};

// Parses a whole file body into `pkg` (whose name is already set). Strict
// mode stops at the first error; lenient mode records each error in
// `warnings`, skips the bad line and carries on (and lets a section change
// type, merging the options).
//
// Memory for a file of any size is asked of the allocator as a result: an
// option's value or list that cannot be held is kept as a refused option
// (see uci_option) and the parse goes on; UCI_ERR_MEM in either mode when
// the package cannot take a section or option at all, or a name, type or
// keyword cannot be held.
uci_status uci_parse_package_text(std::string_view text, uci_package &pkg, bool strict,
                                  uci_parse_error *error,
                                  std::vector<uci_parse_error> *warnings = nullptr);
