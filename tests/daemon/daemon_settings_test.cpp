// The daemon's settings: ranges and interval words, the time-of-day reset
// of the update timers' due times, and the health and failover timer arming.
// Also the real daemon keeping the owner's settings through a configuration
// file that does not load, whatever starts a run.
#include "daemon/daemon_settings.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon_unit_support.h"
#include "platform/loop.h"
#include "run_binary.h"
#include "tests/apply/router_sandbox.h"
#include "tests/daemon/daemon_sandbox.h"

namespace {

using daemon_sandbox::log_of;
using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;
using daemon_test::count_logged;
using daemon_test::tree;

class DaemonSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_settings_reset_for_tests(); }
  void TearDown() override { daemon_settings_reset_for_tests(); }
  void load(const std::string &settings_options, const std::string &auto_config = "") {
    tree_.write_package("config settings 'settings'\n" + settings_options + "\nconfig auto_config 'auto_config'\n" +
                        auto_config + "\n");
    daemon_reload_settings();
  }
  tree tree_;
};

TEST(UpdateInterval, WordsAndDefaults) {
  struct row {
    const char *text;
    int ms;
  };
  const row rows[] = {{"1h", 3600000},   {"3h", 10800000}, {"6h", 21600000}, {"12h", 43200000},
                      {"1d", 86400000},  {"3d", 259200000}, {"off", 0},       {"disabled", 0},
                      {"2h", 777},       {"", 777},         {"1D", 777},       {"1h ", 777}};
  for (const row &r : rows) EXPECT_EQ(update_interval_parse(r.text, 777), r.ms) << '"' << r.text << '"';
  EXPECT_EQ(update_interval_parse(nullptr, 777), 777);
}

TEST_F(DaemonSettingsTest, HealthIntervalOutsideItsRangeKeepsTheDefault) {
  struct row {
    const char *value;
    int ms;
  };
  const row rows[] = {{"59", 600000}, {"3601", 600000}, {"60", 60000}, {"3600", 3600000}, {"abc", 600000}};
  for (const row &r : rows) {
    load(std::string("\toption health_interval '") + r.value + "'");
    EXPECT_EQ(daemon_settings().health_interval_ms.load(), r.ms) << r.value;
  }
}

TEST_F(DaemonSettingsTest, UpdateIntervalsAndTimes) {
  load("\toption update_interval '2h'\n\toption subscription_update_interval 'off'\n"
       "\toption update_time '24:00'\n\toption subscription_update_time '7:05'");
  EXPECT_EQ(daemon_settings().lists_interval_ms.load(), 86400000);
  EXPECT_EQ(daemon_settings().subs_interval_ms.load(), 0);
  EXPECT_EQ(daemon_settings().lists_hour.load(), 9);  // invalid time keeps 09:00
  EXPECT_EQ(daemon_settings().lists_minute.load(), 0);
  EXPECT_EQ(daemon_settings().subs_hour.load(), 7);
  EXPECT_EQ(daemon_settings().subs_minute.load(), 5);

  // A missing option falls back to its default at the next reload.
  load("\toption update_interval ''");
  EXPECT_EQ(daemon_settings().lists_interval_ms.load(), 86400000);
  EXPECT_EQ(daemon_settings().subs_interval_ms.load(), 43200000);
  EXPECT_EQ(daemon_settings().subs_hour.load(), 9);
}

TEST_F(DaemonSettingsTest, ChangingOnlyTheListsTimeResetsOnlyItsDueTime) {
  load("\toption update_time '09:00'");
  daemon_settings().lists_next_due.store(111);
  daemon_settings().subs_next_due.store(222);
  daemon_test::clear_logged();

  load("\toption update_time '03:30'");
  EXPECT_EQ(daemon_settings().lists_next_due.load(), 0);
  EXPECT_EQ(daemon_settings().subs_next_due.load(), 222);
  EXPECT_EQ(count_logged("[daemon] Daemon settings updated: health=600000ms lists=86400000ms@03:30 "
                         "subs=43200000ms@09:00 autoload=0 strat=0"),
            1);

  // Nothing of the five changed: no line, no reset.
  daemon_settings().lists_next_due.store(333);
  daemon_test::clear_logged();
  load("\toption update_time '03:30'", "\toption sections_auto_load '1'");
  EXPECT_EQ(daemon_settings().lists_next_due.load(), 333);
  EXPECT_EQ(daemon_settings().sections_auto_load.load(), 1);
  for (const std::string &line : daemon_test::logged())
    EXPECT_EQ(line.find("Daemon settings updated"), std::string::npos) << line;
}

