// Cutting and copying text without splitting a UTF-8 character: the one
// place that decides where a character ends, for log lines, parser messages,
// bus replies and notification texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Largest prefix length of at most max bytes that does not split a UTF-8
// sequence. Only a sequence whose lead byte is within three bytes of the cut
// is stepped back over, so a run of stray continuation bytes is cut at max
// rather than dropped whole.
size_t utf8_cut_length(std::string_view text, size_t max);

// Length of the well-formed UTF-8 sequence that starts at `at` (1 for an
// ASCII byte), 0 when none does: a stray, truncated or overlong sequence, a
// surrogate, or a value above U+10FFFF.
size_t utf8_sequence_length(std::string_view text, size_t at);

// Copies at most size - 1 bytes of src (up to its NUL) without splitting a
// UTF-8 sequence and blanks control characters (0x00-0x1F, 0x7F). A sequence
// whose continuation bytes are missing counts as its lead byte alone, which is
// copied as it is. A null source or a size of 0 gives "".
void utf8_truncate_copy(std::string &dest, size_t size, const char *src);

// Copies at most max_bytes of src (up to its NUL) without splitting a UTF-8
// sequence; control characters become blanks and every byte that does not
// belong to a well-formed sequence (stray, truncated, overlong, surrogate)
// becomes "?". A null source gives "".
std::string utf8_sanitized_copy(const char *src, size_t max_bytes);

// Whether the bytes are well-formed UTF-8 (no overlong form, surrogate, value
// above U+10FFFF or truncated sequence); on failure the offset of the first
// byte of the bad sequence.
bool utf8_text_valid(const char *text, size_t length, size_t *offset);

// Longest quote of outside data (a list entry, a name or version a server
// sent) that log lines carry.
constexpr size_t UTF8_LOG_QUOTE_MAX = 128;

// Outside text made safe to quote in a log line: well-formed UTF-8 is kept,
// a backslash becomes "\\", and every control byte and every byte outside a
// well-formed sequence becomes "\xNN". The result holds at most max_bytes of
// escaped text; a longer one is cut there, without splitting a character or
// an escape, and ends in "...".
std::string utf8_log_quote(std::string_view text, size_t max_bytes = UTF8_LOG_QUOTE_MAX);
