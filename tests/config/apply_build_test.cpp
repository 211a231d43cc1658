// Where every apply's build starts: sized for the configuration's sections,
// its configuration-wide results taken from what the loader read.
#include "config/apply_build.h"

#include <gtest/gtest.h>

#include <string>

#include "config/catch_all.h"
#include "config/config_record.h"
#include "config/section_pools.h"
#include "config/section_utils.h"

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

// What an apply settles for a section stays in its build: the record keeps
// the loaded setting, and the next apply's build starts from it again.
TEST(ApplyBuildStart, SettledSettingsStayInTheBuild) {
  config_record config;
  config.sections.push_back(section("a", true, false));
  section_record *s = config.sections[0].get();
  s->failover_enabled = true;
  s->fully_routed_ips = {"192.0.2.10"};
  s->excluded_source_ips = {"192.0.2.20"};

  apply_build first(config);
  section_build &b = first.sections[0];
  EXPECT_TRUE(b.failover_enabled);
  EXPECT_EQ(b.fully_routed_ips, config_list{"192.0.2.10"});
  EXPECT_EQ(b.excluded_source_ips, config_list{"192.0.2.20"});
  section_failover_mark_backup_unavailable(s, b);
  EXPECT_EQ(section_failover_active(s, b), 0);

  EXPECT_TRUE(s->failover_enabled);
  const apply_build next(config);
  EXPECT_TRUE(next.sections[0].failover_enabled);
  EXPECT_EQ(section_failover_active(s, next.sections[0]), 1);
}

// A section an apply switches off, and FakeIP it forces off for excluded
// countries, are that apply's alone: the record keeps what was loaded, the
// apply's own readers see the switch, and the next build starts as loaded.
TEST(ApplyBuildStart, SwitchedOffSectionsAndForcedFakeipStayInTheBuild) {
  config_record config;
  config.sections.push_back(section("off", true, true));
  config.sections.push_back(section("real", true, false));
  section_record *off = config.sections[0].get();
  section_record *real = config.sections[1].get();
  off->catch_all = true;

  apply_build first(config);
  section_disable_for_apply(first.sections[0], "no usable list data is available");
  first.global.excluded_geoip_cidrs = {"203.0.113.0/24"};
  sections_force_disable_fakeip_for_geoip(&config, first);

  EXPECT_FALSE(first.sections[0].enabled);
  EXPECT_FALSE(first.sections[0].disable_fakeip) << "a switched-off section is not forced";
  EXPECT_TRUE(first.sections[1].disable_fakeip);
  EXPECT_FALSE(config_ipv6_effective(&config, first)) << "the switched-off section no longer asks for IPv6";
  EXPECT_EQ(config_find_catch_all_section(&config, first), nullptr);

  EXPECT_TRUE(off->enabled);
  EXPECT_FALSE(real->disable_fakeip);
  EXPECT_FALSE(off->load_marks.runtime_disabled);

  const apply_build next(config);
  EXPECT_TRUE(next.sections[0].enabled);
  EXPECT_FALSE(next.sections[0].runtime_disabled);
  EXPECT_FALSE(next.sections[1].disable_fakeip);
  EXPECT_FALSE(next.sections[1].runtime_override_code);
  EXPECT_TRUE(next.global.ipv6_effective);
  EXPECT_EQ(config_find_catch_all_section(&config, next), off);
}

}  // namespace
