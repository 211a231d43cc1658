// Per-section TPROXY ports: consecutive from the shared port in section
// order, only for the sections that need one, and one section per DSCP value.
#include "apply/section_tproxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/apply_build.h"
#include "log_capture.h"

namespace {

struct section_case {
  const char *name;
  bool enabled;
  bool disable_fakeip;
  bool per_section;
  bool dscp;
  int dscp_value;
};

config_record_ptr make_config(const std::vector<section_case> &cases) {
  config_record_ptr config(new config_record());
  for (const section_case &c : cases) {
    section_record_ptr s(new section_record());
    s->uci_name = c.name;
    s->enabled = c.enabled;
    s->disable_fakeip = c.disable_fakeip;
    s->per_section_tproxy = c.per_section;
    s->dscp_enabled = c.dscp;
    s->dscp_value = c.dscp_value;
    config->sections.push_back(std::move(s));
  }
  return config;
}

std::vector<int> ports(const apply_build &build) {
  std::vector<int> out;
  for (const section_build &b : build.sections) out.push_back(b.tproxy_port);
  return out;
}

TEST(SectionTproxyPorts, ConsecutiveInSectionOrderWithoutGaps) {
  config_record_ptr config = make_config({
      {"a", true, true, true, false, -1},    // per-section TPROXY
      {"b", true, false, true, false, -1},   // FakeIP on: shared listener
      {"c", false, true, true, false, -1},   // disabled
      {"d", true, false, false, true, 10},   // DSCP
      {"e", true, true, false, true, 0},     // DSCP without a value
      {"f", true, true, true, false, -1},
  });
  apply_build build(*config);
  config_assign_tproxy_ports(config.get(), build);
  EXPECT_EQ(ports(build), (std::vector<int>{2155, 0, 0, 2156, 0, 2157}));
}

TEST(SectionTproxyPorts, DuplicateDscpValueDisablesTheLaterSection) {
  log_capture_start();
  config_record_ptr config = make_config({
      {"first", true, false, false, true, 12},
      {"second", true, false, false, true, 12},
      {"third", true, false, false, true, 13},
  });
  apply_build build(*config);
  config_assign_tproxy_ports(config.get(), build);
  EXPECT_EQ(ports(build), (std::vector<int>{2155, 0, 2156}));
  EXPECT_TRUE(build.sections[0].enabled);
  EXPECT_FALSE(build.sections[1].enabled);
  EXPECT_TRUE(logged("[config_reload] Section second: duplicate dscp_value 12 (already used by first), disabling"));
  log_capture_stop();
}

// FakeIP forced off for the apply gives a per-section listener; a section a
// stage switched off gets none and owns no DSCP value.
TEST(SectionTproxyPorts, FollowWhatTheApplySettled) {
  config_record_ptr config = make_config({
      {"forced", true, false, true, false, -1},
      {"off", true, false, false, true, 12},
      {"dscp", true, false, false, true, 12},
  });
  apply_build build(*config);
  build.sections[0].disable_fakeip = true;
  build.sections[1].enabled = false;
  config_assign_tproxy_ports(config.get(), build);
  EXPECT_EQ(ports(build), (std::vector<int>{2155, 0, 2156}));
  EXPECT_TRUE(build.sections[2].enabled);
}

TEST(SectionTproxyRules, NoConfigurationIsRefused) {
  log_capture_start();
  EXPECT_EQ(setup_per_section_tproxy_rules(nullptr, apply_build()), -1);
  EXPECT_TRUE(logged("setup_per_section_tproxy_rules: config is NULL"));
  log_capture_stop();
}

}  // namespace
