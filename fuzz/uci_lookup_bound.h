// The bound the UCI targets hold the store's lookups by name to
// (work_reader::text_lookup): a section or option the file names, or a
// record of a delta, is found or placed in the store's indexes in a few
// slots, and takes a few bytes of the input at the least (long runs: 0.7
// per byte at most). A look through the sections or the options per name
// counts one unit per entry looked at and runs past the bound on a package
// of a few hundred of them.
#pragma once

#include <cstdint>

constexpr uint64_t UCI_LOOKUP_PER_BYTE = 8;
