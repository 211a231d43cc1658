// blob/blobmsg encoding against the captured bytes, JSON conversion, the
// command's printer, and hostile bytes in the decoder.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/blob.h"
#include "platform/blobmsg.h"
#include "platform/blobmsg_json.h"
#include "ubus_test_util.h"

namespace {

// The captured DATA reply body of a method (all value types).
const char *kExampleBody =
    "87 00 00 09  00 01 62 00  01 00 00 00"
    "86 00 00 0e  00 03 69 31 36 00 00 00  ff fe 00 00"
    "85 00 00 10  00 03 69 33 32 00 00 00  ff ff ff ff"
    "84 00 00 14  00 03 69 36 34 00 00 00  00 00 00 01 00 00 00 00"
    "88 00 00 10  00 01 64 00  3f f8 00 00 00 00 00 00"
    "83 00 00 11  00 01 73 00  61 22 62 5c 63 0a 09 01 00 00 00 00"
    "80 00 00 08  00 01 6e 00"
    "81 00 00 2c  00 03 61 72 72 00 00 00"
    "  85 00 00 0c 00 00 00 00 00 00 00 01"
    "  83 00 00 0a 00 00 00 00 78 00 00 00"
    "  82 00 00 08 00 00 00 00"
    "82 00 00 18  00 03 74 62 6c 00 00 00"
    "  81 00 00 0c 00 05 65 6d 70 74 79 00";

const char *kExampleIndented =
    "{\n"
    "\t\"b\": true,\n"
    "\t\"i16\": -2,\n"
    "\t\"i32\": -1,\n"
    "\t\"i64\": 4294967296,\n"
    "\t\"d\": 1.500000,\n"
    "\t\"s\": \"a\\\"b\\\\c\\n\\t\\u0001\",\n"
    "\t\"n\": null,\n"
    "\t\"arr\": [\n"
    "\t\t1,\n"
    "\t\t\"x\",\n"
    "\t\t{\n"
    "\t\t\t\n"
    "\t\t}\n"
    "\t],\n"
    "\t\"tbl\": {\n"
    "\t\t\"empty\": [\n"
    "\t\t\t\n"
    "\t\t]\n"
    "\t}\n"
    "}";

const char *kExampleCompact =
    "{\"b\":true,\"i16\":-2,\"i32\":-1,\"i64\":4294967296,\"d\":1.500000,\"s\":\"a\\\"b\\\\c\\n\\t\\u0001\","
    "\"n\":null,\"arr\":[1,\"x\",{}],\"tbl\":{\"empty\":[]}}";

void build_example(blob_buf *b) {
  blobmsg_buf_init(b);
  blobmsg_add_u8(b, "b", 1);
  blobmsg_add_u16(b, "i16", static_cast<uint16_t>(-2));
  blobmsg_add_u32(b, "i32", static_cast<uint32_t>(-1));
  blobmsg_add_u64(b, "i64", 4294967296ull);
  blobmsg_add_double(b, "d", 1.5);
  blobmsg_add_string(b, "s", "a\"b\\c\n\t\x01");
  blobmsg_add_null(b, "n");
  size_t arr = blobmsg_open_array(b, "arr");
  blobmsg_add_u32(b, "", 1);
  blobmsg_add_string(b, "", "x");
  blobmsg_close_table(b, blobmsg_open_table(b, ""));
  blobmsg_close_array(b, arr);
  size_t tbl = blobmsg_open_table(b, "tbl");
  blobmsg_close_array(b, blobmsg_open_array(b, "empty"));
  blobmsg_close_table(b, tbl);
}

std::vector<uint8_t> body_of(const blob_buf &b) {
  return std::vector<uint8_t>(b.buf.begin() + BLOB_ATTR_HDR_LEN, b.buf.end());
}

std::string format(const std::vector<uint8_t> &body, bool indent) {
  std::string out;
  EXPECT_TRUE(blobmsg_format_json_body(&out, body.data(), body.size(), true, indent));
  return out;
}

} // namespace

TEST(Blobmsg, EncodesTheCapturedReplyBodyByteForByte) {
  blob_buf b;
  build_example(&b);
  ASSERT_FALSE(b.failed);
  EXPECT_EQ(ubus_test_tohex(body_of(b)), ubus_test_tohex(ubus_test_hex(kExampleBody)));
  // The root container counts every padded child.
  EXPECT_EQ(blob_raw_len(b.head()), b.buf.size());
}

