// Whether a downloaded list body can be used as the format it was taken
// for. A body that cannot is refused whole: a text list holding a NUL byte
// would otherwise reach a converter cut at that byte, and a broken binary
// rule set would stop the engine at its next start.
#pragma once

#include <string>
#include <string_view>

// The binary rule-set versions the engine reads.
constexpr unsigned LISTS_SRS_VERSION_MAX = 5;

// "" when the body is sound for its format (lists_format); otherwise why not,
// in words for a log line.
std::string lists_body_unsound_reason(std::string_view body, int format);

// The body of a binary rule set without a UTF-8 byte-order mark in front
// (the engine reads the magic at the first byte).
std::string_view lists_srs_bytes(std::string_view body);
