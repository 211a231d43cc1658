// The bounded inflater (see bounded_inflate.h).
#include "core/bounded_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "platform/fallible_alloc.h"
#include "platform/work_count.h"

namespace {

constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 15 + 16;
constexpr size_t kPiece = 16384;

struct stream_owner {
  z_stream z{};
  bool open = false;
  ~stream_owner() {
    if (open) inflateEnd(&z);
  }
};

inflate_outcome outcome_of(int code) {
  return code == Z_MEM_ERROR ? inflate_outcome::no_memory : inflate_outcome::damaged;
}

}  // namespace

inflate_result inflate_bounded(std::string_view packed, inflate_wrap wrap, size_t cap, std::string *out) {
  inflate_result r;
  if (packed.size() > UINT_MAX) return r;
  stream_owner s;
  r.code = inflateInit2(&s.z, wrap == inflate_wrap::gzip ? kGzipWindowBits : kZlibWindowBits);
  if (r.code != Z_OK) {
    r.outcome = outcome_of(r.code);
    return r;
  }
  s.open = true;
  s.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
  s.z.avail_in = static_cast<uInt>(packed.size());
  unsigned char piece[kPiece];
  for (;;) {
    // Never more than one byte past the cap: that byte tells a stream that
    // inflates to more.
    const size_t left = cap - r.produced;
    const size_t room = left >= kPiece ? kPiece : left + 1;
    const uInt in_before = s.z.avail_in;
    s.z.next_out = piece;
    s.z.avail_out = static_cast<uInt>(room);
    r.code = inflate(&s.z, Z_NO_FLUSH);
    const size_t got = room - s.z.avail_out;
    work_count(work_reader::inflate, got + (in_before - s.z.avail_in));
    if (out && got && !alloc_try_append(out, reinterpret_cast<const char *>(piece), got)) {
      r.outcome = inflate_outcome::no_memory;
      return r;
    }
    r.produced += got;
    if (r.produced > cap) {
      r.outcome = inflate_outcome::too_large;
      return r;
    }
    if (r.code == Z_STREAM_END) {
      r.outcome = inflate_outcome::complete;
      r.rest = s.z.avail_in;
      return r;
    }
    // Z_BUF_ERROR: no progress with room to spare, the input ended early.
    if (r.code != Z_OK) {
      r.outcome = outcome_of(r.code);
      r.detail = s.z.msg;
      return r;
    }
  }
}
