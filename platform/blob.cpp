// Reading and building blob attributes of the bus wire format.
#include "platform/blob.h"

#include <cstdint>

#include "platform/work_count.h"

uint8_t blob_get_u8(const blob_attr *a) { return blob_len(a) >= 1 ? blob_data(a)[0] : 0; }
uint16_t blob_get_u16(const blob_attr *a) { return blob_len(a) >= 2 ? blob_be16(blob_data(a)) : 0; }
uint32_t blob_get_u32(const blob_attr *a) { return blob_len(a) >= 4 ? blob_be32(blob_data(a)) : 0; }
uint64_t blob_get_u64(const blob_attr *a) { return blob_len(a) >= 8 ? blob_be64(blob_data(a)) : 0; }

const char *blob_get_string(const blob_attr *a) {
  size_t len = blob_len(a);
  if (len == 0 || blob_data(a)[len - 1] != 0) return "";
  return reinterpret_cast<const char *>(blob_data(a));
}

void blob_attr_range::iterator::settle() {
  if (!p_) return;
  work_count(work_reader::blobmsg);
  if (left_ < BLOB_ATTR_HDR_LEN) {
    p_ = nullptr;
    return;
  }
  size_t raw = blob_be32(p_) & BLOB_ATTR_LEN_MASK;
  if (raw < BLOB_ATTR_HDR_LEN || blob_pad(raw) > left_) p_ = nullptr;
}

blob_attr_range::iterator &blob_attr_range::iterator::operator++() {
  size_t step = blob_pad(blob_be32(p_) & BLOB_ATTR_LEN_MASK);
  p_ += step;
  left_ -= step;
  settle();
  return *this;
}

size_t blob_attr_range::consumed() const {
  size_t used = 0;
  for (const blob_attr *a : *this) used += blob_pad_len(a);
  return used;
}

const blob_attr *blob_first(const void *data, size_t len) {
  if (!data || len < BLOB_ATTR_HDR_LEN) return nullptr;
  const blob_attr *a = blob_at(data);
  size_t raw = blob_raw_len(a);
  if (raw < BLOB_ATTR_HDR_LEN || raw > len) return nullptr;
  return a;
}

std::vector<uint8_t> blob_copy(const blob_attr *a) {
  if (!a) return {};
  std::vector<uint8_t> out(blob_bytes(a), blob_bytes(a) + blob_raw_len(a));
  out.resize(blob_pad_len(a), 0);
  return out;
}

void blob_buf_init(blob_buf *b, unsigned id) {
  b->buf.assign(BLOB_ATTR_HDR_LEN, 0);
  b->failed = id > BLOB_ATTR_ID_MAX;
  blob_put_be32(b->buf.data(), ((id & 0x7fu) << BLOB_ATTR_ID_SHIFT) | BLOB_ATTR_HDR_LEN);
}

void blob_buf_set_raw_len(blob_buf *b, size_t offset, size_t raw_len) {
  uint8_t *p = b->buf.data() + offset;
  uint32_t word = blob_be32(p) & ~BLOB_ATTR_LEN_MASK;
  blob_put_be32(p, word | static_cast<uint32_t>(raw_len & BLOB_ATTR_LEN_MASK));
}

void blob_buf_grow_root(blob_buf *b) {
  if (b->buf.size() > BLOB_ATTR_LEN_MASK) {
    b->failed = true;
    return;
  }
  blob_buf_set_raw_len(b, 0, b->buf.size());
}

size_t blob_buf_reserve_attr(blob_buf *b, uint32_t id_and_flags, size_t payload_len) {
  if (b->buf.size() < BLOB_ATTR_HDR_LEN) blob_buf_init(b, 0);
  if (b->failed) return SIZE_MAX;
  // Every enclosing length must still fit 24 bits once this attribute is in.
  if (payload_len > BLOB_ATTR_LEN_MASK - BLOB_ATTR_HDR_LEN ||
      b->buf.size() + BLOB_ATTR_HDR_LEN + blob_pad(payload_len) > BLOB_ATTR_LEN_MASK) {
    b->failed = true;
    return SIZE_MAX;
  }
  size_t offset = b->buf.size();
  b->buf.resize(offset + BLOB_ATTR_HDR_LEN + blob_pad(payload_len), 0);
  blob_put_be32(b->buf.data() + offset, id_and_flags | static_cast<uint32_t>(BLOB_ATTR_HDR_LEN + payload_len));
  blob_buf_grow_root(b);
  return offset;
}

size_t blob_put(blob_buf *b, unsigned id, const void *data, size_t len) {
  if (id > BLOB_ATTR_ID_MAX) {
    b->failed = true;
    return SIZE_MAX;
  }
  size_t offset = blob_buf_reserve_attr(b, id << BLOB_ATTR_ID_SHIFT, len);
  if (offset == SIZE_MAX) return offset;
  if (len) memcpy(b->buf.data() + offset + BLOB_ATTR_HDR_LEN, data, len);
  return offset;
}

size_t blob_put_u8(blob_buf *b, unsigned id, uint8_t v) { return blob_put(b, id, &v, 1); }

size_t blob_put_u32(blob_buf *b, unsigned id, uint32_t v) {
  uint8_t be[4];
  blob_put_be32(be, v);
  return blob_put(b, id, be, sizeof be);
}

size_t blob_put_string(blob_buf *b, unsigned id, const char *s) {
  if (!s) s = "";
  return blob_put(b, id, s, strlen(s) + 1);
}

size_t blob_put_raw(blob_buf *b, const blob_attr *a) {
  if (!a) return SIZE_MAX;
  size_t raw = blob_raw_len(a);
  size_t offset = blob_buf_reserve_attr(b, blob_id_len(a) & ~BLOB_ATTR_LEN_MASK, raw - BLOB_ATTR_HDR_LEN);
  if (offset == SIZE_MAX) return offset;
  memcpy(b->buf.data() + offset, blob_bytes(a), raw);
  return offset;
}

size_t blob_nest_start(blob_buf *b, unsigned id) { return blob_put(b, id, nullptr, 0); }

void blob_nest_end(blob_buf *b, size_t cookie) {
  if (b->failed || cookie == SIZE_MAX || cookie + BLOB_ATTR_HDR_LEN > b->buf.size()) return;
  size_t raw = b->buf.size() - cookie;
  if (raw > BLOB_ATTR_LEN_MASK) {
    b->failed = true;
    return;
  }
  blob_buf_set_raw_len(b, cookie, raw);
}
