// Tokenizer and file parser of the UCI text format (see uci_parser.h).
#include "platform/uci_parser.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "platform/fallible_alloc.h"
#include "platform/work_count.h"

std::string uci_parse_error::message() const {
  char tail[64];
  snprintf(tail, sizeof(tail), ") at line %d, byte %d", line, byte);
  return "Parse error (" + reason + tail;
}

namespace {
// Bytes the reader looked at (or copied) once more.
void examined(size_t bytes) { work_count(work_reader::uci_parse, bytes); }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool space(char c) { return blank(c) || c == '\n'; }

// Line breaks in a span, found by memchr rather than byte by byte: a value
// may run to tens of megabytes.
int line_breaks(std::string_view span) {
  examined(span.size());
  int n = 0;
  for (size_t at = span.find('\n'); at != std::string_view::npos; at = span.find('\n', at + 1)) ++n;
  return n;
}
}  // namespace

// A word of up to ALLOC_GROW_START bytes grows as strings do; a longer one
// only with memory the allocator has granted. Once refused, the rest of the
// word is passed over.
void uci_tokenizer::take(std::string &out, std::string_view bytes) {
  if (refused_) return;
  examined(bytes.size());
  const size_t need = out.size() + bytes.size();
  if (need > out.capacity() && need > ALLOC_GROW_START && !alloc_try_reserve(&out, need)) {
    refused_ = true;
    std::string().swap(out);
    return;
  }
  out.append(bytes);
}

void uci_tokenizer::begin_line() {
  line_start_ = pos_;
  line_done_ = false;
}

void uci_tokenizer::set_error(std::string reason) {
  error_.reason = std::move(reason);
  // A final LF does not start another line.
  bool after_last_lf = pos_ >= text_.size() && !text_.empty() && text_.back() == '\n';
  error_.line = after_last_lf && line_ > 1 ? line_ - 1 : line_;
  error_.byte = static_cast<int>(pos_ - line_start_);
}

void uci_tokenizer::skip_blanks() {
  const size_t from = pos_;
  while (pos_ < text_.size() && blank(text_[pos_])) ++pos_;
  examined(pos_ - from + 1);
}

bool uci_tokenizer::at_line_end() const {
  return line_done_ || pos_ >= text_.size() || text_[pos_] == '\n';
}

void uci_tokenizer::skip_line() {
  const size_t from = pos_;
  while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  examined(pos_ - from + 1);
  if (pos_ < text_.size()) {
    ++pos_;
    ++line_;
  }
  line_done_ = false;
}

bool uci_tokenizer::at_separator() {
  skip_blanks();
  return !at_line_end() && text_[pos_] == ';';
}

bool uci_tokenizer::take_separator() {
  if (!at_separator()) return false;
  ++pos_;
  return true;
}

bool uci_tokenizer::rest_is_blank() {
  skip_blanks();
  return at_line_end() || text_[pos_] == '#';
}

int uci_tokenizer::next_keyword(std::string &out) {
  out.clear();
  refused_ = false;
  skip_blanks();
  size_t start = pos_;
  while (!at_line_end()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') break;
    if (c == '\0') {
      set_error("NUL byte in input");
      return -1;
    }
    ++pos_;
  }
  examined(pos_ - start);
  take(out, text_.substr(start, pos_ - start));
  return 1;
}

int uci_tokenizer::next_arg(std::string &out) {
  out.clear();
  refused_ = false;
  skip_blanks();
  if (at_line_end()) return 0;
  char c = text_[pos_];
  if (c == '#') {
    line_done_ = true;
    return 0;
  }
  if (c == ';') {
    // Where an argument is expected a ';' is an empty one.
    ++pos_;
    return 1;
  }
  return read_word(out);
}

// A backslash at pos_ and what it escapes: a line break joins the next line,
// any other byte is taken as it is. 1 when something was consumed and the
// word goes on, 0 when the backslash ends the input, -1 for a NUL byte.
int uci_tokenizer::read_escape(std::string &out) {
  const size_t n = text_.size();
  if (pos_ + 1 >= n) {
    ++pos_;
    return 0;
  }
  examined(2);
  char e = text_[pos_ + 1];
  if (e == '\n') {
    pos_ += 2;
    ++line_;
    return 1;
  }
  if (e == '\r' && pos_ + 2 < n && text_[pos_ + 2] == '\n') {
    pos_ += 3;
    ++line_;
    return 1;
  }
  if (e == '\0') {
    ++pos_;
    set_error("NUL byte in input");
    return -1;
  }
  take(out, text_.substr(pos_ + 1, 1));
  pos_ += 2;
  return 1;
}

