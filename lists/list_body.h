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

// What the data of a binary rule set may inflate to, checked as it inflates
// (the check stops one byte past it, so a stream of zeros costs what the cap
// allows, not what it would inflate to). The largest rule set one list may
// be is 32 MiB: the largest body a download keeps, which is also the largest
// JSON list the daemon converts, and a rule set in binary form is smaller
// than the same rules in JSON. Within that, a body inflates to at most 10
// times its size, taken up to whole MiB, and never less than 1 MiB: a rule
// set's records deflate to a half or a third of their size, and a cap that
// follows the size keeps the check's cost linear in it (a stream of zeros
// costs a few times what a rule set of its size does, where inflating it
// whole cost two hundred times that).
constexpr size_t LISTS_SRS_INFLATED_MAX = size_t(32) << 20;
constexpr size_t LISTS_SRS_INFLATE_RATIO_MAX = 10;
constexpr size_t LISTS_SRS_INFLATED_FLOOR = size_t(1) << 20;
// The cap for a body whose rule-set data is `packed` bytes.
size_t lists_srs_inflated_cap(size_t packed);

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
