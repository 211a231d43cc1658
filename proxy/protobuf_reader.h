// A minimal reader of the protobuf wire format over a byte cursor: varints,
// field keys, length-delimited bodies and skipping. Every read is bounded by
// the cursor's length; malformed or truncated input gives 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct protobuf_cursor {
  const uint8_t *data = nullptr;
  size_t length = 0;
  size_t position = 0;
};

struct protobuf_slice {
  const uint8_t *data = nullptr;
  size_t length = 0;
};

inline protobuf_cursor protobuf_cursor_of(protobuf_slice s) { return protobuf_cursor{s.data, s.length, 0}; }
inline bool protobuf_cursor_done(const protobuf_cursor &c) { return c.position >= c.length; }

int protobuf_read_varint(protobuf_cursor *cursor, uint64_t *value);
int protobuf_cursor_read_tag(protobuf_cursor *cursor, uint32_t *field, uint32_t *wire_type);
int protobuf_cursor_read_bytes(protobuf_cursor *cursor, protobuf_slice *slice);
int protobuf_cursor_skip_field(protobuf_cursor *cursor, uint32_t wire_type);
// The slice as text: refused when it holds a NUL byte or is not valid UTF-8.
int protobuf_bytes_to_utf8(protobuf_slice slice, std::string *text);
