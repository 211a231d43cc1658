// Global excludes of countries and community lists expanded from the files
// on disk, every entry checked on the way.
#include "lists/global_excludes.h"

#include <gtest/gtest.h>

#include <string>

#include "config/apply_build.h"
#include "config/config_record.h"
#include "core/file_utils.h"
#include "http_test_env.h"
#include "lists/list_converter.h"
#include "log_capture.h"
#include "platform/json_ptr.h"

namespace {

std::string plain(json_object *value) {
  return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

config_list strings(std::initializer_list<const char *> items) { return config_list(items.begin(), items.end()); }

// An isolated router in community mode v2 whose rule-set directory holds the
// domains of the list "banks" only; the directory.
std::string v2_rulesets_with_banks() {
  EXPECT_TRUE(http_test::isolate());
  EXPECT_TRUE(http_test::write_settings({{"api", "v2"}}));
  fs_remove_tree("/tmp/kestrelix/rulesets");
  EXPECT_EQ(lists_loader_ensure_dirs(), 0);
  const std::string dir = lists_rulesets_dir();
  EXPECT_EQ(file_write_text((dir + "/banks_domains.json").c_str(), R"({"g":["bank.example"]})"), 0);
  return dir;
}

TEST(GlobalExcludes, CountriesAndCommunityListsBecomeCheckedEntries) {
  ASSERT_TRUE(http_test::isolate());
  ASSERT_TRUE(http_test::write_settings({{"api", "v2"}}));
  fs_remove_tree("/tmp/kestrelix/geoip");
  fs_remove_tree("/tmp/kestrelix/rulesets");
  ASSERT_EQ(mkdir_p("/tmp/kestrelix/geoip", 0755), 0);
  ASSERT_EQ(lists_loader_ensure_dirs(), 0);
  ASSERT_EQ(file_write_text("/tmp/kestrelix/geoip/ru_v4.json", R"(["203.0.113.0/24","not a range"])"), 0);
  ASSERT_EQ(file_write_text("/tmp/kestrelix/geoip/ru_v6.json", R"(["2001:db8::/32"])"), 0);
  ASSERT_EQ(file_write_text("/tmp/kestrelix/geoip/de_v4.json", R"({"not":"an array"})"), 0);
  std::string dir = lists_rulesets_dir();
  ASSERT_EQ(file_write_text((dir + "/banks_domains.json").c_str(), R"({"g":["bank.example","evil name"]})"), 0);
  ASSERT_EQ(file_write_text((dir + "/banks_ipv4.json").c_str(), R"({"g":["198.51.100.0/24"]})"), 0);

  log_capture_start();
  config_record config;
  config.excluded_geoip = strings({"ru", "de", "../x"});
  config.excluded_community_lists = strings({"banks", "absent", "../../etc"});
  apply_build build(config);
  config_lists_apply_global_excludes(&config, build);
  EXPECT_EQ(plain(config_list_to_json(build.global.excluded_geoip_cidrs).get()), R"(["203.0.113.0/24"])");
  EXPECT_EQ(plain(config_list_to_json(build.global.excluded_domains).get()), R"(["bank.example"])");
  EXPECT_EQ(plain(config_list_to_json(build.global.excluded_ips).get()), R"(["198.51.100.0/24"])");
  EXPECT_TRUE(logged("Skipping invalid global exclude entry: not a range"));
  EXPECT_TRUE(logged("is not a JSON array"));
  EXPECT_TRUE(logged("global_excluded_community_lists: 'absent' not loaded (files missing)"));
  EXPECT_TRUE(logged("Skipping invalid geoip code"));
  EXPECT_TRUE(logged("invalid name refused"));

  build.global.ipv6_effective = true;
  build.global.excluded_geoip_cidrs.clear();
  config.excluded_community_lists.clear();
  config_lists_apply_global_excludes(&config, build);
  EXPECT_EQ(plain(config_list_to_json(build.global.excluded_geoip_cidrs).get()), R"(["203.0.113.0/24","2001:db8::/32"])");
  log_capture_stop();
}

// The apply grows its build from the user's own excludes; the record keeps
// them as read, so the next apply of it starts from them again.
TEST(GlobalExcludes, GrowTheBuildFromTheUsersOwnAndLeaveTheRecord) {
  const std::string dir = v2_rulesets_with_banks();

  config_record config;
  config.configured_excluded_domains = strings({"own.example"});
  config.excluded_community_lists = strings({"banks"});
  apply_build build(config);
  config_lists_apply_global_excludes(&config, build);
  EXPECT_EQ(build.global.excluded_domains, strings({"own.example", "bank.example"}));
  EXPECT_EQ(config.configured_excluded_domains, strings({"own.example"}));
  EXPECT_EQ(apply_build(config).global.excluded_domains, strings({"own.example"}));
}

// A community list one of whose files cannot be read to its end adds
// nothing at all, its domains neither (the ERR names the file); the other
// lists still add theirs.
TEST(GlobalExcludes, AListCutShortAddsNothing) {
  const std::string dir = v2_rulesets_with_banks();
  ASSERT_EQ(file_write_text((dir + "/cut_domains.json").c_str(), R"({"g":["cut.example"]})"), 0);
  ASSERT_EQ(file_write_text((dir + "/cut_ipv4.json").c_str(), R"({"g":["198.51.100.0/24","203.0.113.0/24")"), 0);

  log_capture_start();
  config_record config;
  config.excluded_community_lists = strings({"cut", "banks"});
  apply_build build(config);
  config_lists_apply_global_excludes(&config, build);
  EXPECT_EQ(build.global.excluded_domains, strings({"bank.example"}));
  EXPECT_TRUE(build.global.excluded_ips.empty());
  EXPECT_TRUE(logged("List file " + dir + "/cut_ipv4.json ends before its document does"));
  EXPECT_TRUE(logged("global_excluded_community_lists: 'cut' not loaded (files missing)"));
  log_capture_stop();
}

}  // namespace
