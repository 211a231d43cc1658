// Comparisons that ignore the case of ASCII letters, on text seen in place
// (a relay page, a header or YAML key): strncasecmp wants terminated text
// and stops at a NUL, these compare every byte of the views they are given.
#pragma once

#include <cstddef>
#include <string_view>

// The letter in lower case; any other byte as it is.
inline char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s holds text at `at`. Every tag of a relay page asks it, some
// more than once: it stays inline.
inline bool ascii_ci_at(std::string_view s, size_t at, std::string_view text) {
  if (at > s.size() || s.size() - at < text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (ascii_fold(s[at + i]) != ascii_fold(text[i])) return false;
  return true;
}
bool ascii_ci_equals(std::string_view a, std::string_view b);
// The first place at or after `from` where s holds text and that begins
// before `limit`; npos when there is none. A text that begins with a byte
// other than a letter ("<head", "</pre") is compared only where that byte
// stands.
size_t ascii_ci_find(std::string_view s, std::string_view text, size_t from = 0,
                     size_t limit = std::string_view::npos);
bool ascii_ci_contains(std::string_view s, std::string_view text);