// Everything up to the next quote is literal: taken as one span. 1, or -1.
int uci_tokenizer::read_single_quoted(std::string &out) {
  const size_t n = text_.size();
  size_t close = text_.find('\'', pos_ + 1);
  size_t end = close == std::string_view::npos ? n : close;
  examined(end - pos_);
  std::string_view span = text_.substr(pos_ + 1, end - pos_ - 1);
  size_t nul = span.find('\0');
  if (nul != std::string_view::npos) {
    line_ += line_breaks(span.substr(0, nul));
    pos_ += 1 + nul;
    set_error("NUL byte in input");
    return -1;
  }
  line_ += line_breaks(span);
  if (close == std::string_view::npos) {
    pos_ = n;
    set_error("EOF with unterminated '");
    return -1;
  }
  take(out, span);
  pos_ = close + 1;
  return 1;
}

// A double-quoted span with its escapes. 1, or -1.
int uci_tokenizer::read_double_quoted(std::string &out) {
  const size_t n = text_.size();
  ++pos_;
  const char stops[3] = {'"', '\\', '\0'};
  size_t *next = next_stop_;
  for (;;) {
    if (pos_ >= n) {
      set_error("EOF with unterminated \"");
      return -1;
    }
    char q = text_[pos_];
    if (q == '"') {
      ++pos_;
      return 1;
    }
    if (q == '\0') {
      set_error("NUL byte in input");
      return -1;
    }
    if (q == '\\') {
      // At the end of the input the loop reports the unterminated quote.
      if (read_escape(out) < 0) return -1;
      continue;
    }
    // A run up to the next quote, escape or NUL goes in at once.
    size_t end = n;
    for (int i = 0; i < 3; ++i) {
      if (next[i] < pos_) {
        next[i] = std::min(text_.find(stops[i], pos_), n);
        examined(next[i] - pos_ + 1);
      }
      end = std::min(end, next[i]);
    }
    std::string_view run = text_.substr(pos_, end - pos_);
    line_ += line_breaks(run);
    take(out, run);
    pos_ = end;
  }
}

// A run of ordinary bytes goes in at once.
void uci_tokenizer::read_plain_run(std::string &out) {
  const size_t n = text_.size();
  size_t start = pos_++;
  while (pos_ < n) {
    char r = text_[pos_];
    if (space(r) || r == '\0' || r == '#' || r == ';' || r == '\'' || r == '"' || r == '\\') break;
    ++pos_;
  }
  examined(pos_ - start);
  take(out, text_.substr(start, pos_ - start));
}

// One argument: unquoted, single-quoted and double-quoted pieces glued
// together until a blank.
int uci_tokenizer::read_word(std::string &out) {
  const size_t n = text_.size();
  // Whether a quote or an escape has been taken in this word so far.
  bool unquoted_only = true;
  while (pos_ < n) {
    examined(1);
    char c = text_[pos_];
    if (space(c)) break;
    if (c == '\0') {
      set_error("NUL byte in input");
      return -1;
    }
    if (c == ';' && !unquoted_only) break; // stays: it separates a command
    if (c == '#' || c == ';') {
      // A comment, or a ';' glued to a plain word: the rest of the line is lost.
      line_done_ = true;
      break;
    }
    if (c == '\'' || c == '"' || c == '\\') unquoted_only = false;
    if (c == '\'') {
      if (read_single_quoted(out) < 0) return -1;
    } else if (c == '"') {
      if (read_double_quoted(out) < 0) return -1;
    } else if (c == '\\') {
      int rc = read_escape(out);
      if (rc < 0) return -1;
      if (rc == 0) break;
    } else {
      read_plain_run(out);
    }
  }
  return 1;
}

namespace {

enum class command { package, config, option, list, invalid };

command command_of(const std::string &word) {
  if (word == "package" || word == "p") return command::package;
  if (word == "config" || word == "c") return command::config;
  if (word == "option" || word == "o") return command::option;
  if (word == "list" || word == "l") return command::list;
  return command::invalid;
}

struct file_parser {
  file_parser(std::string_view text, uci_package &p, bool strict_mode, std::vector<uci_parse_error> *w)
      : tok(text), pkg(p), strict(strict_mode), warnings(w) {}
  uci_tokenizer tok;
  uci_package &pkg;
  bool strict;
  std::vector<uci_parse_error> *warnings;
  uci_section *current = nullptr;
  std::string keyword, arg1, arg2, extra;

  // Which of arg1 and arg2 could not be held (see uci_tokenizer::refused).
  bool refused[2] = {false, false};

  // UCI_OK, UCI_ERR_PARSE with tok.error() set, or UCI_ERR_MEM.
  uci_status line() {
    tok.begin_line();
    if (tok.rest_is_blank()) return UCI_OK;
    for (;;) {
      // A ';' must be followed by another command: nothing after it, or
      // another ';', is an invalid command. A keyword too long to hold is
      // no command either.
      if (tok.next_keyword(keyword) < 0) return UCI_ERR_PARSE;
      uci_status st = run(command_of(keyword));
      if (st != UCI_OK) return st;
      if (!tok.take_separator()) return UCI_OK;
    }
  }

  uci_status fail(const char *reason) {
    tok.set_error(reason);
    return UCI_ERR_PARSE;
  }

