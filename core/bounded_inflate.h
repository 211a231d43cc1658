// The one inflater of the program: every compressed stream that comes from
// outside (a binary rule set, a gzip subscription body, the document of an
// Amnezia link) is inflated here and never past the caller's cap, so a
// stream of a few bytes that would inflate to gigabytes costs what the cap
// allows and no more. The output is kept, grown as it comes with each growth
// asked of the allocator first, or only counted. Work counted
// (work_reader::inflate): the bytes taken in and the bytes given out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The wrapping around the deflate data.
enum class inflate_wrap : uint8_t { zlib, gzip };

enum class inflate_outcome : uint8_t {
  complete,   // one whole stream; `rest` bytes follow its end
  too_large,  // it inflates past the cap: stopped one byte past it
  damaged,    // not a stream of that wrapping, or one cut short
  no_memory,  // the memory for the inflater or the kept output was refused
};

struct inflate_result {
  inflate_outcome outcome = inflate_outcome::damaged;
  size_t produced = 0;            // bytes inflated, at most cap + 1
  size_t rest = 0;                // complete: the input bytes after the stream
  int code = 0;                   // zlib's last answer
  const char *detail = nullptr;   // zlib's message for a damaged stream, or none
};

// Inflates the one stream at the start of `packed`. With `out` the output is
// appended to it (a refused growth is no_memory, *out then holding what came
// before); without, it is only counted.
inflate_result inflate_bounded(std::string_view packed, inflate_wrap wrap, size_t cap, std::string *out = nullptr);
