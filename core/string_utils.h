// Bounded text helpers: copies, concatenation and formatting that never run
// past a size and report whether the text was cut, the strict integer parser
// used for numeric options, and quoting of a text as one shell word.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Copy at most size - 1 characters of src and terminate. Nothing happens when
// dst or src is missing or size is 0. Returns the number of characters copied.
size_t safe_strcpy(char *dst, const char *src, size_t size);
// The same limit for a std::string target: dst becomes src cut to size - 1
// characters (empty for size 0). Returns the number of characters kept.
size_t safe_strcpy(std::string &dst, std::string_view src, size_t size);

// vsnprintf into buf; 1 when the whole text fitted (0 <= length < size), 0 when
// it was cut or formatting failed. buf is always terminated when size > 0.
int safe_snprintf(char *buf, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The same limit for a std::string target: out holds at most size - 1 characters.
int safe_snprintf(std::string &out, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Unbounded formatting into a new string (empty when formatting fails).
std::string str_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A copy of the text, none for a missing one and none, after an ERR line,
// when the memory for it was refused.
std::optional<std::string> safe_strdup(const char *text);

// The text as a 32-bit signed decimal number, or def: strtol base 10 (leading
// white space and a sign accepted), no digits, overflow or a value outside the
// int range give def; after the number only blanks, tabs, CR and LF may follow.
int safe_atoi_default(const char *text, int def);
int safe_atoi_default(const std::string &text, int def);
int safe_atoi(const char *text);
int safe_atoi(const std::string &text);

// Append src to the text already in dst (a buffer of size bytes, size >= 1).
// 1 when all of src fitted, 0 when it was cut or the buffer was already full.
int safe_strcat_nonnull(char *dst, const char *src, size_t size);
// safe_strcat_nonnull for a source; 0 for a missing one.
int safe_strcat(char *dst, const char *src, size_t size);
// The same limit for a std::string: dst never grows beyond size - 1 characters.
int safe_strcat(std::string &dst, std::string_view src, size_t size);

// RFC 3986 percent-encoding of everything but the unreserved characters
// (letters, digits, "-", ".", "_", "~"): a value for a URL path or query.
std::string url_escape_unreserved(std::string_view text);
// The same, with no text (null) as the empty text.
inline std::string url_escape_unreserved(const char *text) {
  return url_escape_unreserved(std::string_view(text ? text : ""));
}

// Write src as one single-quoted shell word ('it'\''s' for it's). 1 on
// success, 0 when it does not fit size (nothing written then).
int shell_quote(const char *src, char *dst, size_t size);
// The quoted word as a new string. The text ends at its first NUL byte, as the
// shell would see it, so the word always stays well-formed.
std::string shell_quote(std::string_view src);

// 1 when the outbound tag is missing, empty or "direct-out", else 0.
int is_direct_or_empty_tag(const char *tag);
int is_direct_or_empty_tag(std::string_view tag);

// The non-empty lines of a text, without their newlines.
std::vector<std::string> text_non_empty_lines(std::string_view text);
