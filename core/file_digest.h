// Digests of whole files, read a block at a time: SHA-256 for checking a
// download against the digest its publisher announced before anything
// installs it, MD5 for telling whether a rule set's content changed.
#pragma once

#include <string>
#include <string_view>

constexpr size_t SHA256_HEX_LENGTH = 64;

// 0 and the lower-case hexadecimal SHA-256 of the file's bytes, or -1 with
// `out` emptied when the file cannot be read.
int file_sha256_hex(const char *path, std::string *out);
// 0 and the lower-case hexadecimal SHA-256 of the bytes, or -1 with `out`
// emptied.
int text_sha256_hex(std::string_view bytes, std::string *out);
enum class file_digest_status { ok, unopenable, unreadable };
// The lower-case hexadecimal MD5 of the file's bytes in `out` (emptied on
// a failure), and whether the file could be opened and read.
file_digest_status file_md5_hex(const char *path, std::string *out);
// True when `text` is a SHA-256 digest in hexadecimal (either case).
bool sha256_hex_valid(const std::string &text);
// True when both are valid digests of the same bytes (case ignored).
bool sha256_hex_equal(const std::string &a, const std::string &b);
