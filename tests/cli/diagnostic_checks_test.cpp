// check_geoip: configured and applied codes side by side, what needs an
// apply, when downloaded data counts as stale, and data that is there but
// cannot be read whole, which is never loaded.
#include "cli/diagnostic_checks.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <string>

#include "core/environment.h"
#include "core/json_helpers.h"
#include "dns/dns_catalog_fixture.h"

namespace {

void write_aged(const dns_catalog_root &tree, const std::string &rel, const std::string &text, int64_t age_s) {
  tree.write(rel, text);
  const timeval when[2] = {{static_cast<time_t>(env_wall_time() - age_s), 0},
                           {static_cast<time_t>(env_wall_time() - age_s), 0}};
  ASSERT_EQ(utimes(tree.path(rel).c_str(), when), 0);
}

json_object *code_entry(json_object *report, const char *code) {
  json_object *codes = json_member(report, "codes");
  for (size_t i = 0; codes && i < json_object_array_length(codes); ++i)
    if (std::string(json_get_string(json_object_array_get_idx(codes, i), "code")) == code)
      return json_object_array_get_idx(codes, i);
  return nullptr;
}

TEST(CheckGeoip, ConfiguredAppliedAndStale) {
  dns_catalog_root tree;
  tree.write_package(
      "config settings 'settings'\n\toption update_interval '1h'\n"
      "config engine 'engine'\n\tlist excluded_geoip 'ru'\n\tlist excluded_geoip 'cn'\n\tlist excluded_geoip 'ir'\n"
      "\tlist excluded_geoip 'de'\n\tlist excluded_geoip 'fr'\n");
  std::filesystem::create_directories(tree.path("tmp/kestrelix/geoip"));
  std::filesystem::create_directories(tree.path("tmp/kestrelix/sing-box.d"));
  // A running engine, and a status document that applied "cn" and "us".
  tree.write("tmp/kestrelix/sing-box.d/00-log.json", R"({"log":{"level":"warn"}})");
  tree.write("tmp/kestrelix/status.json", R"({"_globals":{"geoip":["cn","us"]}})");
  write_aged(tree, "tmp/kestrelix/geoip/ru_v4.json", R"(["10.0.0.0/8","11.0.0.0/8"])", 89990);  // 1h + a day: not yet
  write_aged(tree, "tmp/kestrelix/geoip/cn_v4.json", R"(["12.0.0.0/8"])", 90010);
  // Fresh, but a file that is no array read whole is not loaded, and gives
  // no count.
  write_aged(tree, "tmp/kestrelix/geoip/de_v4.json", R"(["5.1.0.0/16"])", 10);
  write_aged(tree, "tmp/kestrelix/geoip/de_v6.json", R"(["2001:db8::/32","2001:db8:1::/48")", 10);
  write_aged(tree, "tmp/kestrelix/geoip/fr_v4.json", R"({"not":"an array"})", 10);
  testing::internal::CaptureStdout();
  cli_diagnostics_check_geoip();
  const std::string out = testing::internal::GetCapturedStdout();
  json_ptr report = json_parse_object_strict(out);
  ASSERT_TRUE(report) << out;
  EXPECT_TRUE(json_object_get_boolean(json_member(report.get(), "applied_state_known")));
  struct row {
    const char *code;
    bool configured, applied, needs_apply;
    int v4, v6;
    const char *status;
  } rows[] = {
      {"ru", true, false, true, 2, 0, "loaded"},
      {"cn", true, true, false, 1, 0, "stale"},
      {"ir", true, false, true, 0, 0, "missing"},
      {"de", true, false, true, 1, 0, "unreadable"},
      {"fr", true, false, true, 0, 0, "unreadable"},
      {"us", false, true, true, 0, 0, "missing"},
  };
  for (const row &r : rows) {
    json_object *e = code_entry(report.get(), r.code);
    ASSERT_TRUE(e) << r.code << "\n" << out;
    EXPECT_EQ(json_object_get_boolean(json_member(e, "configured")), r.configured) << r.code;
    EXPECT_EQ(json_object_get_boolean(json_member(e, "applied")), r.applied) << r.code;
    EXPECT_EQ(json_object_get_boolean(json_member(e, "needs_apply")), r.needs_apply) << r.code;
    EXPECT_EQ(json_object_get_int(json_member(e, "v4_count")), r.v4) << r.code;
    EXPECT_EQ(json_object_get_int(json_member(e, "v6_count")), r.v6) << r.code;
    EXPECT_STREQ(json_get_string(e, "status"), r.status) << r.code;
  }
  EXPECT_GE(json_object_get_int64(json_member(code_entry(report.get(), "fr"), "fetched_age_sec")), 0);
  // Configured codes first, the applied-only one after them.
  EXPECT_STREQ(json_get_string(json_object_array_get_idx(json_member(report.get(), "codes"), 5), "code"), "us");

  // With updates off nothing is ever stale.
  tree.write_package("config settings 'settings'\n\toption update_interval 'off'\n"
                     "config engine 'engine'\n\tlist excluded_geoip 'cn'\n");
  testing::internal::CaptureStdout();
  cli_diagnostics_check_geoip();
  json_ptr off = json_parse_object_strict(testing::internal::GetCapturedStdout());
  ASSERT_TRUE(off);
  EXPECT_STREQ(json_get_string(code_entry(off.get(), "cn"), "status"), "loaded");
}

}  // namespace