TEST(Blobmsg, DecodesAndPrintsTheCapturedReplyBody) {
  std::vector<uint8_t> body = ubus_test_hex(kExampleBody);
  EXPECT_TRUE(blobmsg_check_body(body.data(), body.size(), true));
  EXPECT_EQ(format(body, true), kExampleIndented);
  EXPECT_EQ(format(body, false), kExampleCompact);

  json_ptr json = blobmsg_body_to_json(body.data(), body.size(), true);
  ASSERT_TRUE(json);
  EXPECT_STREQ(json_object_to_json_string_ext(json.get(), JSON_C_TO_STRING_PLAIN),
               "{\"b\":true,\"i16\":-2,\"i32\":-1,\"i64\":4294967296,\"d\":1.5,\"s\":\"a\\\"b\\\\c\\n\\t\\u0001\","
               "\"n\":null,\"arr\":[1,\"x\",{}],\"tbl\":{\"empty\":[]}}");
}

TEST(Blobmsg, NameHeadersCoverEveryPaddingClass) {
  struct {
    const char *name;
    const char *header;
  } cases[] = {
      {"", "00 00 00 00"},
      {"b", "00 01 62 00"},
      {"id", "00 02 69 64 00 00 00 00"},
      {"hello", "00 05 68 65 6c 6c 6f 00"},
      {"message", "00 07 6d 65 73 73 61 67 65 00 00 00"},
  };
  for (const auto &c : cases) {
    blob_buf b;
    blobmsg_buf_init(&b);
    blobmsg_add_null(&b, c.name);
    std::vector<uint8_t> hdr = ubus_test_hex(c.header);
    std::vector<uint8_t> want = {0x80, 0, 0, static_cast<uint8_t>(4 + hdr.size())};
    want.insert(want.end(), hdr.begin(), hdr.end());
    EXPECT_EQ(ubus_test_tohex(body_of(b)), ubus_test_tohex(want)) << "name '" << c.name << "'";
    const blob_attr *el = *blob_children(b.head()).begin();
    EXPECT_STREQ(blobmsg_name(el), c.name);
    EXPECT_EQ(blobmsg_data_len(el), 0u);
  }
}

TEST(BlobmsgJson, JsonValuesMapToTheConverterTypes) {
  struct {
    const char *json;
    unsigned type;
    const char *printed;
  } cases[] = {
      {"5", BLOBMSG_TYPE_INT32, "5"},
      {"-2147483648", BLOBMSG_TYPE_INT32, "-2147483648"},
      {"2147483648", BLOBMSG_TYPE_INT64, "2147483648"},
      {"-2147483649", BLOBMSG_TYPE_INT64, "-2147483649"},
      {"99999999999999999999", BLOBMSG_TYPE_INT64, "9223372036854775807"},
      {"-99999999999999999999", BLOBMSG_TYPE_INT64, "-9223372036854775808"},
      {"1.0", BLOBMSG_TYPE_DOUBLE, "1.000000"},
      {"1e2", BLOBMSG_TYPE_DOUBLE, "100.000000"},
      {"0.1", BLOBMSG_TYPE_DOUBLE, "0.100000"},
      {"true", BLOBMSG_TYPE_INT8, "true"},
      {"false", BLOBMSG_TYPE_INT8, "false"},
      {"null", BLOBMSG_TYPE_UNSPEC, "null"},
      {"\"\\u00e9\"", BLOBMSG_TYPE_STRING, "\"\xc3\xa9\""},
      {"[]", BLOBMSG_TYPE_ARRAY, "[]"},
      {"{}", BLOBMSG_TYPE_TABLE, "{}"},
  };
  for (const auto &c : cases) {
    std::string text = std::string("{\"v\":") + c.json + "}";
    blob_buf b;
    blobmsg_buf_init(&b);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, text.c_str())) << text;
    const blob_attr *v = *blob_children(b.head()).begin();
    EXPECT_EQ(blobmsg_type_of(v), c.type) << text;
    EXPECT_TRUE(blobmsg_check_attr(v, true)) << text;
    std::string out;
    ASSERT_TRUE(blobmsg_format_json_body(&out, blob_data(b.head()), blob_len(b.head()), true, false));
    EXPECT_EQ(out, std::string("{\"v\":") + c.printed + "}") << text;
  }
}

TEST(BlobmsgJson, TopLevelMustBeAnObject) {
  const char *refused[] = {"[1]", "\"s\"", "", "5", "{bad json", "{\"a\":}", "null"};
  for (const char *text : refused) {
    blob_buf b;
    blobmsg_buf_init(&b);
    EXPECT_FALSE(blobmsg_add_json_from_string(&b, text)) << text;
  }
  blob_buf b;
  blobmsg_buf_init(&b);
  // Trailing text after the object is ignored; a repeated key keeps its
  // first place and its last value.
  ASSERT_TRUE(blobmsg_add_json_from_string(&b, "{\"a\":1,\"b\":2,\"a\":3} trailing"));
  std::string out;
  blobmsg_format_json_body(&out, blob_data(b.head()), blob_len(b.head()), true, false);
  EXPECT_EQ(out, "{\"a\":3,\"b\":2}");
}

