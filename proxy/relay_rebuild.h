// Link list rebuilding from page text: a subscription that passed through a
// web-page translation relay comes back with links broken across lines,
// invisible characters inserted and names wrapped. This rebuilds one of the
// clean forms the subscription parser reads: a link list, a JSON document or
// a Clash YAML document (Base64 text decoded and rebuilt recursively).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/work_count.h"

enum relay_kind : int { RELAY_KIND_NONE = 0, RELAY_KIND_URI_LIST = 1, RELAY_KIND_JSON = 2, RELAY_KIND_YAML = 3 };

// The text is a whole page converted to text (not the content of a block).
constexpr unsigned RELAY_REBUILD_HTML = 1;

// The relay readers count the bytes they examine, each time they examine
// them (platform/work_count.h); a search of `text` from `from` examined
// what lies before where it ended (`found`, npos: at the text's end).
inline void relay_count(size_t bytes) { work_count(work_reader::relay_page, bytes); }
inline void relay_count_search(std::string_view text, size_t from, size_t found) {
  const size_t end = std::min(found, text.size());
  relay_count(end > from ? end - from : 0);
}

// A text of the relay extraction, as large as the page makes it: every
// growth asks for its memory. Once a growth, or a scratch buffer the work on
// this text needs, is refused, `refused` names what the memory was for and
// every later append does nothing.
struct RelayTextBuffer {
  explicit RelayTextBuffer(const char *what) : what(what) {}

  std::string text;
  const char *what;  // what the text is
  const char *refused = nullptr;

  bool overflow() const { return refused != nullptr; }
  bool reserve(size_t capacity);
  bool append(std::string_view piece);
  bool append(char c) { return append(std::string_view(&c, 1)); }
  // A scratch buffer for the work on this text was refused.
  void refuse(const char *scratch) {
    if (!refused) refused = scratch;
  }
};

// Appends the rebuilt text (ending with a newline) to out and returns its
// kind; on RELAY_KIND_NONE out is left as it was.
int subscription_rebuild_list(RelayTextBuffer &out, std::string_view text, unsigned flags, int depth,
                              unsigned *entries);

// CR LF and a lone CR become LF, in place: the rebuilding then reads the
// text where it is.
void relay_unify_line_ends(std::string *text);

// Whether a text that starts with the scheme makes a plausible proxy link.
bool relay_plausible_proxy_link(std::string_view scheme, std::string_view text);