TEST_F(DaemonSettingsTest, HealthOffClearsTheClashMarkers) {
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CLASH_API_INCIDENT, "x"), 0);
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED, "x"), 0);
  load("\toption health_enabled '1'");
  EXPECT_EQ(daemon_settings().health_enabled.load(), 1);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_CLASH_API_INCIDENT), 1);
  load("\toption health_enabled '0'");
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_CLASH_API_INCIDENT), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED), 0);
}

TEST_F(DaemonSettingsTest, TimersFollowTheSettings) {
  ASSERT_EQ(uloop_init(), 0);
  daemon_timers_init();

  load("\toption health_enabled '0'");
  health_timer_arm(600000, false, false);
  EXPECT_FALSE(daemon_timers().health.pending);
  health_timer_arm(0, true, true);  // forced: 100 ms
  EXPECT_TRUE(daemon_timers().health.pending);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().health), 100);
  EXPECT_EQ(health_post_reload_check().load(), 1);

  load("\toption health_enabled '1'\n\toption health_interval '120'", "\toption zapret2_auto_strategies '1'");
  // A run that changed nothing (the start-up component check queued behind
  // an apply) leaves the apply's waiting check alone; once it has started,
  // the periodic arm follows.
  daemon_rearm_timers(false);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().health), 100);
  EXPECT_EQ(health_post_reload_check().load(), 1);
  uloop_timeout_cancel(&daemon_timers().health);
  daemon_rearm_timers(false);
  EXPECT_GT(uloop_timeout_remaining64(&daemon_timers().health), 119000);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().health), 120000);
  EXPECT_EQ(health_post_reload_check().load(), 0);
  EXPECT_FALSE(daemon_timers().failover_monitor.pending);  // the monitor is off
  EXPECT_FALSE(daemon_timers().sections_autoload.pending);
  EXPECT_TRUE(daemon_timers().zapret_strategies.pending);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().zapret_strategies), 86400000);

  failover_monitor_enabled().store(1);
  failover_timer_arm(5000);
  EXPECT_GT(uloop_timeout_remaining64(&daemon_timers().failover_monitor), 4000);
  EXPECT_LE(uloop_timeout_remaining64(&daemon_timers().failover_monitor), 5000);
  uloop_done();
}

class DaemonSettingsRun : public ::testing::TestWithParam<daemon_sandbox::unloadable_file> {};

