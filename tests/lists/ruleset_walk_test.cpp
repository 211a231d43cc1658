// Rule sets walked token by token: the ASCII copy carries every other member
// over as it was, the checked copy keeps only what a list may hand the
// engine and says when the source already is that copy, the classification
// finds keys at any depth of logical rules, and a document that cannot be
// read whole is an error, never a shorter list.
#include "lists/ruleset_walk.h"

#include <gtest/gtest.h>

#include <string>

#include "core/file_utils.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "log_capture.h"

namespace {

std::string write_file(const std::string &name, const std::string &text) {
  std::string path = http_test::temp_dir() + "/" + name;
  EXPECT_EQ(file_write_text(path.c_str(), text.c_str()), 0);
  return path;
}

// Two JSON texts hold the same document.
void expect_same_json(const std::string &got, const std::string &expected) {
  json_ptr a = parse(got.c_str());
  json_ptr b = parse(expected.c_str());
  ASSERT_TRUE(a) << got;
  ASSERT_TRUE(b) << expected;
  EXPECT_TRUE(json_object_equal(a.get(), b.get())) << got << "\n" << expected;
}

TEST(RulesetWalk, TheAsciiCopyChangesOnlyTheNamesOfRules) {
  // Every kind of value, escapes, logical rules nested twice, and names
  // outside rules (left alone).
  const std::string source = R"({"version":3,"domain":["bücher.example"],"rules":[
      {"domain":["bücher.example","plain.example"],"domain_suffix":["пример.рф"],
       "domain_keyword":["bücher"],"domain_regex":["^a\"b\\c\u0001$"],"port":[443,8443],
       "port_range":["1000:2000"],"invert":false,"ip_cidr":["10.0.0.0/8"]},
      {"type":"logical","mode":"or","rules":[{"domain_suffix":["café.example"],"network":"tcp"},
        {"type":"logical","mode":"and","invert":true,"rules":[{"domain":["ñ.example"]},{"source_port":[53]}]}]},
      {"ip_is_private":true,"x":null,"n":-1.5e3,"o":{"domain":["bücher.example"]}}]})";
  const std::string expected = R"({"version":3,"domain":["bücher.example"],"rules":[
      {"domain":["xn--bcher-kva.example","plain.example"],"domain_suffix":["xn--e1afmkfd.xn--p1ai"],
       "domain_keyword":["bücher"],"domain_regex":["^a\"b\\c\u0001$"],"port":[443,8443],
       "port_range":["1000:2000"],"invert":false,"ip_cidr":["10.0.0.0/8"]},
      {"type":"logical","mode":"or","rules":[{"domain_suffix":["xn--caf-dma.example"],"network":"tcp"},
        {"type":"logical","mode":"and","invert":true,"rules":[{"domain":["xn--ida.example"]},{"source_port":[53]}]}]},
      {"ip_is_private":true,"x":null,"n":-1.5e3,"o":{"domain":["bücher.example"]}}]})";
  const std::string in_path = write_file("idn.json", source);
  const std::string out_path = http_test::temp_dir() + "/idn-out.json";

  json_pull_reader counting(in_path.c_str());
  ruleset_copy_result counted = ruleset_copy_idn(counting, nullptr);
  ASSERT_TRUE(counted.ok());
  EXPECT_TRUE(counted.object && counted.version_seen);
  EXPECT_EQ(counted.converted, 4);

  file_atomic_writer out(out_path);
  ASSERT_TRUE(out.create(0644));
  json_pull_reader in(in_path.c_str());
  ruleset_copy_result copied = ruleset_copy_idn(in, &out);
  ASSERT_TRUE(copied.ok());
  ASSERT_TRUE(out.commit());
  EXPECT_EQ(copied.converted, 4);
  const std::string written = slurp(out_path);
  expect_same_json(written, expected);
  // Numbers and literals as written, no white space added.
  EXPECT_NE(written.find(R"("n":-1.5e3)"), std::string::npos) << written;
  EXPECT_EQ(written.find(' '), std::string::npos) << written;

  for (const char *cut : {R"({"version":1,"rules":[{"domain":["a.example"])", R"({"rules":[]} x)"}) {
    json_pull_reader bad(std::string_view{cut});
    EXPECT_FALSE(ruleset_copy_idn(bad, nullptr).ok()) << cut;
  }
}

