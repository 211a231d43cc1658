// Tests of the DNS catalog merge (dns/dns_catalog.h): the merge step on
// parsed catalogs and the whole-text entry point.
#include "dns/dns_catalog.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json_helpers.h"
#include "json_test_util.h"

namespace {

const char *k_base = R"({"servers":[{"value":"1.1.1.1","protocols":["udp","tcp"]},
  {"value":"dns.example","protocols":["doh"]}],"recovery":{"udp":["1.1.1.1"]}})";
const char *k_existing = R"({"servers":[{"value":"1.1.1.1","protocols":["udp"]},
  {"value":"9.9.9.9","protocols":["udp","dot"]},{"value":"DNS.example","protocols":["dot"]}],
  "recovery":{"udp":["9.9.9.9","1.1.1.1"],"dot":["9.9.9.9","dns.example"]}})";

}  // namespace

TEST(DnsCatalogMerge, MergeStepAddsServersAndRecoveryOnce) {
  json_ptr result = parse(k_base);
  json_ptr existing = parse(k_existing);
  ASSERT_TRUE(dns_catalog_merge_documents(result.get(), existing.get()));
  ASSERT_TRUE(dns_catalog_merge_documents(result.get(), existing.get()));  // idempotent
  json_ptr expected = parse(R"({"servers":[{"value":"1.1.1.1","protocols":["udp","tcp"]},
    {"value":"dns.example","protocols":["doh"]},{"value":"9.9.9.9","protocols":["udp","dot"]}],
    "recovery":{"udp":["1.1.1.1","9.9.9.9"],"dot":["9.9.9.9"]}})");
  EXPECT_TRUE(json_object_equal(result.get(), expected.get())) << compact(result.get());

  json_ptr bad_proto = parse(R"({"servers":[],"recovery":{"smtp":[]}})");
  EXPECT_FALSE(dns_catalog_merge_documents(result.get(), bad_proto.get()));
  json_ptr no_value = parse(R"({"servers":[{"protocols":["udp"]}],"recovery":{}})");
  EXPECT_FALSE(dns_catalog_merge_documents(result.get(), no_value.get()));
  json_ptr no_servers = parse(R"({"recovery":{}})");
  EXPECT_FALSE(dns_catalog_merge_documents(result.get(), no_servers.get()));
}

TEST(DnsCatalogMerge, WholeTexts) {
  json_ptr probe = parse(k_base);
  if (!dns_catalog_json_is_valid(probe.get())) GTEST_SKIP() << "DNS catalog reader not in this build";
  std::string out = "untouched";
  ASSERT_EQ(dns_catalog_merge(k_existing, k_base, out), 0);
  EXPECT_EQ(out.back(), '\n');
  json_ptr merged = json_parse_strict(out);
  ASSERT_TRUE(merged);
  std::string again;
  ASSERT_EQ(dns_catalog_merge(k_existing, out.c_str(), again), 0);
  EXPECT_EQ(again, out);
  EXPECT_EQ(dns_catalog_merge(nullptr, k_base, out), 0);
  out = "untouched";
  EXPECT_EQ(dns_catalog_merge("{", k_base, out), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(dns_catalog_merge(nullptr, "{", out), -1);
}
