// blobmsg elements: name headers, typed values, strict checks, policy parsing
// and building.
#include "platform/blobmsg.h"

#include <cstring>

size_t blobmsg_hdrlen(const blob_attr *a) {
  if (!blob_is_extended(a)) return 0;
  size_t len = blob_len(a);
  if (len < 2) return 0;
  size_t namelen = blob_be16(blob_data(a));
  size_t hdr = blob_pad(2 + namelen + 1);
  if (hdr > len || blob_data(a)[2 + namelen] != 0) return 0;
  return hdr;
}

size_t blobmsg_namelen(const blob_attr *a) {
  return blobmsg_hdrlen(a) ? blob_be16(blob_data(a)) : 0;
}

const char *blobmsg_name(const blob_attr *a) {
  if (!blobmsg_hdrlen(a)) return "";
  return reinterpret_cast<const char *>(blob_data(a) + 2);
}

const uint8_t *blobmsg_data(const blob_attr *a) {
  if (blob_is_extended(a)) {
    size_t hdr = blobmsg_hdrlen(a);
    // An extended element with a broken header has no readable value.
    if (!hdr) return blob_data(a) + blob_len(a);
    return blob_data(a) + hdr;
  }
  return blob_data(a);
}

size_t blobmsg_data_len(const blob_attr *a) {
  if (blob_is_extended(a)) {
    size_t hdr = blobmsg_hdrlen(a);
    return hdr ? blob_len(a) - hdr : 0;
  }
  return blob_len(a);
}

uint8_t blobmsg_get_u8(const blob_attr *a) { return blobmsg_data_len(a) >= 1 ? blobmsg_data(a)[0] : 0; }
bool blobmsg_get_bool(const blob_attr *a) { return blobmsg_get_u8(a) != 0; }
uint16_t blobmsg_get_u16(const blob_attr *a) { return blobmsg_data_len(a) >= 2 ? blob_be16(blobmsg_data(a)) : 0; }
uint32_t blobmsg_get_u32(const blob_attr *a) { return blobmsg_data_len(a) >= 4 ? blob_be32(blobmsg_data(a)) : 0; }
uint64_t blobmsg_get_u64(const blob_attr *a) { return blobmsg_data_len(a) >= 8 ? blob_be64(blobmsg_data(a)) : 0; }

