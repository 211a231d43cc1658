// The health worker's sing-box liveness decisions with the engine and the
// daemon behind its hooks: a stopped engine counts recovery reloads up to
// three, the next start asks for a rollback with the suspension markers and
// the "runtime.engine" incident, a suspended runtime asks for nothing, and
// an engine found running again clears the count with a "recovered" report.
// Also what the cycle takes stock of (zapret2), its skip for an invalid
// configuration, and its trace and memory lines.
#include "health/health_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/environment.h"
#include "core/logger.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "health/health_checks.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

struct recorded {
  int engine_running = 0;
  std::vector<uint32_t> reloads, recoveries;
  std::vector<std::string> incidents;  // "topic subject state reason"
  int finished = 0;
};
recorded g;

class HealthWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // A network of its own: the direct probes fail at once.
    ASSERT_TRUE(net_test::enter_private_netns());
    runtime_state_redirect(dir_ + "/runtime_state.json");
    runtime_state_set_sections_runtime_enabled(2);
    g = recorded{};
    health_hooks h;
    h.engine_running = [] { return g.engine_running; };
    h.request_reload = [](uint32_t bits) { g.reloads.push_back(bits); };
    h.request_dns_recovery = [](uint32_t causes) { g.recoveries.push_back(causes); };
    h.report_incident = [](const char *topic, const char *subject, const char *, int, int state, const char *reason) {
      g.incidents.push_back(std::string(topic) + " " + subject + " " + std::to_string(state) + " " + reason);
    };
    h.worker_finish = [](uint32_t) { ++g.finished; };
    health_install_hooks(h);
    health_settings s = health_settings_get();
    s.ping_count = 0;  // no ICMP stage to wait for
    health_settings_set(s);
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    health_install_hooks(health_hooks{});
    runtime_state_reset_paths();
    net_test::sh("rm -rf '" + dir_ + "'");
  }
  static void run_periodic() { health_worker_main(new health_worker_start_t{7, 0}); }
  static std::string marker(int m) {
    std::string text;
    return runtime_state_get_marker(m, &text) > 0 ? text : "<absent>";
  }
  std::string dir_ = http_test::temp_dir();
};

TEST_F(HealthWorker, AStoppedEngineCountsRecoveryReloadsUpToThree) {
  const struct {
    const char *before, *after;
  } cases[] = {{nullptr, "1"}, {"1", "2"}, {"2", "3"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.after);
    g.recoveries.clear();
    if (c.before) runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, c.before);
    run_periodic();
    EXPECT_EQ(marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED), c.after);
    EXPECT_EQ(g.recoveries, std::vector<uint32_t>{HEALTH_CAUSE_ENGINE_DOWN});
    EXPECT_TRUE(g.reloads.empty());
  }
  EXPECT_TRUE(logged("[daemon] sing-box not running, requesting recovery reload (3/3)"));
  EXPECT_EQ(g.finished, 3);
  EXPECT_NE(health_summary_read().find("clash=skipped"), std::string::npos) << health_summary_read();
}

TEST_F(HealthWorker, TheFourthStartRollsBackAndSuspends) {
  runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, "3");
  run_periodic();
  EXPECT_EQ(g.reloads, std::vector<uint32_t>{HEALTH_RELOAD_ROLLBACK});
  EXPECT_TRUE(g.recoveries.empty());
  EXPECT_EQ(g.incidents, std::vector<std::string>{"runtime.engine sing-box 0 recovery_exhausted"});
  for (int m : {RUNTIME_MARKER_HEALTH_ROLLBACK_DONE, RUNTIME_MARKER_HEALTH_SUSPENDED}) EXPECT_EQ(marker(m), "") << m;
  // Not a manual stop: the next reload starts the runtime again.
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 0);
  EXPECT_TRUE(logged("sing-box recovery exhausted (3 attempts), requesting rollback"));
  EXPECT_FALSE(logged("Health worker started"));
  EXPECT_EQ(g.finished, 1);

  // Suspended: the next start asks for nothing.
  g = recorded{};
  run_periodic();
  EXPECT_TRUE(g.reloads.empty());
  EXPECT_TRUE(g.recoveries.empty());
  EXPECT_TRUE(g.incidents.empty());
  EXPECT_EQ(g.finished, 1);
}

TEST_F(HealthWorker, AnEngineRunningAgainClearsTheCountWithARecoveredReport) {
  runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, "3");
  runtime_state_set_marker(RUNTIME_MARKER_HEALTH_SUSPENDED, "");
  g.engine_running = 1;
  // Suspension markers with the count at three keep the worker out...
  run_periodic();
  EXPECT_TRUE(g.incidents.empty());
  // ...until they are gone; then the engine found running resumes health.
  runtime_state_clear_marker(RUNTIME_MARKER_HEALTH_SUSPENDED);
  run_periodic();
  EXPECT_EQ(marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED), "<absent>");
  ASSERT_FALSE(g.incidents.empty());
  EXPECT_EQ(g.incidents[0], "runtime.engine sing-box 1 recovered");
  EXPECT_TRUE(g.reloads.empty());
}

