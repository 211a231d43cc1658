// Reduction of a proxy link or URL to "scheme://host:port" for log lines,
// status fields and error texts: user names, passwords, UUIDs, keys, paths,
// queries and fragments never pass. Links that carry their server inside
// Base64 (vmess://, legacy ss://) are decoded just far enough to name it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// "scheme://host:port" ("scheme://host" without a port); "scheme://[redacted]"
// when no server can be told safely; "[redacted]" without a scheme; "(none)"
// for a missing or empty text.
std::string kx_redact_url(std::string_view url);
std::string kx_redact_url(const char *url);

// A text another program wrote (an engine's or helper's line, a package
// manager's output, an error curl or nftables gave), for a log line or a bus
// reply: control characters out (C0 and C1, raw or as UTF-8, terminal
// escape sequences, bytes outside UTF-8; a tab or line break becomes a
// blank), every URL in it reduced as kx_redact_url reduces it (also one
// written with JSON's "\/" or percent-encoded whole), the user information
// of one without its scheme ("alice:secret@host"), every UUID and every
// private key's PEM body "[redacted]", and the value of every key named for
// a secret (password, token, private_key, psk, uuid, cookie, "*_key" and
// the like) "[redacted]": in key=value, key: value, JSON and YAML forms,
// quoted or not, each value of a list, and the next word after a flag
// ("--password x"). Time linear in the text's length whatever its shape;
// "[redacted]" alone when the memory for it was refused.
std::string kx_redact_text(std::string_view text);

// What one line of a program's output leaves to the next: a key named for
// a secret whose value is still to come (YAML's "password: |", a JSON
// "password":), a list of secrets still open, or a private key's block.
enum class redact_carry : uint8_t { none, value, list, private_key };

// One line of a longer output (a helper's log, a capture read line by
// line) as kx_redact_text has it, given what the lines before it left in
// `carry`, which it updates for the next.
std::string kx_redact_line(std::string_view line, redact_carry *carry);
// What the lines of `text` leave to the line after them, from `carry` on:
// the lines before one that is shown alone.
void kx_redact_carry_over(std::string_view text, redact_carry *carry);

// A line for a log: redacted whole first (kx_redact_line with `carry` when
// one is given), then cut to at most `max` bytes (the mark included) at a
// character boundary and marked "… [cut N bytes]", N the bytes left out
// and `lost`. `lost`: bytes of the line after `text` that a reader's limit
// kept away, REDACT_LOST_UNKNOWN when some were and how many is not known
// (marked "… [cut]"); a text cut so also loses the piece at its end that
// the rest could have made a secret (the start of a UUID, "user:pass" before
// its "@").
constexpr size_t REDACT_LOST_UNKNOWN = SIZE_MAX;
// What of another program's text a log line shows by default: with the
// line's own words it stays within the 511 characters a line holds.
constexpr size_t REDACT_EXCERPT_MAX = 400;
std::string kx_redact_excerpt(std::string_view text, size_t max, size_t lost = 0, redact_carry *carry = nullptr);
