// Where every apply's build starts: sized for the configuration's sections,
// its configuration-wide results taken from what the loader read.
#include "config/apply_build.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config_record.h"

namespace {

section_record_ptr section(const char *name, bool enabled, bool ipv6) {
  section_record_ptr s(new section_record());
  s->uci_name = name;
  s->enabled = enabled;
  s->ipv6_enabled = ipv6;
  return s;
}

TEST(ApplyBuildStart, GlobalResultsStartFromTheLoadedRecord) {
  config_record config;
  config.configured_excluded_domains = {"own.example"};
  config.configured_excluded_ips = {"192.0.2.0/24"};
  config.yacd_secret_key = std::string("kept-secret");
  config.sections.push_back(section("a", true, false));
  const apply_build build(config);
  ASSERT_EQ(build.sections.size(), 1u);
  EXPECT_EQ(build.global.excluded_domains, config_list{"own.example"});
  EXPECT_EQ(build.global.excluded_ips, config_list{"192.0.2.0/24"});
  EXPECT_TRUE(build.global.excluded_geoip_cidrs.empty());
  EXPECT_EQ(build.global.clash_api_secret, std::optional<std::string>("kept-secret"));
  EXPECT_FALSE(build.global.ipv6_effective);
}

// IPv6 is in force by the engine's switch, or by an enabled section's own.
TEST(ApplyBuildStart, Ipv6AsTheLoadedSectionsAsk) {
  struct row {
    const char *what;
    bool engine;
    bool section_enabled;
    bool section_ipv6;
    bool effective;
  } rows[] = {
      {"nothing asks", false, true, false, false},
      {"the engine", true, true, false, true},
      {"an enabled section", false, true, true, true},
      {"a disabled section only", false, false, true, false},
  };
  for (const row &r : rows) {
    config_record config;
    config.ipv6_enabled = r.engine;
    config.sections.push_back(section("plain", true, false));
    config.sections.push_back(section("own", r.section_enabled, r.section_ipv6));
    EXPECT_EQ(apply_build(config).global.ipv6_effective, r.effective) << r.what;
  }
}

}  // namespace
