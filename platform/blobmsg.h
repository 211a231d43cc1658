// blobmsg: named, typed values on top of blob attributes (method arguments
// and replies on the bus). An element is an extended attribute whose id is the
// value type and whose payload starts with a name header (BE u16 length, the
// name, NUL, padding to 4). Readers are total; blobmsg_check_* give the strict
// verdict on bytes that came from outside.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/blob.h"

enum blobmsg_type : unsigned {
  BLOBMSG_TYPE_UNSPEC = 0,
  BLOBMSG_TYPE_ARRAY = 1,
  BLOBMSG_TYPE_TABLE = 2,
  BLOBMSG_TYPE_STRING = 3,
  BLOBMSG_TYPE_INT64 = 4,
  BLOBMSG_TYPE_INT32 = 5,
  BLOBMSG_TYPE_INT16 = 6,
  BLOBMSG_TYPE_INT8 = 7,
  BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
  BLOBMSG_TYPE_DOUBLE = 8,
  BLOBMSG_TYPE_LAST = BLOBMSG_TYPE_DOUBLE,
};

// Nesting deeper than this (the top-level body or object counting as one
// level) is refused by the checker and by every recursive reader and
// converter, so hostile input cannot exhaust the stack. json-c's own parser
// stops at 32.
constexpr int BLOBMSG_MAX_DEPTH = 64;

struct blobmsg_policy {
  const char *name;
  blobmsg_type type; // BLOBMSG_TYPE_UNSPEC accepts any type
};

// --- reading ---------------------------------------------------------------
inline unsigned blobmsg_type_of(const blob_attr *a) { return blob_id(a); }
// Name header length including padding, or 0 when the attribute carries none
// (not extended) or the header does not fit its payload.
size_t blobmsg_hdrlen(const blob_attr *a);
// The element's name ("" for none or a malformed header).
const char *blobmsg_name(const blob_attr *a);
size_t blobmsg_namelen(const blob_attr *a);
// The value bytes after the name header.
const uint8_t *blobmsg_data(const blob_attr *a);
size_t blobmsg_data_len(const blob_attr *a);
// Children of an array or table element.
inline blob_attr_range blobmsg_children(const blob_attr *a) {
  return blob_attr_range(blobmsg_data(a), blobmsg_data_len(a));
}

// Typed value readers: a value shorter than its type reads as 0 / "".
bool blobmsg_get_bool(const blob_attr *a);
uint8_t blobmsg_get_u8(const blob_attr *a);
uint16_t blobmsg_get_u16(const blob_attr *a);
uint32_t blobmsg_get_u32(const blob_attr *a);
uint64_t blobmsg_get_u64(const blob_attr *a);
double blobmsg_get_double(const blob_attr *a);
const char *blobmsg_get_string(const blob_attr *a);

// Strict check of one element: known type, value size right for the type
// (strings NUL-terminated), containers well formed to their last byte and no
// deeper than BLOBMSG_MAX_DEPTH. `name` requires a non-empty name.
bool blobmsg_check_attr(const blob_attr *a, bool name);
// Strict check of a container body (the payload of a DATA attribute or of a
// table): every child a valid element. table=true: children carry names.
bool blobmsg_check_body(const void *data, size_t len, bool table);

// Fills tb[i] with the last child of the table body whose name and type match
// policy[i] (nullptr when none). Children that fail blobmsg_check_attr are
// skipped. Returns 0, or -1 on a null policy or table.
int blobmsg_parse(const blobmsg_policy *policy, int n, const blob_attr **tb, const void *data, size_t len);
// Same, by position, for an array body.
int blobmsg_parse_array(const blobmsg_policy *policy, int n, const blob_attr **tb, const void *data, size_t len);

// --- building --------------------------------------------------------------
// Each adder returns 0, or -1 when the buffer failed (too large) or the name
// is longer than 65535 bytes. Strings stop at their first NUL.
int blobmsg_add_field(blob_buf *b, unsigned type, const char *name, const void *data, size_t len);
int blobmsg_add_string(blob_buf *b, const char *name, const char *value);
int blobmsg_add_u8(blob_buf *b, const char *name, uint8_t v);
inline int blobmsg_add_bool(blob_buf *b, const char *name, bool v) { return blobmsg_add_u8(b, name, v ? 1 : 0); }
int blobmsg_add_u16(blob_buf *b, const char *name, uint16_t v);
int blobmsg_add_u32(blob_buf *b, const char *name, uint32_t v);
int blobmsg_add_u64(blob_buf *b, const char *name, uint64_t v);
int blobmsg_add_double(blob_buf *b, const char *name, double v);
int blobmsg_add_null(blob_buf *b, const char *name);
// Copies an element under a new name (its value bytes unchanged).
int blobmsg_add_blob(blob_buf *b, const char *name, const blob_attr *a);

// Containers: the cookie returned by open closes it. SIZE_MAX on failure
// (closing such a cookie is a no-op).
size_t blobmsg_open_table(blob_buf *b, const char *name);
size_t blobmsg_open_array(blob_buf *b, const char *name);
void blobmsg_close_table(blob_buf *b, size_t cookie);
void blobmsg_close_array(blob_buf *b, size_t cookie);

// Starts the buffer as a method argument or reply body (root id 0).
inline void blobmsg_buf_init(blob_buf *b) { blob_buf_init(b, 0); }
