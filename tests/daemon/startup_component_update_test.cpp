// The start-up managed component update check: which components it lets
// the installers update (binary present or package installed, and allowed by
// the auto-install state), the tally it reports, and, in the reload worker,
// that it runs once per process, only before the initial apply and only for
// a full rebuild or a forced full apply.
#include "daemon/startup_component_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "components/release_install.h"
#include "daemon/reload_queue.h"
#include "daemon/reload_worker.h"
#include "daemon/worker_slot.h"
#include "daemon_unit_support.h"

namespace {

using daemon_test::count_logged;
using daemon_test::tree;

// What the recording installers were asked, and what they report back.
struct recording {
  std::map<std::string, int> allowed;    // auto_config option -> component_enabled's answer
  std::map<std::string, int> installed;  // package -> is_installed's answer
  std::vector<std::string> asked;        // "option/index" component_enabled was asked for
  int syncs = 0;
  bool trusttunnel = false, naive = false, fptn_installed = false, fptn_run = false;
  std::vector<auto_install_managed_request> managed;
  auto_install_result report;  // merged into the result by release_components
};
recording rec;

const startup_component_update_ops kRecordingOps = {
    [](auto_install_result *) { return ++rec.syncs, 1; },
    [](const char *option, int index) {
      rec.asked.push_back(std::string(option) + "/" + std::to_string(index));
      return rec.allowed[option];
    },
    [](const char *package) { return rec.installed.count(package) ? rec.installed[package] : 0; },
    [](bool trusttunnel, bool naive, auto_install_result *out) {
      rec.trusttunnel = trusttunnel, rec.naive = naive;
      out->failed += rec.report.failed;
      out->changed += rec.report.changed;
      out->first_error = rec.report.first_error;
    },
    [](bool installed, bool run, auto_install_result *) { rec.fptn_installed = installed, rec.fptn_run = run; },
    [](const auto_install_managed_request &request, auto_install_result *) { rec.managed.push_back(request); },
};

class StartupComponentUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = recording{};
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    reload_worker_reset_for_tests();
  }
  void TearDown() override {
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    reload_worker_reset_for_tests();
  }
  void binary(const char *name, mode_t mode) {
    std::filesystem::create_directories(tree_.root() + "/usr/bin");
    daemon_test::write_file(tree_.root() + "/usr/bin/" + name, "#!/bin/sh\n");
    ASSERT_EQ(chmod((tree_.root() + "/usr/bin/" + name).c_str(), mode), 0);
  }
  tree tree_;
};

TEST_F(StartupComponentUpdateTest, OnlyPresentAndAllowedComponentsAreUpdated) {
  ASSERT_NO_FATAL_FAILURE(binary("trusttunnel_client", 0755));
  ASSERT_NO_FATAL_FAILURE(binary("naive", 0644));  // present, not executable
  rec.installed = {{"marrowby-bridge", 1}, {"fptn-client", 1}, {"openflux-server", -1}};
  rec.allowed = {{"trusttunnel_auto_config", 1}, {"naive_auto_config", 1}, {"marrowby_bridge_auto_config", 0},
                 {"fptn_auto_config", 1}, {"openflux_auto_config", 1}};
  startup_component_update_check(kRecordingOps);

  EXPECT_EQ(rec.syncs, 1);
  // Nothing is asked about a component that is not there (an unknown
  // package state counts as not installed).
  EXPECT_EQ(rec.asked, (std::vector<std::string>{"trusttunnel_auto_config/4", "marrowby_bridge_auto_config/6",
                                                 "fptn_auto_config/8"}));
  EXPECT_TRUE(rec.trusttunnel);
  EXPECT_FALSE(rec.naive);
  EXPECT_TRUE(rec.fptn_installed);
  EXPECT_TRUE(rec.fptn_run);
  ASSERT_EQ(rec.managed.size(), 2u);
  EXPECT_STREQ(rec.managed[0].package, "openflux-server");
  EXPECT_EQ(rec.managed[0].index, 9);
  EXPECT_FALSE(rec.managed[0].installed);
  EXPECT_EQ(rec.managed[0].fallback, nullptr);
  EXPECT_STREQ(rec.managed[1].package, "marrowby-bridge");
  EXPECT_EQ(rec.managed[1].index, 6);
  EXPECT_TRUE(rec.managed[1].installed);
  EXPECT_FALSE(rec.managed[1].want_update);  // not allowed
  EXPECT_EQ(rec.managed[1].fallback, auto_install_marrowby_bridge_release_only);
  for (const auto &request : rec.managed) {
    // At start-up only what is there is updated; nothing new is installed.
    EXPECT_FALSE(request.want_install);
    EXPECT_FALSE(request.banner);
  }
}

