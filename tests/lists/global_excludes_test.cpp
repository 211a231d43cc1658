// Global excludes of countries and community lists expanded from the files
// on disk, every entry checked on the way.
#include "lists/global_excludes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "alloc_refusal.h"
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
  EXPECT_TRUE(logged("global_excluded_geoip: cc=de IPv4 left out: its file is not a JSON array"));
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
// nothing at all, its domains neither (the ERRs name the file and the list);
// the other lists still add theirs.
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
  EXPECT_TRUE(logged("global_excluded_community_lists: 'cut' left out: " + dir + "/cut_ipv4.json cannot be read to its end"));
  EXPECT_FALSE(logged("'cut' not loaded"));
  log_capture_stop();
}

// In community mode v1 a list is its binary rule set and its subnet files.
// The rule set is read through its JSON form, and an exact name stays exact;
// a rule set that cannot be decompiled, or read whole, leaves the whole list
// out, its subnets too, with an ERR naming the list and why.
TEST(GlobalExcludes, AV1ListJoinsWholeOrIsLeftOutWhole) {
  ASSERT_TRUE(http_test::isolate());
  ASSERT_TRUE(http_test::write_settings({{"api", "v1"}}));
  fs_remove_tree("/tmp/kestrelix/rulesets");
  ASSERT_EQ(lists_loader_ensure_dirs(), 0);
  const std::string dir = lists_rulesets_dir();
  const std::string srs = dir + "/banks.srs";
  ASSERT_EQ(file_write_text((dir + "/banks_subnets.txt").c_str(), "198.51.100.0/24\n"), 0);
  const char *kDecompiled =
      R"({"version":3,"rules":[{"domain_suffix":["suffix.example"],"domain":["exact.example"],"ip_cidr":["192.0.2.0/24"]}]})";
  const struct {
    const char *name;
    bool srs;
    const char *decompiled;  // none: the decompiler fails
    config_list domains, ips;
    std::string logged;
  } rows[] = {
      {"whole", true, kDecompiled, strings({"suffix.example", "full:exact.example"}),
       strings({"192.0.2.0/24", "198.51.100.0/24"}), ""},
      {"no rule set: the subnets alone", false, nullptr, {}, strings({"198.51.100.0/24"}), ""},
      {"not decompiled", true, nullptr, {}, {},
       "global_excluded_community_lists: 'banks' left out: its rule set " + srs + " cannot be decompiled"},
      {"decompiled short", true, R"({"version":3,"rules":[{"domain_suffix":["suffix.example"])", {}, {},
       "global_excluded_community_lists: 'banks' left out: " + srs + " ends before its document does"},
  };
  log_capture_start();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture_clear();
    unlink(srs.c_str());
    if (row.srs) {
      ASSERT_EQ(file_write_text(srs.c_str(), "SRS"), 0);
    }
    const char *decompiled = row.decompiled;
    lists_install_decompiler(
        [decompiled](const char *, const char *json) { return decompiled ? file_write_text(json, decompiled) : -1; });
    config_record config;
    config.excluded_community_lists = strings({"banks"});
    apply_build build(config);
    config_lists_apply_global_excludes(&config, build);
    EXPECT_EQ(build.global.excluded_domains, row.domains);
    EXPECT_EQ(build.global.excluded_ips, row.ips);
    if (!row.logged.empty()) {
      EXPECT_TRUE(logged(row.logged)) << row.logged;
    }
    EXPECT_FALSE(logged("not loaded (files missing)"));
  }
  lists_install_decompiler(nullptr);
  log_capture_stop();
}

