// List line predicates and the sorting of domain entries into rule keys.
#include "lists/list_validation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "json_test_util.h"
#include "log_capture.h"
#include "platform/json_ptr.h"

namespace {

TEST(ListValidation, LineKinds) {
  struct {
    const char *text;
    int cidr_line;
    int kind;
  } cases[] = {
      {"10.0.0.0/8", 1, 2},        {"2001:db8::/32", 1, 2},  {"::1", 1, 2},
      {"10.0.0.0/008", 1, 2},      {"10.0.0.0/33", 0, 0},    {"#10.0.0.0/8", 0, 0},
      {";10.0.0.0/8", 0, 0},       {"example.com", 0, 1},    {"bad host!", 0, 0},
      {"", 0, 0},                  {"1.2.3.4/", 0, 0},       {"/24", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(lists_is_valid_cidr_line(c.text), c.cidr_line) << c.text;
    EXPECT_EQ(lists_line_kind(c.text), c.kind) << c.text;
  }
  EXPECT_EQ(lists_line_kind(nullptr), 0);
}

TEST(ListValidation, BoundedScansNeverPassTheEndOrTheLine) {
  const char text[] = "||ads.example^\nfoo##bar";
  const char *end = text + std::strlen(text);
  EXPECT_EQ(lists_text_has_prefix_at(text, end, "||"), 1);
  EXPECT_EQ(lists_text_has_prefix_at(text, text + 1, "||"), 0);  // does not fit
  EXPECT_EQ(lists_text_has_prefix_at(text, nullptr, "||"), 0);
  EXPECT_EQ(lists_text_line_contains(text, end, "##"), 0);  // on the next line
  const char *second = std::strchr(text, '\n') + 1;
  EXPECT_EQ(lists_text_line_contains(second, end, "##"), 1);
  EXPECT_EQ(lists_text_line_contains(second, second + 4, "##"), 0);  // cut by the end
}

TEST(ListValidation, DomainEntriesSortIntoTheirKeys) {
  log_capture_start();
  json_object *suffix = json_object_new_array(), *regex = json_object_new_array(),
              *keyword = json_object_new_array(), *full = json_object_new_array();
  for (const char *entry : {"keyword:ads", "full:exact.example", "keyword:", "regexp:^a.*", "пример.рф", "bad host",
                            "plain.example", ""})
    lists_singbox_sort_domain_entry(entry, suffix, regex, keyword, full);
  json_ptr rule(json_object_new_object());
  lists_singbox_fill_domain_rule(rule.get(), suffix, regex, keyword, full);
  EXPECT_EQ(json_object_to_json_string_ext(rule.get(), JSON_C_TO_STRING_PLAIN),
            std::string(R"({"domain_suffix":["xn--e1afmkfd.xn--p1ai","plain.example"],"domain_regex":["^a.*"],)"
                        R"("domain_keyword":["ads"],"domain":["exact.example"]})"));
  EXPECT_EQ(logged_count("Skipping invalid domain entry: bad host"), 1);
  log_capture_stop();
}

TEST(ListValidation, EmptyArraysLeaveNoKey) {
  json_ptr rule(json_object_new_object());
  json_object *keyword = json_object_new_array();
  json_object_array_add(keyword, json_object_new_string("k"));
  json_object *full = json_object_new_array();
  json_object_array_add(full, json_object_new_string("f.example"));
  lists_singbox_fill_domain_rule(rule.get(), json_object_new_array(), json_object_new_array(), keyword, full);
  EXPECT_EQ(json_object_to_json_string_ext(rule.get(), JSON_C_TO_STRING_PLAIN),
            std::string(R"({"domain_keyword":["k"],"domain":["f.example"]})"));
}

}  // namespace