  // Reads up to `max` arguments (a missing one is left empty). Words
  // after them are ignored when empty ('' or "") and an error otherwise,
  // found before the command changes anything; a word too long to hold is
  // not empty.
  uci_status args(int max) {
    arg1.clear();
    arg2.clear();
    refused[0] = refused[1] = false;
    std::string *outs[2] = {&arg1, &arg2};
    for (int i = 0; i < max; ++i) {
      int r = tok.next_arg(*outs[i]);
      if (r < 0) return UCI_ERR_PARSE;
      if (r == 0) return UCI_OK;
      refused[i] = tok.refused();
    }
    while (!tok.at_separator()) {
      int r = tok.next_arg(extra);
      if (r < 0) return UCI_ERR_PARSE;
      if (r == 0) return UCI_OK;
      if (!extra.empty() || tok.refused()) return fail("too many arguments");
    }
    return UCI_OK;
  }

  // A new section made current; UCI_ERR_MEM when the package has no room.
  uci_status open_section(bool anonymous) {
    current = uci_package_add_section(pkg, arg1, anonymous ? "" : arg2, anonymous);
    return current ? UCI_OK : UCI_ERR_MEM;
  }

  uci_status config() {
    if (args(2) != UCI_OK) return UCI_ERR_PARSE;
    // A type or name of any length can be valid: one too long to hold
    // cannot be checked, and the package cannot be held without it.
    if (refused[0] || refused[1]) return UCI_ERR_MEM;
    if (arg1.empty()) return fail("insufficient arguments");
    if (!uci_valid_type(arg1)) return fail("invalid character in type field");
    if (!arg2.empty() && !uci_valid_name(arg2)) return fail("invalid character in name field");
    if (arg2.empty()) return open_section(true);
    uci_section *existing = pkg.find_section(arg2);
    if (!existing) return open_section(false);
    if (existing->type != arg1) {
      if (strict) return fail("section of different type overwrites prior section with same name");
      tok.set_error("section of different type overwrites prior section with same name");
      if (warnings) warnings->push_back(tok.error());
      existing->type = arg1;
    }
    current = existing;
    return UCI_OK;
  }

  // An option or list item; a value too long to hold leaves the option
  // refused, and the rest of the package is still read.
  uci_status option(command cmd) {
    if (!current) return fail("option/list command found before the first section");
    if (args(2) != UCI_OK) return UCI_ERR_PARSE;
    if (refused[0]) return UCI_ERR_MEM;
    if (arg1.empty()) return fail("insufficient arguments");
    if (!uci_valid_name(arg1)) return fail("invalid character in name field");
    const uci_option_type type = cmd == command::list ? uci_option_type::list : uci_option_type::string;
    uci_edit edit = uci_edit::done;
    if (refused[1])
      edit = uci_section_refuse_option(*current, arg1, type);
    else if (cmd == command::list)
      edit = uci_section_add_list(*current, arg1, std::move(arg2));
    else if (!arg2.empty())
      edit = uci_section_set_option(*current, arg1, std::move(arg2));
    return edit == uci_edit::no_room ? UCI_ERR_MEM : UCI_OK;
  }

  uci_status run(command cmd) {
    switch (cmd) {
      case command::invalid:
        return fail("invalid command");
      case command::package:
        if (args(1) != UCI_OK) return UCI_ERR_PARSE;
        if (refused[0]) return UCI_ERR_MEM;
        if (arg1.empty()) return fail("insufficient arguments");
        if (!uci_valid_package_line_name(arg1)) return fail("invalid character in name field");
        return UCI_OK; // the file name names the package
      case command::config:
        return config();
      case command::option:
      case command::list:
        return option(cmd);
    }
    return UCI_OK;
  }
};

// A long list's buffer fitted to its items once the file is read: the room
// its doubling left spare (up to half of it) would otherwise stay for as
// long as the package is kept. A fit the allocator refuses is not made.
void fit_long_lists(uci_package &pkg) {
  for (auto &section : pkg.sections) {
    examined(section->options.size());
    for (auto &o : section->options) {
      const size_t spare = o.items.capacity() - o.items.size();
      if (spare * sizeof(std::string) <= ALLOC_GROW_START || spare <= o.items.size() / 8) continue;
      std::vector<std::string> fitted;
      if (!alloc_try_reserve(&fitted, o.items.size())) continue;
      examined(o.items.size());
      std::move(o.items.begin(), o.items.end(), std::back_inserter(fitted));
      o.items.swap(fitted);
    }
  }
}

}  // namespace

uci_status uci_parse_package_text(std::string_view text, uci_package &pkg, bool strict,
                                  uci_parse_error *error,
                                  std::vector<uci_parse_error> *warnings) {
  file_parser p(text, pkg, strict, warnings);
  while (!p.tok.at_end()) {
    uci_status st = p.line();
    if (st == UCI_ERR_MEM) return st;
    if (st != UCI_OK) {
      if (strict) {
        if (error) *error = p.tok.error();
        return st;
      }
      if (warnings) warnings->push_back(p.tok.error());
    }
    p.tok.skip_line();
  }
  fit_long_lists(pkg);
  return UCI_OK;
}
