// Protobuf wire-format reading for the mieru sharing profile.
#include "proxy/protobuf_reader.h"

int protobuf_read_varint(protobuf_cursor *c, uint64_t *value) {
  uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (c->position >= c->length) return 0;
    uint8_t b = c->data[c->position++];
    if (i == 9 && b > 1) return 0;
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      if (value) *value = result;
      return 1;
    }
  }
  return 0;
}

int protobuf_cursor_read_tag(protobuf_cursor *c, uint32_t *field, uint32_t *wire_type) {
  uint64_t key = 0;
  if (!protobuf_read_varint(c, &key)) return 0;
  if (key == 0 || key >= (1ULL << 32)) return 0;
  uint32_t number = static_cast<uint32_t>(key >> 3);
  if (number == 0) return 0;
  if (field) *field = number;
  if (wire_type) *wire_type = static_cast<uint32_t>(key & 7);
  return 1;
}

int protobuf_cursor_read_bytes(protobuf_cursor *c, protobuf_slice *slice) {
  uint64_t len = 0;
  if (!protobuf_read_varint(c, &len)) return 0;
  if (len > c->length - c->position) return 0;
  if (slice) {
    slice->data = c->data + c->position;
    slice->length = static_cast<size_t>(len);
  }
  c->position += static_cast<size_t>(len);
  return 1;
}

int protobuf_cursor_skip_field(protobuf_cursor *c, uint32_t wire_type) {
  switch (wire_type) {
    case 0:
      return protobuf_read_varint(c, nullptr);
    case 1:
      if (c->length - c->position < 8) return 0;
      c->position += 8;
      return 1;
    case 2:
      return protobuf_cursor_read_bytes(c, nullptr);
    case 5:
      if (c->length - c->position < 4) return 0;
      c->position += 4;
      return 1;
    default:
      return 0;
  }
}

int protobuf_bytes_to_utf8(protobuf_slice s, std::string *text) {
  size_t i = 0;
  while (i < s.length) {
    uint8_t b = s.data[i];
    if (b == 0) return 0;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t need;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07;
    } else {
      return 0;
    }
    if (s.length - i - 1 < need) return 0;
    for (size_t k = 1; k <= need; ++k) {
      uint8_t cb = s.data[i + k];
      if ((cb & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (cb & 0x3F);
    }
    if ((need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000)) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp > 0x10FFFF) return 0;
    i += need + 1;
  }
  if (text) text->assign(reinterpret_cast<const char *>(s.data), s.length);
  return 1;
}
