// Bounded text helpers, the strict integer parser and shell quoting.
#include "core/string_utils.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/logger.h"
#include "platform/fallible_alloc.h"

size_t safe_strcpy(char *dst, const char *src, size_t size) {
  if (dst == nullptr || src == nullptr || size == 0) return 0;
  size_t len = strnlen(src, size - 1);
  memmove(dst, src, len);
  dst[len] = '\0';
  return len;
}

size_t safe_strcpy(std::string &dst, std::string_view src, size_t size) {
  if (size == 0) {
    dst.clear();
    return 0;
  }
  dst.assign(src.substr(0, size - 1));
  return dst.size();
}

int safe_snprintf(char *buf, size_t size, const char *format, ...) {
  if (buf == nullptr || size == 0) return 0;
  if (format == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buf, size, format, args);
  va_end(args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < size ? 1 : 0;
}

namespace {

// Formats into out; returns the full length the text needs, or -1.
int vformat(std::string &out, const char *format, va_list args) {
  out.clear();
  if (format == nullptr) return -1;
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
    return n;
  }
  out.resize(static_cast<size_t>(n) + 1);
  int m = vsnprintf(out.data(), out.size(), format, args);
  if (m < 0) {
    out.clear();
    return -1;
  }
  out.resize(static_cast<size_t>(m));
  return m;
}

}  // namespace

int safe_snprintf(std::string &out, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vformat(out, format, args);
  va_end(args);
  if (n < 0) {
    out.clear();
    return 0;
  }
  if (size == 0) {
    out.clear();
    return 0;
  }
  if (out.size() > size - 1) {
    out.resize(size - 1);
    return 0;
  }
  return 1;
}

std::string str_format(const char *format, ...) {
  std::string out;
  va_list args;
  va_start(args, format);
  int n = vformat(out, format, args);
  va_end(args);
  if (n < 0) out.clear();
  return out;
}

std::optional<std::string> safe_strdup(const char *text) {
  if (text == nullptr) return std::nullopt;
  const size_t length = strlen(text);
  std::string copy;
  if (!alloc_try_reserve(&copy, length)) {
    logger_log(LOG_LEVEL_ERR, "common", "safe_strdup: memory allocation failed for string of length %zu", length);
    return std::nullopt;
  }
  copy.assign(text, length);
  return copy;
}

namespace {

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// text[len] must be a NUL (both callers pass C strings); an embedded NUL
// before len leaves characters strtol never saw, so the text is refused.
int parse_int(const char *text, size_t len, int def) {
  if (text == nullptr || len == 0) return def;
  errno = 0;
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || errno == ERANGE) return def;
  if (value < INT_MIN || value > INT_MAX) return def;
  const char *stop = text + len;
  for (const char *p = end; p < stop; ++p) {
    if (!is_trailing_space(*p)) return def;
  }
  return static_cast<int>(value);
}

}  // namespace

int safe_atoi_default(const char *text, int def) {
  if (text == nullptr) return def;
  return parse_int(text, strlen(text), def);
}

int safe_atoi_default(const std::string &text, int def) {
  return parse_int(text.c_str(), text.size(), def);
}

int safe_atoi(const char *text) { return safe_atoi_default(text, 0); }
int safe_atoi(const std::string &text) { return safe_atoi_default(text, 0); }

int safe_strcat_nonnull(char *dst, const char *src, size_t size) {
  if (dst == nullptr || src == nullptr || size == 0) return 0;
  size_t used = strnlen(dst, size);
  if (used >= size) {
    // Not terminated within the buffer: terminate it and count it as full.
    dst[size - 1] = '\0';
    return src[0] == '\0' ? 1 : 0;
  }
  size_t room = size - 1 - used;
  size_t len = strlen(src);
  size_t take = len < room ? len : room;
  memmove(dst + used, src, take);
  dst[used + take] = '\0';
  return take == len ? 1 : 0;
}

int safe_strcat(char *dst, const char *src, size_t size) {
  if (src == nullptr) return 0;
  return safe_strcat_nonnull(dst, src, size);
}

int safe_strcat(std::string &dst, std::string_view src, size_t size) {
  if (size == 0) return 0;
  if (dst.size() >= size - 1) {
    if (dst.size() > size - 1) dst.resize(size - 1);
    return src.empty() ? 1 : 0;
  }
  size_t room = size - 1 - dst.size();
  if (src.size() <= room) {
    dst.append(src);
    return 1;
  }
  dst.append(src.substr(0, room));
  return 0;
}

int shell_quote(const char *src, char *dst, size_t size) {
  if (src == nullptr || dst == nullptr) return 0;
  size_t needed = 3;
  for (const char *p = src; *p; ++p) needed += (*p == '\'') ? 4 : 1;
  if (needed > size) return 0;
  size_t o = 0;
  dst[o++] = '\'';
  for (const char *p = src; *p; ++p) {
    if (*p == '\'') {
      memcpy(dst + o, "'\\''", 4);
      o += 4;
    } else {
      dst[o++] = *p;
    }
  }
  dst[o++] = '\'';
  dst[o] = '\0';
  return 1;
}

std::string url_escape_unreserved(std::string_view text) {
  static const char *const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string shell_quote(std::string_view src) {
  size_t nul = src.find('\0');
  if (nul != std::string_view::npos) src = src.substr(0, nul);
  std::string out;
  out.reserve(src.size() + 2);
  out.push_back('\'');
  for (char c : src) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

int is_direct_or_empty_tag(const char *tag) {
  if (tag == nullptr) return 1;
  return is_direct_or_empty_tag(std::string_view(tag));
}

int is_direct_or_empty_tag(std::string_view tag) {
  return (tag.empty() || tag == "direct-out") ? 1 : 0;
}

std::vector<std::string> text_non_empty_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