double blobmsg_get_double(const blob_attr *a) {
  uint64_t bits = blobmsg_get_u64(a);
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

const char *blobmsg_get_string(const blob_attr *a) {
  size_t len = blobmsg_data_len(a);
  if (len == 0 || blobmsg_data(a)[len - 1] != 0) return "";
  return reinterpret_cast<const char *>(blobmsg_data(a));
}

namespace {

bool check_attr(const blob_attr *a, bool name, int depth);

// Array items may come with or without a name header; table members need one.
bool check_children(const uint8_t *data, size_t len, bool table, int depth) {
  if (depth > BLOBMSG_MAX_DEPTH) return false;
  blob_attr_range children(data, len);
  size_t used = 0;
  for (const blob_attr *c : children) {
    if (table && !blob_is_extended(c)) return false;
    if (!check_attr(c, false, depth)) return false;
    used += blob_pad_len(c);
  }
  return used == len;
}

bool check_attr(const blob_attr *a, bool name, int depth) {
  if (blob_is_extended(a) && !blobmsg_hdrlen(a)) return false;
  if (name && blobmsg_namelen(a) == 0) return false;
  const uint8_t *data = blobmsg_data(a);
  size_t len = blobmsg_data_len(a);
  switch (blobmsg_type_of(a)) {
    case BLOBMSG_TYPE_UNSPEC:
      return true;
    case BLOBMSG_TYPE_ARRAY:
      return check_children(data, len, false, depth + 1);
    case BLOBMSG_TYPE_TABLE:
      return check_children(data, len, true, depth + 1);
    case BLOBMSG_TYPE_STRING:
      return len >= 1 && data[len - 1] == 0;
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_DOUBLE:
      return len == 8;
    case BLOBMSG_TYPE_INT32:
      return len == 4;
    case BLOBMSG_TYPE_INT16:
      return len == 2;
    case BLOBMSG_TYPE_INT8:
      return len == 1;
    default:
      return false;
  }
}

bool policy_matches(const blobmsg_policy &p, const blob_attr *a) {
  if (p.type != BLOBMSG_TYPE_UNSPEC && blobmsg_type_of(a) != p.type) return false;
  return check_attr(a, false, 1);
}

} // namespace

bool blobmsg_check_attr(const blob_attr *a, bool name) { return a && check_attr(a, name, 1); }

bool blobmsg_check_body(const void *data, size_t len, bool table) {
  if (!data) return len == 0;
  return check_children(static_cast<const uint8_t *>(data), len, table, 1);
}

int blobmsg_parse(const blobmsg_policy *policy, int n, const blob_attr **tb, const void *data, size_t len) {
  if (!tb || n < 0 || (n > 0 && !policy)) return -1;
  for (int i = 0; i < n; i++) tb[i] = nullptr;
  if (!data) return 0;
  for (const blob_attr *c : blob_attrs(data, len)) {
    size_t namelen = blobmsg_namelen(c);
    if (!namelen) continue;
    const char *name = blobmsg_name(c);
    for (int i = 0; i < n; i++) {
      if (!policy[i].name || strlen(policy[i].name) != namelen || memcmp(policy[i].name, name, namelen) != 0) continue;
      if (policy_matches(policy[i], c)) tb[i] = c;
    }
  }
  return 0;
}

int blobmsg_parse_array(const blobmsg_policy *policy, int n, const blob_attr **tb, const void *data, size_t len) {
  if (!tb || n < 0 || (n > 0 && !policy)) return -1;
  for (int i = 0; i < n; i++) tb[i] = nullptr;
  if (!data) return 0;
  int i = 0;
  for (const blob_attr *c : blob_attrs(data, len)) {
    if (i >= n) break;
    if (policy_matches(policy[i], c)) tb[i] = c;
    i++;
  }
  return 0;
}

namespace {

// Reserves an element with its name header; returns the header offset.
size_t put_element(blob_buf *b, unsigned type, const char *name, size_t value_len) {
  if (!name) name = "";
  size_t namelen = strlen(name);
  if (namelen > 0xffff || type > BLOB_ATTR_ID_MAX) {
    b->failed = true;
    return SIZE_MAX;
  }
  size_t hdr = blob_pad(2 + namelen + 1);
  if (value_len > BLOB_ATTR_LEN_MASK) {
    b->failed = true;
    return SIZE_MAX;
  }
  size_t offset = blob_buf_reserve_attr(b, BLOB_ATTR_EXTENDED | (type << BLOB_ATTR_ID_SHIFT), hdr + value_len);
  if (offset == SIZE_MAX) return offset;
  uint8_t *p = b->buf.data() + offset + BLOB_ATTR_HDR_LEN;
  blob_put_be16(p, static_cast<uint16_t>(namelen));
  memcpy(p + 2, name, namelen);
  return offset;
}

size_t open_container(blob_buf *b, unsigned type, const char *name) { return put_element(b, type, name, 0); }

} // namespace

int blobmsg_add_field(blob_buf *b, unsigned type, const char *name, const void *data, size_t len) {
  size_t offset = put_element(b, type, name, len);
  if (offset == SIZE_MAX) return -1;
  if (len) {
    size_t namelen = name ? strlen(name) : 0;
    memcpy(b->buf.data() + offset + BLOB_ATTR_HDR_LEN + blob_pad(2 + namelen + 1), data, len);
  }
  return 0;
}

int blobmsg_add_string(blob_buf *b, const char *name, const char *value) {
  if (!value) value = "";
  return blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, value, strlen(value) + 1);
}

int blobmsg_add_u8(blob_buf *b, const char *name, uint8_t v) {
  return blobmsg_add_field(b, BLOBMSG_TYPE_INT8, name, &v, 1);
}

int blobmsg_add_u16(blob_buf *b, const char *name, uint16_t v) {
  uint8_t be[2];
  blob_put_be16(be, v);
  return blobmsg_add_field(b, BLOBMSG_TYPE_INT16, name, be, sizeof be);
}

int blobmsg_add_u32(blob_buf *b, const char *name, uint32_t v) {
  uint8_t be[4];
  blob_put_be32(be, v);
  return blobmsg_add_field(b, BLOBMSG_TYPE_INT32, name, be, sizeof be);
}

int blobmsg_add_u64(blob_buf *b, const char *name, uint64_t v) {
  uint8_t be[8];
  blob_put_be64(be, v);
  return blobmsg_add_field(b, BLOBMSG_TYPE_INT64, name, be, sizeof be);
}

int blobmsg_add_double(blob_buf *b, const char *name, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  uint8_t be[8];
  blob_put_be64(be, bits);
  return blobmsg_add_field(b, BLOBMSG_TYPE_DOUBLE, name, be, sizeof be);
}

int blobmsg_add_null(blob_buf *b, const char *name) {
  return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0);
}

int blobmsg_add_blob(blob_buf *b, const char *name, const blob_attr *a) {
  if (!a) return -1;
  return blobmsg_add_field(b, blobmsg_type_of(a), name, blobmsg_data(a), blobmsg_data_len(a));
}

size_t blobmsg_open_table(blob_buf *b, const char *name) { return open_container(b, BLOBMSG_TYPE_TABLE, name); }
size_t blobmsg_open_array(blob_buf *b, const char *name) { return open_container(b, BLOBMSG_TYPE_ARRAY, name); }
void blobmsg_close_table(blob_buf *b, size_t cookie) { blob_nest_end(b, cookie); }
void blobmsg_close_array(blob_buf *b, size_t cookie) { blob_nest_end(b, cookie); }
