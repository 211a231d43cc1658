// ASCII case-insensitive comparisons (see ascii_case.h).
#include "core/ascii_case.h"

#include <algorithm>

bool ascii_ci_at(std::string_view s, size_t at, std::string_view text) {
  if (at > s.size() || s.size() - at < text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (ascii_fold(s[at + i]) != ascii_fold(text[i])) return false;
  return true;
}

bool ascii_ci_equals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_ci_at(a, 0, b); }

size_t ascii_ci_find(std::string_view s, std::string_view text, size_t from, size_t limit) {
  const size_t end = std::min(limit, s.size());
  for (size_t i = from; i < end; ++i)
    if (ascii_ci_at(s, i, text)) return i;
  return std::string_view::npos;
}

bool ascii_ci_contains(std::string_view s, std::string_view text) {
  return ascii_ci_find(s, text) != std::string_view::npos;
}
