// A rule-set file written entry by entry into a temporary file beside its
// target and published in one rename, so a list of any size is written with
// the memory of one entry and the file's buffer:
// {"version":v,"rules":[{"<key>":["a","b"]},{"<key>":[...]}]}. A rule is
// opened by its first entry, so a key without entries leaves no rule, and
// the file is created by the first entry of all: a list with nothing usable
// touches nothing. Entries of one key given together share one rule; a key
// given again later opens another rule (rules of a set match as one).
#pragma once

#include <string>
#include <string_view>

#include "core/file_utils.h"

// The text as a JSON string, quotes included: '"', '\\' and control
// characters escaped, everything else (UTF-8 included) as it is.
void ruleset_append_quoted(file_atomic_writer &file, std::string_view text);

class ruleset_writer {
 public:
  ruleset_writer(const char *path, int version) : path_(path), file_(path), version_(version) {}

  // An entry that needs no escaping: a checked host name in its ASCII form,
  // or a checked address or range.
  void add(std::string_view key, std::string_view entry);
  // Any text, escaped as JSON requires.
  void add_text(std::string_view key, std::string_view text);
  // The entries added so far.
  size_t entries() const { return total_; }
  // 0 once a document with at least one entry replaced the target; -1 (the
  // target as it was) for no entry or a failed write (ERR "Write error: %s").
  // With `keep_empty` a document without entries is published too, as
  // {"version":v,"rules":[]}: a rule set whose emptiness is the answer.
  int publish(bool keep_empty = false);
  // The temporary file could not be created.
  bool create_failed() const { return create_failed_; }

 private:
  // Creates the file and writes the document's head (a failure is noted).
  void open_document();
  void open_rule(std::string_view key);

  std::string path_;
  file_atomic_writer file_;
  int version_;
  std::string key_;    // the open rule's key
  bool open_ = false;  // a rule is open
  bool create_failed_ = false;
  size_t in_rule_ = 0;
  size_t total_ = 0;
};