// Each family of a country is its own list: one that cannot be read whole is
// left out with an ERR naming the code and the family, never read as empty,
// and the other family still joins.
TEST(GlobalExcludes, ACountryFamilyThatCannotBeReadWholeIsLeftOutWithItsErr) {
  ASSERT_TRUE(http_test::isolate());
  fs_remove_tree("/tmp/kestrelix/geoip");
  ASSERT_EQ(mkdir_p("/tmp/kestrelix/geoip", 0755), 0);
  const struct {
    const char *v4, *v6;
    config_list cidrs;
    const char *logged;
  } rows[] = {
      {R"(["203.0.113.0/24")", R"(["2001:db8::/32"])", strings({"2001:db8::/32"}),
       "global_excluded_geoip: cc=ru IPv4 left out: its file cannot be read whole"},
      {R"(["203.0.113.0/24"])", R"({"v6":["2001:db8::/32"]})", strings({"203.0.113.0/24"}),
       "global_excluded_geoip: cc=ru IPv6 left out: its file is not a JSON array"},
  };
  log_capture_start();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.logged);
    ASSERT_EQ(file_write_text("/tmp/kestrelix/geoip/ru_v4.json", row.v4), 0);
    ASSERT_EQ(file_write_text("/tmp/kestrelix/geoip/ru_v6.json", row.v6), 0);
    config_record config;
    config.excluded_geoip = strings({"ru"});
    apply_build build(config);
    build.global.ipv6_effective = true;
    config_lists_apply_global_excludes(&config, build);
    EXPECT_EQ(build.global.excluded_geoip_cidrs, row.cidrs);
    EXPECT_TRUE(logged(row.logged));
  }
  log_capture_stop();
}

// A country file is read entry by entry: one larger than a whole-file read
// would take is read to its end.
TEST(GlobalExcludes, ACountryFileAbove16MiBJoinsWhole) {
  ASSERT_TRUE(http_test::isolate());
  fs_remove_tree("/tmp/kestrelix/geoip");
  ASSERT_EQ(mkdir_p("/tmp/kestrelix/geoip", 0755), 0);
  const std::string text = R"(["203.0.113.0/24",)" + std::string(size_t(17) << 20, ' ') + R"("198.51.100.0/24"])";
  ASSERT_EQ(file_write_text("/tmp/kestrelix/geoip/us_v4.json", text), 0);
  config_record config;
  config.excluded_geoip = strings({"us"});
  apply_build build(config);
  config_lists_apply_global_excludes(&config, build);
  EXPECT_EQ(build.global.excluded_geoip_cidrs, strings({"203.0.113.0/24", "198.51.100.0/24"}));
}

// A list whose entries together are more than the memory grants is left out
// whole with its ERR, the process goes on, and the same list joins once the
// memory is there.
TEST(GlobalExcludes, AListTheMemoryCannotHoldIsLeftOutWholeAndJoinsLater) {
  ASSERT_TRUE(http_test::isolate());
  fs_remove_tree("/tmp/kestrelix/geoip");
  ASSERT_EQ(mkdir_p("/tmp/kestrelix/geoip", 0755), 0);
  constexpr size_t kGranted = size_t(1) << 20;
  std::string text = "[";
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) text += (text.size() > 1 ? ",\"10." : "\"10.") + std::to_string(a) + "." + std::to_string(b) + ".0/24\"";
  text += "]";
  ASSERT_EQ(file_write_text("/tmp/kestrelix/geoip/zz_v4.json", text), 0);
  config_record config;
  config.excluded_geoip = strings({"zz"});
  config.configured_excluded_domains = strings({"own.example"});
  log_capture_start();
  {
    apply_build build(config);
    alloc_refusal_scope refused(kGranted);
    config_lists_apply_global_excludes(&config, build);
    EXPECT_TRUE(build.global.excluded_geoip_cidrs.empty());
    EXPECT_EQ(build.global.excluded_domains, strings({"own.example"}));
    EXPECT_TRUE(logged("global_excluded_geoip: cc=zz IPv4 left out: the memory for its entries was refused"));
  }
  apply_build build(config);
  config_lists_apply_global_excludes(&config, build);
  EXPECT_EQ(build.global.excluded_geoip_cidrs.size(), size_t(65536));
  log_capture_stop();
}

}  // namespace