TEST_F(StartupComponentUpdateTest, TheTallyDecidesTheClosingLine) {
  const struct {
    int errors, changed;
    const char *error;
    const char *line;
  } cases[] = {
      {2, 1, "download failed", "[daemon] Startup managed component update check completed with 2 failure(s): download failed"},
      {1, 0, "", "[daemon] Startup managed component update check completed with 1 failure(s)"},
      {0, 1, "", "[daemon] Startup managed component update check completed; updated component(s) will be used by the "
                 "initial runtime"},
      {0, 0, "", "[daemon] Startup managed component update check completed; no updates installed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    daemon_test::clear_logged();
    rec.report = auto_install_result{};
    rec.report.failed = c.errors;
    rec.report.changed = c.changed;
    rec.report.first_error = c.error;
    startup_component_update_check(kRecordingOps);
    EXPECT_EQ(count_logged("[daemon] Startup managed component update check started"), 1);
    // Exactly one closing line, and the exact one.
    const std::vector<std::string> lines = daemon_test::logged();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) {
                              return l.rfind("[daemon] Startup managed component update check completed", 0) == 0;
                            }),
              1);
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(StartupComponentUpdateTest, RunsOnceBeforeTheInitialApplyForFullRebuildsOnly) {
  const char *started = "[daemon] Startup managed component update check started";
  const auto run = [](uint32_t mask) { reload_worker_main(new reload_worker_arg{0, mask}); };
  tree_.write_package("config settings 'settings'\n");

  run(RELOAD_REASON_SECTIONS_MISSING);
  EXPECT_EQ(count_logged(started), 0);
  // The start-up rebuild keeps the empty baseline and so completes the
  // initial apply.
  run(RELOAD_REASON_FULL | RELOAD_REASON_AUTO_INSTALL);
  EXPECT_EQ(count_logged(started), 1);
  // In this build no component may be updated: nothing fails, nothing is installed.
  EXPECT_EQ(count_logged("[daemon] Startup managed component update check completed; no updates installed"), 1);
  ASSERT_TRUE(reload_worker_initial_apply_done()) << ::testing::PrintToString(daemon_test::logged());
  startup_component_update_reset_for_tests();
  run(RELOAD_REASON_FULL | RELOAD_REASON_AUTO_INSTALL);
  EXPECT_EQ(count_logged(started), 1);
  reload_reason_mask().store(0);

  // Before the initial apply: the first full rebuild or forced full apply
  // runs it, and nothing after it.
  const struct {
    uint32_t kind;
    bool done;
    bool runs;
  } gate[] = {
      {RELOAD_REASON_ENGINE, false, false}, {RELOAD_REASON_SINGBOX, false, false}, {RELOAD_REASON_FULL, true, false},
      {RELOAD_REASON_FORCED_FULL, false, true}, {RELOAD_REASON_FULL, false, false}, {RELOAD_REASON_FORCED_FULL, false, false},
  };
  startup_component_update_reset_for_tests();
  for (const auto &g : gate) EXPECT_EQ(startup_component_update_once(g.kind, g.done), g.runs) << std::hex << g.kind;
  EXPECT_EQ(count_logged(started), 2);
}

}  // namespace
