// Base64 decoding with caller-chosen blank and padding rules (see base64.h).
#include "core/base64.h"

#include <cstdint>

#include "platform/fallible_alloc.h"

namespace {

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Room for `capacity` bytes, or none with the refusal noted: the text being
// decoded may be a whole subscription.
bool reserve_or_note(std::string *text, size_t capacity, bool *no_memory) {
  if (alloc_try_reserve(text, capacity)) return true;
  if (no_memory) *no_memory = true;
  return false;
}

// The characters that carry the text, white space left out, read in place:
// the text may be a whole subscription, and a cleaned copy of it would only
// add to what decoding it costs.
class clean_cursor {
 public:
  explicit clean_cursor(std::string_view text) : text_(text) {}
  // The next character, or '=' once the text is used up (the padding a
  // short last group is given).
  char next() {
    while (pos_ < text_.size() && is_c_space(text_[pos_])) pos_++;
    return pos_ < text_.size() ? text_[pos_++] : '=';
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Bit by bit over the first `length` characters: a trailing lone character
// contributes no whole byte.
std::optional<std::string> decode_trailing(std::string_view text, size_t length, bool *no_memory) {
  std::string out;
  if (!reserve_or_note(&out, length / 4 * 3 + 2, no_memory)) return std::nullopt;
  clean_cursor cursor(text);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    int v = base64_char_value(cursor.next());
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Groups of four over `length` characters, the last group padded with '='.
std::optional<std::string> decode_groups(std::string_view text, size_t length, bool final_only, bool *no_memory) {
  const size_t groups = (length + 3) / 4;
  std::string out;
  if (!reserve_or_note(&out, groups * 3, no_memory)) return std::nullopt;
  clean_cursor cursor(text);
  for (size_t g = 0; g < groups; ++g) {
    const char q[4] = {cursor.next(), cursor.next(), cursor.next(), cursor.next()};
    const bool last = g + 1 == groups;
    int a = base64_char_value(q[0]), b = base64_char_value(q[1]);
    if (a < 0 || b < 0) return std::nullopt;
    int c = q[2] == '=' ? -1 : base64_char_value(q[2]);
    int d = q[3] == '=' ? -1 : base64_char_value(q[3]);
    if (final_only && ((q[2] == '=' && (q[3] != '=' || !last)) || (q[3] == '=' && !last))) return std::nullopt;
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    if (c >= 0) out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
    if (c >= 0 && d >= 0) out.push_back(static_cast<char>(((c & 0x03) << 6) | d));
  }
  return out;
}

}  // namespace

int base64_char_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

std::optional<std::string> base64_decode(std::string_view text, base64_rules rules, bool *no_memory) {
  if (no_memory) *no_memory = false;
  // First the characters are checked and counted: the number that carries
  // the text, and that number without the "=" at its end.
  size_t length = 0, unpadded = 0;
  for (char c : text) {
    if (is_c_space(c)) {
      if (!rules.skip_space) return std::nullopt;
      continue;
    }
    if (c != '=' && base64_char_value(c) < 0) return std::nullopt;
    ++length;
    if (c != '=') unpadded = length;
  }
  if (rules.padding == base64_padding::trailing) return decode_trailing(text, unpadded, no_memory);
  return decode_groups(text, length, rules.padding == base64_padding::final_group, no_memory);
}

std::string base64_encode(std::string_view bytes, bool url_alphabet, bool pad) {
  const char *a = url_alphabet ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += a[(v >> 18) & 63], out += a[(v >> 12) & 63], out += a[(v >> 6) & 63], out += a[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = byte(i) << 16;
  if (rest == 2) v |= byte(i + 1) << 8;
  out += a[(v >> 18) & 63], out += a[(v >> 12) & 63];
  if (rest == 2) out += a[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}
