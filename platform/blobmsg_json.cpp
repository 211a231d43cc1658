// JSON <-> blobmsg conversion and the `ubus` command's JSON printer.
#include "platform/blobmsg_json.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/work_count.h"

namespace {

bool add_element(blob_buf *b, const char *name, json_object *obj, int depth);

bool add_members(blob_buf *b, json_object *obj, int depth) {
  if (!obj || json_object_get_type(obj) != json_type_object) return false;
  json_object_object_foreach(obj, key, val) {
    if (!add_element(b, key, val, depth)) return false;
  }
  return !b->failed;
}

bool add_element(blob_buf *b, const char *name, json_object *obj, int depth) {
  if (depth > BLOBMSG_MAX_DEPTH) return false;
  work_count(work_reader::blobmsg);
  switch (json_object_get_type(obj)) {
    case json_type_null:
      blobmsg_add_null(b, name);
      break;
    case json_type_boolean:
      blobmsg_add_u8(b, name, json_object_get_boolean(obj) ? 1 : 0);
      break;
    case json_type_int: {
      int64_t v = json_object_get_int64(obj);
      if (v >= INT32_MIN && v <= INT32_MAX)
        blobmsg_add_u32(b, name, static_cast<uint32_t>(static_cast<int32_t>(v)));
      else
        blobmsg_add_u64(b, name, static_cast<uint64_t>(v));
      break;
    }
    case json_type_double:
      blobmsg_add_double(b, name, json_object_get_double(obj));
      break;
    case json_type_string:
      blobmsg_add_string(b, name, json_object_get_string(obj));
      break;
    case json_type_object: {
      size_t c = blobmsg_open_table(b, name);
      if (!add_members(b, obj, depth + 1)) return false;
      blobmsg_close_table(b, c);
      break;
    }
    case json_type_array: {
      size_t c = blobmsg_open_array(b, name);
      size_t n = json_object_array_length(obj);
      for (size_t i = 0; i < n; i++) {
        if (!add_element(b, "", json_object_array_get_idx(obj, i), depth + 1)) return false;
      }
      blobmsg_close_array(b, c);
      break;
    }
  }
  return !b->failed;
}

} // namespace

bool blobmsg_add_json_element(blob_buf *b, const char *name, json_object *obj) {
  return add_element(b, name, obj, 1);
}

bool blobmsg_add_object(blob_buf *b, json_object *obj) { return add_members(b, obj, 1); }

bool blobmsg_add_json_from_string(blob_buf *b, const char *json) {
  if (!json) return false;
  json_ptr obj(json_tokener_parse(json));
  if (!obj || json_object_get_type(obj.get()) != json_type_object) return false;
  return blobmsg_add_object(b, obj.get());
}