// The owner's settings are not the defaults (health checks on with Opera
// left out, lists every 3 h at 03:30, no automatic DNS recovery, sections
// auto-load on, xray left to the owner) when an edit leaves the file
// unparsable, deletes or empties it. Whatever starts a run then (the
// start-up component pass, SIGHUP, SIGUSR1, the bus reloads of the settings
// and the lists), the run is refused and the settings read again are the
// last good ones: the status keeps health on, the lists schedule and the
// health checks' settings stay, the Clash API incident marker (which
// health off would delete) stays, and the xray init script is never
// called. The mend applies its change.
TEST_P(DaemonSettingsRun, AFileThatDoesNotLoadKeepsTheOwnersSettingsWhateverStartsARun) {
  constexpr int kWait = 120000;  // each run holds 5 s; a busy machine under ASan adds tens of seconds
  const daemon_sandbox::unloadable_file &broken = GetParam();
  sandbox sb;
  sb.write_config(
      "config settings 'settings'\n\toption log_level 'debug'\n\toption health_enabled '1'\n"
      "\toption health_opera '0'\n\toption update_interval '3h'\n\toption update_time '03:30'\n"
      "\toption dns_recovery_enabled '0'\n\toption manage_xray '0'\n"
      "config auto_config 'auto_config'\n\toption sections_auto_load '1'\n");
  const std::string xray_calls = sb.state_dir() + "/xray.calls";
  sb.write_init_script("xray", "echo \"$1\" >> /etc/kestrelix/xray.calls\nexit 0\n");
  const std::string state = sb.tmp_dir() + "/kestrelix/runtime_state.json";
  daemon_sandbox::mkdirs(sb.tmp_dir() + "/kestrelix");
  daemon_sandbox::write_text(state, R"({"markers":{"clash_api_incident":"1"}})");
  // The broker goes with the test, however it ends.
  const struct broker {
    pid_t pid;
    ~broker() { daemon_sandbox::stop_process(pid); }
  } ubusd{daemon_sandbox::spawn_ubusd(sb.bus_socket())};
  ASSERT_GT(ubusd.pid, 0);
  auto status = [&] {
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                              {"-s", sb.bus_socket(), "-S", "call", "kestrelix", "status"});
    return r.out;
  };
  // Every run holds before it reads the file: the start-up rebuild is still
  // to read it when the file breaks, and the start-up component pass, put
  // off while the rebuild runs, comes after the break.
  const pid_t pid = sb.start({"daemon"}, {"KX_TEST_RELOAD_HOLD_MS=5000"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] Reload worker held for 5000 ms (test hold)", kWait)) << log_of(pid);
  ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus connected", kWait)) << log_of(pid);
  const std::string settings_line = "[daemon] Daemon settings updated: ";
  const int settings_updates = sandbox::count_prefix(pid, settings_line);
  ASSERT_EQ(settings_updates, 1) << log_of(pid);
  const std::string migrated = read_text(sb.config());
  daemon_sandbox::leave_config(sb, broken, migrated);

  const std::string health_view = "[health_monitor] Health config: ";
  int views = sandbox::count_prefix(pid, health_view);
  auto reload = [&](const char *scope) {
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                              {"-s", sb.bus_socket(), "-S", "call", "kestrelix", "reload",
                               std::string(R"({"scope":")") + scope + "\"}"});
    EXPECT_NE(r.out.find(R"("status":"ok")"), std::string::npos) << r.out << r.err;
  };
  const struct {
    const char *trigger;
    std::function<void()> fire;  // nothing: the daemon's own timer starts the run
    const char *done;            // the loop's line for the refused run; nullptr: the re-read tells
  } triggers[] = {
      {"start-up rebuild", nullptr, nullptr},
      {"start-up component pass", nullptr, "[daemon] Auto-install failed (ret=-1)"},
      {"SIGHUP", [&] { kill(pid, SIGHUP); }, "[daemon] Config rebuild failed (ret=-1)"},
      {"SIGUSR1", [&] { kill(pid, SIGUSR1); }, "[daemon] Force lists update failed (ret=-1)"},
      {"bus reload of the settings", [&] { reload("settings"); }, nullptr},
      {"bus reload of the lists", [&] { reload("lists"); }, "[daemon] Lists update failed (ret=-1)"},
  };
  for (const auto &t : triggers) {
    SCOPED_TRACE(t.trigger);
    const int before = t.done ? sandbox::count(pid, t.done) : 0;
    if (t.fire) t.fire();
    if (t.done) {
      ASSERT_TRUE(sandbox::wait_for(pid, t.done, kWait, t.fire ? before + 1 : 1)) << log_of(pid);
    }
    // The loop read the settings again after the run (or for the call).
    ASSERT_TRUE(daemon_sandbox::eventually([&] { return sandbox::count_prefix(pid, health_view) > views; }, kWait))
        << log_of(pid);
    views = sandbox::count_prefix(pid, health_view);
    EXPECT_NE(status().find("\"health_enabled\":true"), std::string::npos) << status();
  }
  const std::string refused = std::string("[daemon] Failed to load UCI package kestrelix: ") + broken.reason;
  EXPECT_GE(sandbox::count_prefix(pid, refused), 5) << log_of(pid);
  EXPECT_EQ(sandbox::count_prefix(pid, settings_line), settings_updates) << log_of(pid);
  for (const std::string &line : sandbox::texts(pid)) {
    if (line.starts_with(refused)) {
      EXPECT_TRUE(line.ends_with("; keeping the current runtime")) << line;
    }
    if (line.starts_with(health_view)) {
      EXPECT_TRUE(line.ends_with("opera health=off")) << line;
    }
  }
  EXPECT_NE(read_text(state).find("clash_api_incident"), std::string::npos) << read_text(state);

  // Mended with one change: the next run applies it.
  std::string mended = migrated;
  const std::string time = "option update_time '03:30'";
  const size_t at = mended.find(time);
  ASSERT_NE(at, std::string::npos) << mended;
  mended.replace(at, time.size(), "option update_time '04:15'");
  sb.write_config(mended);
  const int refusals = sandbox::count_prefix(pid, refused);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_TRUE(daemon_sandbox::eventually([&] { return sandbox::count_prefix(pid, settings_line) > settings_updates; },
                                         kWait))
      << log_of(pid);
  bool applied = false;
  for (const std::string &line : sandbox::texts(pid))
    applied |= line.starts_with(settings_line) && line.find(" lists=10800000ms@04:15 ") != std::string::npos &&
               line.ends_with(" autoload=1 strat=0");
  EXPECT_TRUE(applied) << log_of(pid);
  EXPECT_EQ(sandbox::count_prefix(pid, refused), refusals);
  EXPECT_NE(status().find("\"health_enabled\":true"), std::string::npos) << status();

  kill(pid, SIGTERM);
  EXPECT_EQ(sb.wait_exit(pid, kWait), 0);
  EXPECT_EQ(read_text(xray_calls), "") << log_of(pid);
}