TEST(BlobmsgJson, PrinterEscapesAndFormatsNumbersLikeTheCommand) {
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "k\x1f", "\b\r/\x7f\xc3\xa9\x1f");
  blobmsg_add_double(&b, "big", 1e20);
  blobmsg_add_double(&b, "neg", -0.25);
  blobmsg_add_u16(&b, "i16", 0x8000);
  blobmsg_add_u64(&b, "min", static_cast<uint64_t>(INT64_MIN));
  std::string out;
  ASSERT_TRUE(blobmsg_format_json_body(&out, blob_data(b.head()), blob_len(b.head()), true, false));
  EXPECT_EQ(out,
            "{\"k\\u001f\":\"\\b\\r/\x7f\xc3\xa9\\u001f\",\"big\":100000000000000000000.000000,"
            "\"neg\":-0.250000,\"i16\":-32768,\"min\":-9223372036854775808}");

  // An empty DATA body prints as a framed empty object.
  std::string empty;
  ASSERT_TRUE(blobmsg_format_json_body(&empty, nullptr, 0, true, true));
  EXPECT_EQ(empty, "{\n\t\n}");
}

TEST(BlobmsgJson, IndentationStopsAtSixteenTabs) {
  blob_buf b;
  blobmsg_buf_init(&b);
  std::vector<size_t> open;
  for (int i = 0; i < 20; i++) open.push_back(blobmsg_open_array(&b, i == 0 ? "a" : ""));
  blobmsg_add_u32(&b, "", 7);
  while (!open.empty()) {
    blobmsg_close_array(&b, open.back());
    open.pop_back();
  }
  std::string out;
  ASSERT_TRUE(blobmsg_format_json_body(&out, blob_data(b.head()), blob_len(b.head()), true, true));
  EXPECT_NE(out.find("\n" + std::string(16, '\t') + "7\n"), std::string::npos);
  EXPECT_EQ(out.find(std::string(17, '\t')), std::string::npos);
}

TEST(BlobmsgDecode, EveryTruncationIsRefusedAndReadsStayInBounds) {
  std::vector<uint8_t> body = ubus_test_hex(kExampleBody);
  for (size_t cut = 1; cut < body.size(); cut++) {
    // A fresh allocation of exactly `cut` bytes, so ASan sees any overread.
    std::vector<uint8_t> part(body.begin(), body.begin() + cut);
    bool ok = blobmsg_check_body(part.data(), part.size(), true);
    // Cutting exactly between two whole elements leaves a valid body.
    size_t whole = blob_attrs(part.data(), part.size()).consumed();
    EXPECT_EQ(ok, whole == cut) << "cut at " << cut;
    std::string out;
    blobmsg_format_json_body(&out, part.data(), part.size(), true, true);
    blobmsg_body_to_json(part.data(), part.size(), true);
    const blob_attr *tb[2];
    blobmsg_policy policy[2] = {{"s", BLOBMSG_TYPE_STRING}, {"arr", BLOBMSG_TYPE_ARRAY}};
    blobmsg_parse(policy, 2, tb, part.data(), part.size());
    for (const blob_attr *a : blob_attrs(part.data(), part.size())) {
      blobmsg_get_string(a);
      blobmsg_get_u64(a);
      blobmsg_name(a);
    }
  }
}

TEST(BlobmsgDecode, MalformedElementsAreRefused) {
  struct {
    const char *what;
    const char *bytes;
    bool table_ok;
  } cases[] = {
      {"raw length below 4", "85 00 00 02 00 00 00 00", false},
      {"length past the buffer", "85 00 00 40 00 01 61 00 00 00 00 01", false},
      {"name longer than payload", "85 00 00 0c 00 09 61 00 00 00 00 01", false},
      {"name without NUL", "85 00 00 0c 00 01 61 62 00 00 00 01", false},
      {"string without NUL", "83 00 00 0a 00 01 73 00 61 62 00 00", false},
      {"int32 of 3 bytes", "85 00 00 0b 00 01 61 00 00 00 01 00", false},
      {"int8 of 2 bytes", "87 00 00 0a 00 01 61 00 01 01 00 00", false},
      {"unknown type 9", "89 00 00 08 00 01 61 00", false},
      {"table member without name header", "05 00 00 08 00 00 00 01", false},
      {"trailing bytes", "87 00 00 09 00 01 62 00 01 00 00 00 00 00", false},
      {"well formed", "87 00 00 09 00 01 62 00 01 00 00 00", true},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> bytes = ubus_test_hex(c.bytes);
    EXPECT_EQ(blobmsg_check_body(bytes.data(), bytes.size(), true), c.table_ok) << c.what;
    std::string out;
    blobmsg_format_json_body(&out, bytes.data(), bytes.size(), true, false);
  }
  // Array items are accepted with or without the flag; names are ignored.
  std::vector<uint8_t> items = ubus_test_hex("05 00 00 08 00 00 00 01  85 00 00 0c 00 01 61 00 00 00 00 02");
  EXPECT_TRUE(blobmsg_check_body(items.data(), items.size(), false));
  std::string out;
  ASSERT_TRUE(blobmsg_format_json_body(&out, items.data(), items.size(), false, false));
  EXPECT_EQ(out, "[1,2]");
}

