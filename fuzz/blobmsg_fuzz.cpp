// libFuzzer target for the bus decoder: arbitrary bytes as a message blob
// (attribute table), as a blobmsg body (strict check, policy parse, printer
// in both forms, json-c conversion), and as JSON text for the converter.
// Whatever the bytes, the work counted (work_reader::blobmsg: attributes
// walked, elements built, bytes of text printed) stays within kPerByte per
// input byte: each reader walks an attribute, four bytes at the least, once
// per pass and prints a byte of text once, over a fixed number of passes
// (long runs: 1.6 at most). A walk that went over the attributes before an
// attribute again for each one runs past it on a body of a few hundred
// attributes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "fuzz/work_bound.h"
#include "platform/blob.h"
#include "platform/blobmsg.h"
#include "platform/blobmsg_json.h"
#include "platform/ubus_message.h"

namespace {

constexpr uint64_t kPerByte = 8;
constexpr uint64_t kConstant = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const work_meter work(work_reader::blobmsg);

  if (const blob_attr *root = blob_first(bytes.data(), bytes.size())) {
    ubus_msg_attrs a = ubus_msg_parse(root);
    for (unsigned id = 0; id < UBUS_ATTR_MAX; id++) {
      if (!a.tb[id]) continue;
      blob_get_u32(a.tb[id]);
      blob_get_string(a.tb[id]);
    }
    if (const blob_attr *d = a[UBUS_ATTR_DATA]) {
      std::string out;
      blobmsg_format_json_body(&out, blob_data(d), blob_len(d), true, true);
    }
    if (const blob_attr *sig = a[UBUS_ATTR_SIGNATURE]) {
      for (const blob_attr *m : blob_children(sig)) {
        blobmsg_name(m);
        for (const blob_attr *arg : blobmsg_children(m)) blobmsg_get_u32(arg);
      }
    }
  }

  for (bool table : {true, false}) {
    blobmsg_check_body(bytes.data(), bytes.size(), table);
    std::string indented, compact;
    blobmsg_format_json_body(&indented, bytes.data(), bytes.size(), table, true);
    blobmsg_format_json_body(&compact, bytes.data(), bytes.size(), table, false);
    blobmsg_body_to_json(bytes.data(), bytes.size(), table);
  }
  static const blobmsg_policy policy[] = {{"a", BLOBMSG_TYPE_STRING}, {"b", BLOBMSG_TYPE_INT32},
                                          {"c", BLOBMSG_TYPE_TABLE},  {"d", BLOBMSG_TYPE_UNSPEC},
                                          {"e", BLOBMSG_TYPE_DOUBLE}, {"f", BLOBMSG_TYPE_ARRAY}};
  const blob_attr *tb[6];
  blobmsg_parse(policy, 6, tb, bytes.data(), bytes.size());
  blobmsg_parse_array(policy, 6, tb, bytes.data(), bytes.size());
  for (const blob_attr *t : tb) {
    if (!t) continue;
    blobmsg_get_string(t);
    blobmsg_get_double(t);
    for (const blob_attr *c : blobmsg_children(t)) blobmsg_get_u64(c);
  }

  std::string text(reinterpret_cast<const char *>(data), size);
  blob_buf b;
  blobmsg_buf_init(&b);
  if (blobmsg_add_json_from_string(&b, text.c_str())) {
    std::string out;
    blobmsg_format_json_body(&out, blob_data(b.head()), blob_len(b.head()), true, false);
  }
  work_bound_check(work, "blobmsg", size, kPerByte, kConstant);
  return 0;
}
