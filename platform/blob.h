// The blob attribute container of the bus wire format: a 4-byte big-endian
// word (extended flag, 7-bit id, 24-bit raw length) followed by the payload,
// padded to 4. Readers here are total: every accessor stays inside the bytes
// an attribute claims, so attributes taken from untrusted buffers through
// blob_attrs() can be read without further checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// An attribute inside some byte buffer. It is never dereferenced as a C++
// object: the pointer only marks where the attribute's header word starts.
struct blob_attr;

constexpr uint32_t BLOB_ATTR_EXTENDED = 0x80000000u;
constexpr uint32_t BLOB_ATTR_ID_MASK = 0x7f000000u;
constexpr uint32_t BLOB_ATTR_ID_SHIFT = 24;
constexpr uint32_t BLOB_ATTR_LEN_MASK = 0x00ffffffu;
constexpr size_t BLOB_ATTR_HDR_LEN = 4;
constexpr size_t BLOB_ATTR_ALIGN = 4;
constexpr unsigned BLOB_ATTR_ID_MAX = 127;

constexpr size_t blob_pad(size_t len) { return (len + BLOB_ATTR_ALIGN - 1) & ~(BLOB_ATTR_ALIGN - 1); }

// Big-endian loads and stores on unaligned bytes.
inline uint16_t blob_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t blob_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t blob_be64(const uint8_t *p) { return (uint64_t{blob_be32(p)} << 32) | blob_be32(p + 4); }
inline void blob_put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void blob_put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline void blob_put_be64(uint8_t *p, uint64_t v) {
  blob_put_be32(p, static_cast<uint32_t>(v >> 32));
  blob_put_be32(p + 4, static_cast<uint32_t>(v));
}

inline const uint8_t *blob_bytes(const blob_attr *a) { return reinterpret_cast<const uint8_t *>(a); }
inline const blob_attr *blob_at(const void *p) { return reinterpret_cast<const blob_attr *>(p); }

inline uint32_t blob_id_len(const blob_attr *a) { return blob_be32(blob_bytes(a)); }
inline unsigned blob_id(const blob_attr *a) { return (blob_id_len(a) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT; }
inline bool blob_is_extended(const blob_attr *a) { return (blob_id_len(a) & BLOB_ATTR_EXTENDED) != 0; }
// Header plus payload, padding not counted. Attributes handed out by the
// readers below always have a raw length of at least 4.
inline size_t blob_raw_len(const blob_attr *a) { return blob_id_len(a) & BLOB_ATTR_LEN_MASK; }
inline size_t blob_pad_len(const blob_attr *a) { return blob_pad(blob_raw_len(a)); }
inline size_t blob_len(const blob_attr *a) { return blob_raw_len(a) - BLOB_ATTR_HDR_LEN; }
inline const uint8_t *blob_data(const blob_attr *a) { return blob_bytes(a) + BLOB_ATTR_HDR_LEN; }

// Fixed-size payload readers: an attribute whose payload is shorter than the
// value reads as 0.
uint8_t blob_get_u8(const blob_attr *a);
uint16_t blob_get_u16(const blob_attr *a);
uint32_t blob_get_u32(const blob_attr *a);
uint64_t blob_get_u64(const blob_attr *a);
// The payload as a C string, or "" when the payload is not NUL-terminated.
const char *blob_get_string(const blob_attr *a);

// The children of a container payload, walked by the wire rule: go on while
// at least 4 bytes remain, the child's raw length is at least 4 and its padded
// length fits in what is left; stop at the first child that breaks a rule.
class blob_attr_range {
 public:
  class iterator {
   public:
    iterator(const uint8_t *p, size_t left) : p_(p), left_(left) { settle(); }
    const blob_attr *operator*() const { return blob_at(p_); }
    iterator &operator++();
    bool operator==(const iterator &o) const { return p_ == o.p_; }
    bool operator!=(const iterator &o) const { return p_ != o.p_; }

   private:
    void settle();
    const uint8_t *p_;
    size_t left_;
  };
  blob_attr_range(const void *data, size_t len) : data_(static_cast<const uint8_t *>(data)), len_(len) {}
  iterator begin() const { return iterator(data_, len_); }
  iterator end() const { return iterator(nullptr, 0); }
  // Bytes the walk consumed: equals the payload length when every child was
  // well formed and nothing trails.
  size_t consumed() const;

 private:
  const uint8_t *data_;
  size_t len_;
};

inline blob_attr_range blob_attrs(const void *data, size_t len) { return blob_attr_range(data, len); }
inline blob_attr_range blob_children(const blob_attr *a) { return blob_attr_range(blob_data(a), blob_len(a)); }

// A whole buffer that is expected to hold exactly one attribute (a message
// blob, a copied reply): the attribute, or nullptr when the first header does
// not fit the buffer.
const blob_attr *blob_first(const void *data, size_t len);

// A copy of one attribute's bytes, padding included; keeps a request body
// alive past the callback that received it.
std::vector<uint8_t> blob_copy(const blob_attr *a);

// Builder of one root attribute with nested containers. It keeps the 24-bit
// length field honest: an attribute that would outgrow it marks the buffer
// failed, and a failed buffer ignores further additions.
struct blob_buf {
  std::vector<uint8_t> buf{0, 0, 0, 4}; // an empty root attribute, id 0
  bool failed = false;

  // The root attribute; valid until the next change of the buffer.
  const blob_attr *head() const { return blob_at(buf.data()); }
  size_t size() const { return buf.size(); }
};

// Starts a fresh root attribute with the given id (0 for a message blob).
void blob_buf_init(blob_buf *b, unsigned id);
// Appends one attribute with a payload copied from data; returns the offset
// of its header in b->buf, or SIZE_MAX when the buffer failed.
size_t blob_put(blob_buf *b, unsigned id, const void *data, size_t len);
size_t blob_put_u8(blob_buf *b, unsigned id, uint8_t v);
size_t blob_put_u32(blob_buf *b, unsigned id, uint32_t v);
size_t blob_put_string(blob_buf *b, unsigned id, const char *s);
// Appends an already encoded attribute (its padded bytes) unchanged.
size_t blob_put_raw(blob_buf *b, const blob_attr *a);
// Opens a container attribute; the returned cookie closes it.
size_t blob_nest_start(blob_buf *b, unsigned id);
void blob_nest_end(blob_buf *b, size_t cookie);

// Low-level helpers shared with the blobmsg builder.
size_t blob_buf_reserve_attr(blob_buf *b, uint32_t id_and_flags, size_t payload_len);
void blob_buf_set_raw_len(blob_buf *b, size_t offset, size_t raw_len);
void blob_buf_grow_root(blob_buf *b);