INSTANTIATE_TEST_SUITE_P(Edits, DaemonSettingsRun, ::testing::ValuesIn(daemon_sandbox::kUnloadableFiles),
                         [](const auto &info) { return info.param.name; });

// The README's example file for the owner, as the README shows it: the
// first fenced block after its heading "On the router".
std::string readme_example_file() {
  const std::string readme = read_text(KX_SOURCE_DIR "/README.md");
  const size_t heading = readme.find("\n## On the router\n");
  const size_t open = readme.find("\n```\n", heading == std::string::npos ? readme.size() : heading);
  const size_t close = open == std::string::npos ? open : readme.find("\n```\n", open + 5);
  return close == std::string::npos ? "" : readme.substr(open + 5, close + 1 - (open + 5));
}

// An owner takes the README's example over a file the first start filled in
// (among it the `api` the daemon writes) and reloads: the example keeps the
// API as it is, so the reload is no API switch and the engine and the table
// stay.
TEST(DaemonSettingsReadme, TheExampleFileOverAFilledInOneIsNoApiSwitch) {
  constexpr int kWait = 120000;
  const std::string example = readme_example_file();
  ASSERT_NE(example.find("config settings 'settings'\n"), std::string::npos) << example;
  sandbox sb;
  ASSERT_NO_FATAL_FAILURE(router_sandbox::enter(sb));
  router_sandbox::dnsmasq_reaper reaper{sb};
  // What the router's own sandbox needs beside the owner's file (its DNS
  // and start-up check) comes after the demonstration file it starts from.
  const std::string demo = read_text(KX_SOURCE_DIR "/scripts/demo-config/kestrelix");
  const std::string router = read_text(sb.config()).substr(demo.size());
  const pid_t pid = sb.start({"-v", "daemon"});
  ASSERT_GT(pid, 0);
  const std::string applied = "[config_reload] Configuration applied successfully";
  ASSERT_TRUE(sandbox::wait_for(pid, applied, kWait)) << log_of(pid);
  ASSERT_NE(read_text(sb.config()).find("option api 'v2'"), std::string::npos) << read_text(sb.config());

  sb.write_config(example + router);
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  auto reloaded = [&] { return sandbox::count_prefix(pid, "[daemon] SIGHUP reload: diff=") == 1; };
  ASSERT_TRUE(daemon_sandbox::eventually(reloaded, kWait)) << log_of(pid);
  const std::string failed = "[daemon] Config rebuild failed (ret=-1)";
  ASSERT_TRUE(daemon_sandbox::eventually(
      [&] { return sandbox::count(pid, applied) >= 2 || sandbox::count(pid, failed) > 0; }, kWait))
      << log_of(pid);
  EXPECT_EQ(sandbox::count_prefix(pid, "[daemon] settings.api changed"), 0) << log_of(pid);
  EXPECT_EQ(sandbox::count(pid, failed), 0);
  EXPECT_EQ(read_text(sb.tmp_dir() + "/kestrelix/runtime_state.json").find("singbox_stopped"), std::string::npos);
  EXPECT_NE(router_sandbox::engine_pids(), "");
  EXPECT_EQ(net_test::sh("nft list table inet kestrelix >/dev/null 2>&1"), 0);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(sb.wait_exit(pid, kWait), 0) << log_of(pid);
}

}  // namespace