namespace {

json_ptr body_to_json(const uint8_t *data, size_t len, bool table, int depth);

json_ptr value_to_json(const blob_attr *a, bool *ok, int depth) {
  *ok = true;
  switch (blobmsg_type_of(a)) {
    case BLOBMSG_TYPE_INT8:
      return json_ptr(json_object_new_boolean(blobmsg_get_u8(a) != 0));
    case BLOBMSG_TYPE_INT16:
      return json_ptr(json_object_new_int(static_cast<int16_t>(blobmsg_get_u16(a))));
    case BLOBMSG_TYPE_INT32:
      return json_ptr(json_object_new_int(static_cast<int32_t>(blobmsg_get_u32(a))));
    case BLOBMSG_TYPE_INT64:
      return json_ptr(json_object_new_int64(static_cast<int64_t>(blobmsg_get_u64(a))));
    case BLOBMSG_TYPE_DOUBLE:
      return json_ptr(json_object_new_double(blobmsg_get_double(a)));
    case BLOBMSG_TYPE_STRING:
      return json_ptr(json_object_new_string(blobmsg_get_string(a)));
    case BLOBMSG_TYPE_ARRAY:
    case BLOBMSG_TYPE_TABLE: {
      json_ptr v = body_to_json(blobmsg_data(a), blobmsg_data_len(a),
                                        blobmsg_type_of(a) == BLOBMSG_TYPE_TABLE, depth + 1);
      if (!v) *ok = false;
      return v;
    }
    default:
      return nullptr; // JSON null
  }
}

json_ptr body_to_json(const uint8_t *data, size_t len, bool table, int depth) {
  if (depth > BLOBMSG_MAX_DEPTH) return nullptr;
  json_ptr out(table ? json_object_new_object() : json_object_new_array());
  if (!out) return nullptr;
  for (const blob_attr *c : blob_attrs(data, len)) {
    bool ok = false;
    json_ptr v = value_to_json(c, &ok, depth);
    if (!ok) return nullptr;
    int rc = table ? json_object_object_add(out.get(), blobmsg_name(c), v.get())
                   : json_object_array_add(out.get(), v.get());
    if (rc != 0) return nullptr;
    v.release(); // now owned by `out`
  }
  return out;
}

void append_tabs(std::string *out, int n) {
  if (n > 16) n = 16;
  if (n > 0) out->append(static_cast<size_t>(n), '\t');
}

bool format_body(std::string *out, const uint8_t *data, size_t len, bool table, bool indent, int d);

bool format_value(std::string *out, const blob_attr *a, bool indent, int d) {
  char num[512];
  switch (blobmsg_type_of(a)) {
    case BLOBMSG_TYPE_INT8:
      out->append(blobmsg_get_u8(a) ? "true" : "false");
      return true;
    case BLOBMSG_TYPE_INT16:
      snprintf(num, sizeof num, "%d", static_cast<int>(static_cast<int16_t>(blobmsg_get_u16(a))));
      break;
    case BLOBMSG_TYPE_INT32:
      snprintf(num, sizeof num, "%" PRId32, static_cast<int32_t>(blobmsg_get_u32(a)));
      break;
    case BLOBMSG_TYPE_INT64:
      snprintf(num, sizeof num, "%" PRId64, static_cast<int64_t>(blobmsg_get_u64(a)));
      break;
    case BLOBMSG_TYPE_DOUBLE: {
      // %f of a huge double prints every digit (up to ~310 of them).
      snprintf(num, sizeof num, "%f", blobmsg_get_double(a));
      break;
    }
    case BLOBMSG_TYPE_STRING: {
      const char *s = blobmsg_get_string(a);
      blobmsg_format_json_string(out, s, strlen(s));
      return true;
    }
    case BLOBMSG_TYPE_ARRAY:
    case BLOBMSG_TYPE_TABLE:
      return format_body(out, blobmsg_data(a), blobmsg_data_len(a), blobmsg_type_of(a) == BLOBMSG_TYPE_TABLE,
                         indent, d + 1);
    default:
      out->append("null");
      return true;
  }
  out->append(num);
  return true;
}

// d: indentation of the members of this container (1 for the top level).
bool format_body(std::string *out, const uint8_t *data, size_t len, bool table, bool indent, int d) {
  if (d > BLOBMSG_MAX_DEPTH) return false;
  out->push_back(table ? '{' : '[');
  bool first = true;
  for (const blob_attr *c : blob_attrs(data, len)) {
    if (!first) out->push_back(',');
    first = false;
    if (indent) {
      out->push_back('\n');
      append_tabs(out, d);
    }
    if (table) {
      blobmsg_format_json_string(out, blobmsg_name(c), blobmsg_namelen(c));
      out->append(indent ? ": " : ":");
    }
    if (!format_value(out, c, indent, d)) return false;
  }
  if (indent) {
    if (first) {
      out->push_back('\n');
      append_tabs(out, d);
    }
    out->push_back('\n');
    append_tabs(out, d - 1);
  }
  out->push_back(table ? '}' : ']');
  return true;
}

} // namespace

json_ptr blobmsg_body_to_json(const void *data, size_t len, bool table) {
  if (!data) len = 0;
  return body_to_json(static_cast<const uint8_t *>(data), len, table, 1);
}

json_ptr blobmsg_value_to_json(const blob_attr *a, bool *ok) {
  bool dummy;
  if (!ok) ok = &dummy;
  if (!a) {
    *ok = false;
    return nullptr;
  }
  return value_to_json(a, ok, 1);
}

bool blobmsg_format_json_body(std::string *out, const void *data, size_t len, bool table, bool indent) {
  if (!data) len = 0;
  return format_body(out, static_cast<const uint8_t *>(data), len, table, indent, 1);
}

void blobmsg_format_json_string(std::string *out, const char *s, size_t len) {
  static const char *const hex = "0123456789abcdef";
  work_count(work_reader::blobmsg, len);
  out->push_back('"');
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\n': out->append("\\n"); break;
      case '\t': out->append("\\t"); break;
      case '\r': out->append("\\r"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(hex[c >> 4]);
          out->push_back(hex[c & 0xf]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}
