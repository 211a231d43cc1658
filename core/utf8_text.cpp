// Cutting and copying text without splitting a UTF-8 character (see utf8_text.h).
#include "core/utf8_text.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length announced by a lead byte: 2 for 110xxxxx, 3 for 1110xxxx, 4 for
// 11110xxx; 1 for anything else (ASCII, a stray continuation, 0xF8-0xFF).
size_t lead_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Length of the well-formed sequence at p (at most `left` bytes), or 0 when
// it is not one: bad lead, missing continuation, overlong form or surrogate.
size_t well_formed_length(const unsigned char *p, size_t left) {
  unsigned char c = p[0];
  size_t n;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4;
  else
    return 0;
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++)
    if (!is_continuation(p[i])) return 0;
  if (c == 0xE0 && p[1] < 0xA0) return 0;
  if (c == 0xED && p[1] > 0x9F) return 0;
  if (c == 0xF0 && p[1] < 0x90) return 0;
  if (c == 0xF4 && p[1] > 0x8F) return 0;
  return n;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

size_t utf8_cut_length(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t start = max;
  while (start > 0 && max - start < 3 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
  unsigned char lead = static_cast<unsigned char>(text[start]);
  if (start == max || is_continuation(lead) || lead < 0x80) return max;
  return start + lead_length(lead) > max ? start : max;
}

size_t utf8_sequence_length(std::string_view text, size_t at) {
  return at < text.size() ? well_formed_length(reinterpret_cast<const unsigned char *>(text.data()) + at, text.size() - at)
                          : 0;
}

void utf8_truncate_copy(std::string &dest, size_t size, const char *src) {
  dest.clear();
  if (!src || size == 0) return;
  const size_t limit = size - 1;
  size_t i = 0;
  while (src[i] != '\0' && i < limit) {
    size_t len = lead_length(static_cast<unsigned char>(src[i]));
    if (i + len > limit) break;
    size_t taken = 1;
    while (taken < len && src[i + taken] != '\0' && is_continuation(static_cast<unsigned char>(src[i + taken])))
      ++taken;
    if (taken < len) taken = 1;  // a broken sequence counts as its lead byte alone
    dest.append(src + i, taken);
    i += taken;
  }
  for (char &c : dest)
    if (is_control(static_cast<unsigned char>(c))) c = ' ';
}

std::string utf8_sanitized_copy(const char *src, size_t max_bytes) {
  std::string out;
  if (!src) return out;
  const auto *p = reinterpret_cast<const unsigned char *>(src);
  size_t len = strlen(src);
  size_t i = 0;
  while (i < len) {
    size_t n = well_formed_length(p + i, len - i);
    if (n == 0) {
      if (out.size() + 1 > max_bytes) break;
      out.push_back('?');
      i++;
      continue;
    }
    if (out.size() + n > max_bytes) break;
    if (n == 1 && is_control(p[i]))
      out.push_back(' ');
    else
      out.append(src + i, n);
    i += n;
  }
  return out;
}

bool utf8_text_valid(const char *text, size_t length, size_t *offset) {
  if (offset) *offset = 0;
  if (!text) return length == 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  while (i < length) {
    size_t n = well_formed_length(p + i, length - i);
    if (n == 0) {
      if (offset) *offset = i;
      return false;
    }
    i += n;
  }
  return true;
}

std::string utf8_log_quote(std::string_view text, size_t max_bytes) {
  static const char *const kHex = "0123456789abcdef";
  constexpr std::string_view kEllipsis = "...";
  std::string out;
  std::vector<size_t> starts;  // where each kept piece begins, to cut between pieces
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    size_t n = well_formed_length(p + i, text.size() - i);
    char escape[4] = {'\\', 'x', kHex[p[i] >> 4], kHex[p[i] & 0x0F]};
    std::string_view piece;
    if (n == 0 || (n == 1 && is_control(p[i]))) {
      piece = std::string_view(escape, sizeof escape);
      n = 1;
    } else if (p[i] == '\\') {
      piece = "\\\\";
    } else {
      piece = text.substr(i, n);
    }
    if (out.size() + piece.size() > max_bytes) {
      while (!starts.empty() && out.size() + kEllipsis.size() > max_bytes) {
        out.resize(starts.back());
        starts.pop_back();
      }
      out.append(kEllipsis.substr(0, std::min(kEllipsis.size(), max_bytes - out.size())));
      return out;
    }
    starts.push_back(out.size());
    out.append(piece);
    i += n;
  }
  return out;
}