TEST(BlobmsgDecode, DeepNestingIsAnErrorNotARecursionBomb) {
  auto nested = [](int depth) {
    blob_buf b;
    blobmsg_buf_init(&b);
    std::vector<size_t> open;
    for (int i = 0; i < depth; i++) open.push_back(blobmsg_open_array(&b, i == 0 ? "a" : ""));
    while (!open.empty()) {
      blobmsg_close_array(&b, open.back());
      open.pop_back();
    }
    return b;
  };
  // The body itself is the first level.
  blob_buf ok = nested(BLOBMSG_MAX_DEPTH - 1);
  EXPECT_TRUE(blobmsg_check_body(blob_data(ok.head()), blob_len(ok.head()), true));
  std::string out;
  EXPECT_TRUE(blobmsg_format_json_body(&out, blob_data(ok.head()), blob_len(ok.head()), true, false));

  blob_buf deep = nested(BLOBMSG_MAX_DEPTH);
  EXPECT_FALSE(blobmsg_check_body(blob_data(deep.head()), blob_len(deep.head()), true));
  EXPECT_FALSE(blobmsg_format_json_body(&out, blob_data(deep.head()), blob_len(deep.head()), true, false));
  EXPECT_FALSE(blobmsg_body_to_json(blob_data(deep.head()), blob_len(deep.head()), true));

  // A hand-made 200,000-level nest (as a 1 MiB message could carry) is
  // refused without walking it recursively to the bottom.
  const size_t levels = 200000;
  std::vector<uint8_t> bomb(levels * 4);
  for (size_t i = 0; i < levels; i++) blob_put_be32(&bomb[i * 4], 0x01000000u | static_cast<uint32_t>((levels - i) * 4));
  EXPECT_FALSE(blobmsg_check_body(bomb.data(), bomb.size(), false));
  EXPECT_FALSE(blobmsg_format_json_body(&out, bomb.data(), bomb.size(), false, false));
}

TEST(BlobmsgParse, PolicyPicksTheLastMatchingWellFormedMember) {
  blob_buf b;
  blobmsg_buf_init(&b);
  blobmsg_add_string(&b, "scope", "lists");
  blobmsg_add_u32(&b, "scope", 5);          // wrong type for the policy: skipped
  blobmsg_add_string(&b, "scope", "full");  // the last good one wins
  blobmsg_add_u32(&b, "timeout_ms", 1500);
  blobmsg_add_u8(&b, "flag", 1);
  static const blobmsg_policy policy[] = {
      {"scope", BLOBMSG_TYPE_STRING}, {"timeout_ms", BLOBMSG_TYPE_INT32}, {"missing", BLOBMSG_TYPE_STRING},
      {"flag", BLOBMSG_TYPE_UNSPEC}};
  const blob_attr *tb[4];
  ASSERT_EQ(blobmsg_parse(policy, 4, tb, blob_data(b.head()), blob_len(b.head())), 0);
  ASSERT_TRUE(tb[0] && tb[1] && tb[3]);
  EXPECT_STREQ(blobmsg_get_string(tb[0]), "full");
  EXPECT_EQ(blobmsg_get_u32(tb[1]), 1500u);
  EXPECT_EQ(tb[2], nullptr);
  EXPECT_TRUE(blobmsg_get_bool(tb[3]));
}

TEST(BlobBuf, LengthFieldOverflowFailsTheBuffer) {
  blob_buf b;
  blobmsg_buf_init(&b);
  std::string big(BLOB_ATTR_LEN_MASK, 'x');
  EXPECT_EQ(blobmsg_add_string(&b, "big", big.c_str()), -1);
  EXPECT_TRUE(b.failed);
  EXPECT_EQ(blobmsg_add_u32(&b, "later", 1), -1);
  EXPECT_EQ(b.buf.size(), BLOB_ATTR_HDR_LEN);

  std::string long_name(70000, 'n');
  blob_buf c;
  EXPECT_EQ(blobmsg_add_u32(&c, long_name.c_str(), 1), -1);
}
