// The json_helpers group: strict parsing, deep copies, value extraction from
// unparsed text, HTTP trailer splitting and string-member lookup.
#include <json-c/json.h>

#include <cstdint>
#include <string>

#include "core/json_helpers.h"
#include "selftest/case_report.h"
#include "selftest/selftest_groups.h"

namespace {

struct complete_parse_row {
  const char *text;  // nullptr: no text at all
  bool gives_value;
};

constexpr complete_parse_row k_complete_parse_rows[] = {
    {nullptr, false}, {"", false},          {" \t\r\n", false}, {"{}", true},
    {" [1, 2, 3] \n", true}, {"\"value\"", true}, {"123", true},  {"true", true},
    {"null", false},  {"{", false},         {"{}{}", false},    {"{} trailing", false},
};

void check_complete_parse(selftest_cases &cases) {
  size_t row = 0;
  for (const auto &r : k_complete_parse_rows) {
    const bool got = json_parse_strict(r.text) != nullptr;
    cases.expect(got == r.gives_value, "json complete parse case %zu", row);
    ++row;
  }
}

void check_object_filtering(selftest_cases &cases) {
  const bool ok = json_parse_object_strict(" {\"key\":1} \n") != nullptr &&
                  json_parse_object_strict("[]") == nullptr && json_parse_object_strict("true") == nullptr;
  cases.expect(ok, "json complete object filtering");
}

constexpr int64_t k_wide_value = 9223372036854775806LL;

void check_deep_copy(selftest_cases &cases) {
  json_ptr source = json_parse_strict(R"({"nested":{"name":"source"},"items":[1,2],"wide":9223372036854775806})");
  json_ptr copy = source ? json_deep_copy(source.get()) : nullptr;
  if (!cases.expect(copy && copy.get() != source.get() && json_object_equal(copy.get(), source.get()) == 1,
                    "json deep clone construction"))
    return;
  json_object *nested = json_member(copy.get(), "nested");
  json_object_object_add(nested, "name", json_object_new_string("clone"));
  json_object_array_add(json_member(copy.get(), "items"), json_object_new_int(3));
  const char *source_name = json_get_string(json_member(source.get(), "nested"), "name");
  const bool independent = source_name != nullptr && std::string(source_name) == "source" &&
                           json_object_array_length(json_member(source.get(), "items")) == 2 &&
                           json_object_array_length(json_member(copy.get(), "items")) == 3;
  cases.expect(independent, "json deep clone independence");
  source.reset();
  json_object *wide = json_member(copy.get(), "wide");
  cases.expect(wide != nullptr && json_object_is_type(wide, json_type_int) && json_object_get_int64(wide) == k_wide_value,
               "json deep clone lifetime/type preservation");
}

void check_scalar_and_array_copies(selftest_cases &cases) {
  json_ptr truth(json_object_new_boolean(1));
  json_ptr array = json_parse_strict(R"(["item"])");
  json_ptr truth_copy = json_deep_copy(truth.get());
  json_ptr array_copy = array ? json_deep_copy(array.get()) : nullptr;
  const bool ok = truth_copy && json_object_is_type(truth_copy.get(), json_type_boolean) &&
                  json_object_get_boolean(truth_copy.get()) && array_copy &&
                  json_object_is_type(array_copy.get(), json_type_array) &&
                  json_object_array_length(array_copy.get()) == 1;
  cases.expect(ok, "json scalar/array clone");
}

constexpr size_t k_extract_size = 64;
constexpr size_t k_overlong_key = 299;
constexpr const char *k_extract_fixture =
    R"({"nested":{"name":"wrong","inner":"value"},"name":"right","escaped":"line\n\"quote","number":42})";

void check_raw_text_extraction(selftest_cases &cases) {
  std::string out;
  int rc = json_text_find_value(k_extract_fixture, "name", out, k_extract_size);
  cases.expect(rc == 0 && out == "right", "top-level JSON key selection: %s", out.c_str());
  rc = json_text_find_value(k_extract_fixture, "escaped", out, k_extract_size);
  cases.expect(rc == 0 && out == "line\n\"quote", "JSON string unescape: %s", out.c_str());
  rc = json_text_find_value(k_extract_fixture, "number", out, k_extract_size);
  cases.expect(rc == 0 && out == "42", "JSON scalar extraction: %s", out.c_str());
  rc = json_text_find_path(k_extract_fixture, "nested.inner", out, k_extract_size);
  cases.expect(rc == 0 && out == "value", "nested JSON extraction: %s", out.c_str());
  const std::string long_key(k_overlong_key, 'a');
  const bool refused = json_text_find_value(k_extract_fixture, "missing", out, k_extract_size) != 0 &&
                       json_text_find_value(k_extract_fixture, "name", out, 0) != 0 &&
                       json_text_find_value(k_extract_fixture, long_key.c_str(), out, k_extract_size) != 0;
  cases.expect(refused, "JSON extractor input rejection");
}

constexpr size_t k_trailer_body_size = 16;

void check_http_trailer(selftest_cases &cases) {
  std::string body;
  int code = 0;
  const bool split = json_split_http_code("payload200", body, k_trailer_body_size, &code) == 0 &&
                     body == "payload" && code == 200;
  const std::string split_body = body;
  const int split_code = code;
  std::string scratch;
  int scratch_code = 0;
  const bool refused = json_split_http_code("payloadBAD", scratch, k_trailer_body_size, &scratch_code) != 0 &&
                       json_split_http_code("200", scratch, 0, &scratch_code) != 0;
  cases.expect(split && refused, "HTTP response trailer extraction: body=%s code=%d", split_body.c_str(), split_code);
}

void check_plain_strings(selftest_cases &cases) {
  json_ptr text(json_object_new_string("text"));
  json_ptr with_nul(json_object_new_string_len("a\0b", 3));
  json_ptr number(json_object_new_int(1));
  const bool ok = json_is_plain_string(text.get()) && !json_is_plain_string(with_nul.get()) &&
                  !json_is_plain_string(number.get());
  cases.expect(ok, "JSON C-string safety");
}

void check_string_member_lookup(selftest_cases &cases) {
  json_ptr obj = json_parse_strict(R"({"text":"value","number":1})");
  const char *text = obj ? json_get_string(obj.get(), "text") : nullptr;
  const bool ok = text != nullptr && std::string(text) == "value" && json_get_string(obj.get(), "number") == nullptr &&
                  json_get_string(obj.get(), "missing") == nullptr && json_get_string(nullptr, "text") == nullptr &&
                  json_get_string(obj.get(), nullptr) == nullptr;
  cases.expect(ok, "strict JSON string member lookup");
}

}  // namespace

int selftests_json_helpers() {
  selftest_cases cases;
  check_complete_parse(cases);
  check_object_filtering(cases);
  check_deep_copy(cases);
  check_scalar_and_array_copies(cases);
  check_raw_text_extraction(cases);
  check_http_trailer(cases);
  check_plain_strings(cases);
  check_string_member_lookup(cases);
  return cases.summary("json_helpers");
}