TEST(RulesetWalk, TheCheckedCopyKeepsOnlyWhatTheEngineMayGetAndKnowsWhenTheSourceIsIt) {
  log_capture_start();
  struct {
    const char *what;
    std::string source;
    ruleset_keep keep;
    bool same;
    int names, ranges, filtered;
    const char *copy;
  } rows[] = {
      {"converted ranges", R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8","2001:db8::/32"]}]})", ruleset_keep::ranges,
       true, 0, 2, 0, R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8","2001:db8::/32"]}]})"},
      {"converted mixed list", R"({"version":2,"rules":[{"domain_suffix":["a.example"]},{"ip_cidr":["1.2.3.0/24"]}]})",
       ruleset_keep::names_and_ranges, true, 1, 1, 0,
       R"({"version":1,"rules":[{"domain_suffix":["a.example"]},{"ip_cidr":["1.2.3.0/24"]}]})"},
      {"names dropped from a subnet list", R"({"version":1,"rules":[{"domain_suffix":["a.example"],"ip_cidr":["10.0.0.0/8"]}]})",
       ruleset_keep::ranges, false, 0, 1, 0, R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8"]}]})"},
      {"bad and odd ranges", R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8","host.example",7,null]}]})",
       ruleset_keep::ranges, false, 0, 1, 3, R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8"]}]})"},
      {"other members and rules", R"({"version":2,"extra":1,"rules":[{"domain":["x.example"],"port":[443]},"stray"]})",
       ruleset_keep::names_and_ranges, false, 1, 0, 0, R"({"version":1,"rules":[{"domain":["x.example"]}]})"},
      {"names sorted and made ASCII",
       R"({"version":2,"rules":[{"domain_suffix":["full:exact.example","bad host","пример.рф"],"domain":["bücher.example"],"domain_regex":["^a$",""]}]})",
       ruleset_keep::names_and_ranges, false, 4, 0, 0,
       R"({"version":1,"rules":[{"domain":["exact.example"]},{"domain_suffix":["xn--e1afmkfd.xn--p1ai"]},{"domain":["xn--bcher-kva.example"]},{"domain_regex":["^a$"]}]})"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string source = write_file("check.json", row.source);
    ruleset_check_result probe = ruleset_check_entries(source.c_str(), row.keep, nullptr);
    ASSERT_TRUE(probe.ok());
    EXPECT_EQ(probe.same, row.same);
    const std::string target = http_test::temp_dir() + "/checked.json";
    ruleset_writer out(target.c_str(), 1);
    log_capture_clear();
    ruleset_check_result full = ruleset_check_entries(source.c_str(), row.keep, &out);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full.same, row.same);
    EXPECT_EQ(full.names, row.names);
    EXPECT_EQ(full.ranges, row.ranges);
    EXPECT_EQ(full.filtered, row.filtered);
    ASSERT_EQ(out.publish(), 0);
    EXPECT_EQ(slurp(target), row.copy);
  }
  // A check without a writer says nothing, however much it would drop.
  log_capture_clear();
  const std::string quiet = write_file("quiet.json", R"({"rules":[{"domain_suffix":["bad host"]}]})");
  EXPECT_FALSE(ruleset_check_entries(quiet.c_str(), ruleset_keep::names_and_ranges, nullptr).same);
  EXPECT_TRUE(logged_lines().empty());

  const struct {
    const char *text;
    json_pull_error error;
  } broken[] = {
      {R"({"version":1,"rules":[{"ip_cidr":["10.0.0.0/8")", json_pull_error::truncated},
      {R"({"rules":[{"ip_cidr":["10.0.0.0/8"]}]}{})", json_pull_error::malformed},
      {R"(["10.0.0.0/8"])", json_pull_error::malformed},
  };
  for (const auto &b : broken) {
    const std::string path = write_file("broken.json", b.text);
    EXPECT_EQ(ruleset_check_entries(path.c_str(), ruleset_keep::ranges, nullptr).error, b.error) << b.text;
  }
  EXPECT_EQ(ruleset_check_entries("/nonexistent/x.json", ruleset_keep::ranges, nullptr).error,
            json_pull_error::unreadable);
  log_capture_stop();
}

TEST(RulesetWalk, ClassificationFindsKeysAtAnyDepthOfLogicalRules) {
  struct {
    const char *rules;
    bool domain, ip;
  } rows[] = {
      {R"([{"domain_suffix":["a.example"]}])", true, false},
      {R"([{"ip_cidr":["10.0.0.0/8"]}])", false, true},
      {R"([{"type":"logical","rules":[{"domain":["a"]},{"type":"logical","rules":[{"ip_is_private":true}]}]}])", true,
       true},
      {R"([{"port":[443]},{"domain":[],"domain_regex":"","ip_is_private":false,"ip_accept_any":null}])", false, false},
      {R"([{"domain_keyword":"k","ip_accept_any":1}])", true, true},
      {R"([{"other":{"domain":["hidden"]},"x":[{"ip_cidr":["1.1.1.1"]}]}])", false, false},
  };
  for (const auto &row : rows) {
    const std::string path = write_file("classify.json", std::string(R"({"version":1,"domain":["top"],"rules":)") +
                                                             row.rules + "}");
    ruleset_kinds k = ruleset_classify(path.c_str());
    ASSERT_TRUE(k.ok()) << row.rules;
    EXPECT_EQ(k.has_domain, row.domain) << row.rules;
    EXPECT_EQ(k.has_ip, row.ip) << row.rules;
  }
  const std::string cut = write_file("classify-cut.json", R"({"rules":[{"domain":["a"])");
  EXPECT_EQ(ruleset_classify(cut.c_str()).error, json_pull_error::truncated);
}

}  // namespace
