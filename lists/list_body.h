// Whether a downloaded list body can be used as the format it was taken
// for, and converted in the memory the system has now. A body that cannot is
// refused whole: a text list holding a NUL byte would otherwise reach a
// converter cut at that byte, a broken binary rule set would stop the engine
// at its next start, and a conversion the memory cannot hold would end the
// process.
#pragma once

#include <string>
#include <string_view>

// The binary rule-set versions the engine reads.
constexpr unsigned LISTS_SRS_VERSION_MAX = 5;

// "" when the body is sound for its format (lists_format); otherwise why not,
// in words for a log line.
std::string lists_body_unsound_reason(std::string_view body, int format);

// "" when the memory converting the body takes (lists_conversion_bytes) can
// be had now; otherwise why not, in words for a log line. A list the router
// cannot convert is refused like an unsound one, so the rule set in place
// stays and the process goes on.
std::string lists_body_unfit_reason(std::string_view body, int format);

// The body of a binary rule set without a UTF-8 byte-order mark in front
// (the engine reads the magic at the first byte).
std::string_view lists_srs_bytes(std::string_view body);
