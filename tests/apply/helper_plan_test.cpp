// The helper plan's xray step: whether the bootstrap carrier needs xray comes
// from the live bootstrap runtime when its section lies outside the
// configuration, and only then.
#include "apply/helper_plan.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "apply/bootstrap_runtime.h"
#include "config/section_record.h"
#include "core/environment.h"

namespace fs = std::filesystem;

namespace {

class HelperPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/helper_plan_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.emplace(root_, env_time::frozen);
    fs::create_directories(root_ + "/tmp/kestrelix");
    bootstrap_runtime_discard_all();
    bootstrap_runtime_install_route();
  }
  void TearDown() override {
    bootstrap_runtime_discard_all();
    bootstrap_route_install(nullptr);
    env_.reset();
    fs::remove_all(root_);
  }

  // A whitelist runtime whose carrier section (without proxies of its own
  // this time) the snapshot judged to need xray, or not.
  static void stage_whitelist_runtime(bool xray_planned) {
    bootstrap_runtime record;
    record.active = record.confirmed = true;
    record.mode = BOOTSTRAP_MODE_WHITELIST;
    record.section = "bootstrap-whitelist";
    record.xray_planned = xray_planned;
    auto snapshot = std::shared_ptr<section_record>(new section_record(), section_free);
    snapshot->uci_name = record.section;
    snapshot->enabled = true;
    record.section_snapshot = snapshot;
    bootstrap_runtime_stage_prepared(record, BOOTSTRAP_PREPARED_ACQUIRED);
  }

  std::string root_;
  std::optional<env_fake_scope> env_;
};

TEST_F(HelperPlanTest, BootstrapNeedsXrayFollowsTheLiveRuntimeOfAnOutsideCarrier) {
  const struct {
    bool xray_planned;
    bool carrier_in_config;
    bool needs;
  } cases[] = {
      {true, false, true},
      {false, false, false},
      // The configuration's own section: its proxies' ports decide, not the
      // runtime's earlier judgement.
      {true, true, false},
  };
  for (const auto &c : cases) {
    stage_whitelist_runtime(c.xray_planned);
    config_record_ptr config(new config_record());
    if (c.carrier_in_config) {
      section_record_ptr own(new section_record());
      own->uci_name = "bootstrap-whitelist";
      own->enabled = true;
      config->sections.push_back(std::move(own));
    }
    helper_plan plan;
    plan.keep_temporary_bootstrap = true;
    ASSERT_EQ(config_prepare_xray(config.get(), &plan), 0);
    EXPECT_EQ(plan.bootstrap_needs_xray, c.needs) << c.xray_planned << c.carrier_in_config;
    // Nothing carries the bridge it needs, so the bootstrap's xray failed.
    EXPECT_EQ(plan.bootstrap_xray_failed, c.needs);
    bootstrap_runtime_discard_all();
  }
}

}  // namespace
