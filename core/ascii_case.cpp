// ASCII case-insensitive comparisons (see ascii_case.h).
#include "core/ascii_case.h"

#include <algorithm>

bool ascii_ci_equals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_ci_at(a, 0, b); }

size_t ascii_ci_find(std::string_view s, std::string_view text, size_t from, size_t limit) {
  const std::string_view starts = s.substr(0, std::min(limit, s.size()));
  const char first = text.empty() ? 'a' : text[0];
  const bool letter = ascii_fold(first) != first || (first >= 'a' && first <= 'z');
  for (size_t i = letter ? from : starts.find(first, from); i < starts.size();
       i = letter ? i + 1 : starts.find(first, i + 1))
    if (ascii_ci_at(s, i, text)) return i;
  return std::string_view::npos;
}

bool ascii_ci_contains(std::string_view s, std::string_view text) {
  return ascii_ci_find(s, text) != std::string_view::npos;
}