// zapret2 is part of what the cycle watches: its verdict follows its init
// script and the auto-strategies option, shows in the inventory line and in
// the summary, and an installed zapret2 alone means something is monitored.
TEST_F(HealthWorker, Zapret2IsPartOfTheInventory) {
  runtime_state_set_sections_runtime_enabled(0);
  struct row {
    const char *what;
    bool installed;
    const char *auto_strategies;  // nullptr: option absent
    const char *inventory, *summary;
    bool nothing_monitored;
  };
  const row rows[] = {
      {"not installed", false, "1", "Zapret2=0 (auto_strategies=1)", "zapret=skipped (not installed)", true},
      {"installed, daily strategies", true, "1", "Zapret2=1 (auto_strategies=1)", "zapret=scheduled (daily at 00:00)",
       false},
      {"installed, strategies off", true, "0", "Zapret2=1 (auto_strategies=0)", "zapret=skipped (auto_strategies=0)",
       false},
      {"installed, option absent", true, nullptr, "Zapret2=1 (auto_strategies=0)",
       "zapret=skipped (auto_strategies=0)", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    uci_temp_tree tree;
    env_fake_scope env(tree.root);
    std::string config = "config settings 'settings'\n";
    if (r.auto_strategies)
      config += std::string("config auto_config 'auto_config'\n\toption zapret2_auto_strategies '") + r.auto_strategies +
                "'\n";
    uci_temp_tree::write(tree.conf("kestrelix"), config);
    std::filesystem::create_directories(tree.root + "/etc/init.d");
    if (r.installed) uci_temp_tree::write(tree.root + "/etc/init.d/zapret2", "#!/bin/sh\n");
    kx_uci_free_context();
    log_capture_clear();
    run_periodic();
    EXPECT_EQ(logged_count(r.inventory), 1);
    EXPECT_NE(health_summary_read().find(r.summary), std::string::npos) << health_summary_read();
    EXPECT_EQ(logged("No monitored bypass components active"), r.nothing_monitored);
    kx_uci_free_context();
  }
}

// An invalid configuration ends the cycle at once; a DNS verification an
// HTTP failure asked for cannot be served then and is dropped with its line.
TEST_F(HealthWorker, AnInvalidConfigurationDiscardsACurlTriggeredVerification) {
  runtime_state_set_marker(RUNTIME_MARKER_CONFIG_INVALID, "");
  runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, true);
  run_periodic();
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED), 0);
  EXPECT_TRUE(logged("Discarded curl-triggered DNS verification request while configuration is invalid"));
  EXPECT_NE(health_summary_read().find("dns=skipped (config invalid)"), std::string::npos) << health_summary_read();
  // Nothing pending: the cycle is skipped without the line.
  log_capture_clear();
  run_periodic();
  EXPECT_FALSE(logged("Discarded curl-triggered"));
  EXPECT_TRUE(logged("Health check skipped: config invalid"));
}

// A cycle that ends before the component checks (engine stopped by the
// owner, configuration invalid) publishes the components as skipped, never
// as "ok".
TEST_F(HealthWorker, ACycleEndedEarlyReportsNoComponentAsOk) {
  for (int m : {RUNTIME_MARKER_SINGBOX_STOPPED, RUNTIME_MARKER_CONFIG_INVALID}) {
    SCOPED_TRACE(m);
    runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED);
    runtime_state_clear_marker(RUNTIME_MARKER_CONFIG_INVALID);
    runtime_state_set_marker(m, "");
    run_periodic();
    const std::string summary = health_summary_read();
    EXPECT_NE(summary.find(" warp=skipped"), std::string::npos) << summary;
    EXPECT_NE(summary.find(" opera=skipped zapret=skipped"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("=ok"), std::string::npos) << summary;
  }
}

// The run is traced on its way in and out, and what it cost in memory is
// logged after it.
TEST_F(HealthWorker, TheRunIsTracedAndItsMemoryDeltaLogged) {
  logger_set_level(LOG_LEVEL_DEBUG);
  logger_set_trace(true);
  run_periodic();
  logger_set_trace(false);
  EXPECT_TRUE(logged("[health_monitor] >>> ENTER health_run()"));
  EXPECT_TRUE(logged("[health_monitor] <<< EXIT health_run() -> 0"));
  EXPECT_TRUE(logged("[daemon] Memory delta after health run: rss="));
}

}  // namespace
