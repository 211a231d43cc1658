// The reload worker's kinds that merge sections and reconcile components,
// run in-process on a private tree: what each logs, the outcome it
// publishes, and what it hands back to the mask. Also the hourly timer that
// queues the sections auto-load.
#include "daemon/reload_worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "daemon/daemon_clock.h"
#include "daemon/daemon_settings.h"
#include "daemon/daemon_timer_callbacks.h"
#include "daemon/daemon_timers.h"
#include "daemon/deferred_internet_detector.h"
#include "daemon/layer_hooks.h"
#include "daemon/periodic_jobs.h"
#include "daemon/reload_queue.h"
#include "daemon/settings_snapshot.h"
#include "daemon/worker_slot.h"
#include "apply/singbox_process.h"
#include "daemon_unit_support.h"
#include "http_test_env.h"
#include "platform/loop.h"

namespace {

using daemon_test::count_logged;
using daemon_test::tree;

constexpr const char *kOneSection =
    "config settings 'settings'\n"
    "config section 'main'\n\toption connection_type 'proxy'\n";
// Said beside every line that tells the owner the runtime stays stopped.
constexpr const char *kHowToStart = "To start sing-box: ubus call kestrelix start_singbox";

class ReloadWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    daemon_settings_reset_for_tests();
    reload_worker_reset_for_tests();
  }
  void TearDown() override {
    reload_queue_reset_for_tests();
    worker_slots_reset_for_tests();
    reload_worker_reset_for_tests();
  }
  // The package as the last committed snapshot saw it, so the run compares
  // against it like a run after the initial apply.
  void commit_snapshot_of(const char *package) {
    tree_.write_package(package);
    settings_snapshot now;
    settings_snapshot_take(&now);
    settings_snapshot_commit(now);
  }
  static uint32_t diff_now() {
    uint32_t diff = 0;
    EXPECT_EQ(settings_diff(&diff), 0);
    return diff;
  }
  static void run(uint32_t mask) {
    reload_outcome().result.store(-99);
    reload_worker_main(new reload_worker_arg{0, mask});
  }
  tree tree_;
};

TEST_F(ReloadWorkerTest, SectionAndComponentKindsReportTheirOutcome) {
  // Neither a WARP interface nor the opera package exists here, so the
  // loader has nothing to request; the auto-install pass of this build
  // changes nothing.
  const struct {
    uint32_t mask;
    const char *package;
    const char *line;
    int mode;
  } cases[] = {
      {RELOAD_REASON_SECTIONS_MISSING, kOneSection, "[daemon] Sections add-missing: UCI unchanged", RELOAD_MODE_NORMAL},
      {RELOAD_REASON_SECTIONS_AUTOLOAD, kOneSection, "[daemon] Sections auto-load: UCI unchanged", RELOAD_MODE_NORMAL},
      {RELOAD_REASON_AUTO_INSTALL, "config settings 'settings'\n",
       "[daemon] Auto-install check: no enabled sections, keeping baseline", RELOAD_MODE_BASELINE},
      {RELOAD_REASON_AUTO_INSTALL, kOneSection, "[daemon] Auto-install check: no changes detected", RELOAD_MODE_NORMAL},
      {RELOAD_REASON_FULL | RELOAD_REASON_AUTO_INSTALL, "config settings 'settings'\n",
       "[daemon] Start rebuild config (initial): no enabled sections, keeping baseline", RELOAD_MODE_BASELINE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    daemon_test::clear_logged();
    reload_worker_reset_for_tests();  // each case is a daemon before its first apply
    commit_snapshot_of(c.package);
    run(c.mask);
    EXPECT_EQ(count_logged(c.line), 1);
    EXPECT_EQ(reload_outcome().result.load(), 0);
    EXPECT_EQ(reload_outcome().mode.load(), c.mode);
    EXPECT_EQ(reload_outcome().runtime_changed.load(), 0);
    // Every bit of the mask was handled (0x81 counts as one run).
    EXPECT_EQ(reload_reason_mask().load(), 0u);
  }
}

TEST_F(ReloadWorkerTest, ChangedSettingsAfterTheLoaderReloadTheRuntime) {
  // The settings moved since the last commit: the kind reloads, and a
  // reload that cannot run here fails the run without committing.
  commit_snapshot_of(kOneSection);
  tree_.write_package(std::string(kOneSection) + "config section 'second'\n\toption connection_type 'proxy'\n");
  run(RELOAD_REASON_SECTIONS_MISSING | RELOAD_REASON_LISTS);
  EXPECT_EQ(count_logged("[daemon] Added/changed 0 missing section(s), reloading config"), 1);
  EXPECT_EQ(reload_outcome().kind.load(), RELOAD_REASON_SECTIONS_MISSING);
  EXPECT_LT(reload_outcome().result.load(), 0);
  EXPECT_EQ(reload_outcome().runtime_changed.load(), 0);
  EXPECT_NE(diff_now(), 0u);
  EXPECT_EQ(reload_reason_mask().load(), RELOAD_REASON_LISTS);
}

TEST_F(ReloadWorkerTest, SectionsAutoLoadTimerQueuesTheKindUnlessTheRuntimeIsPaused) {
  ASSERT_EQ(uloop_init(), 0);
  daemon_timers_init();
  uloop_timeout &timer = daemon_timers().sections_autoload;

  // Off: nothing is queued and the timer stays down.
  sections_autoload_timer_cb(&timer);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_FALSE(timer.pending);

  daemon_settings().sections_auto_load.store(1);
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, ""), 0);
  sections_autoload_timer_cb(&timer);
  sections_autoload_timer_cb(&timer);
  EXPECT_EQ(count_logged("[daemon] Sections auto-load skipped: sing-box manually stopped"), 1);
  EXPECT_EQ(reload_reason_mask().load(), 0u);
  EXPECT_TRUE(timer.pending);

  ASSERT_EQ(runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 0);
  sections_autoload_timer_cb(&timer);
  EXPECT_EQ(count_logged("[daemon] Sections auto-load timer fired, delegating to reload worker"), 1);
  EXPECT_EQ(reload_reason_mask().load(), RELOAD_REASON_SECTIONS_AUTOLOAD);
  EXPECT_TRUE(daemon_timers().reload.pending);
  EXPECT_TRUE(timer.pending);
  EXPECT_GT(uloop_timeout_remaining64(&timer), daemon_period_ms(DAEMON_SECTIONS_AUTOLOAD_MS) / 2);
  uloop_done();
}

// A WARP instance whose internet-detector write was put off is written by
// the next run that rebuilt or reloaded the configuration; the writer of
// this build fails, so the flag stays for the following run.
TEST_F(ReloadWorkerTest, DeferredInternetDetectorIsWrittenByRunsThatReloadTheConfiguration) {
  constexpr const char *kApplying = "[daemon] Applying deferred internet-detector configuration";
  constexpr const char *kFailed =
      "[daemon] Deferred internet-detector configuration failed (-1), will retry on next reload";
  constexpr const char *kDiscarded =
      "[daemon] Discarding deferred internet-detector configuration: AWG is no longer configured";
  constexpr const char *kWarp =
      "config interface 'awg10'\n\toption proto 'amneziawg'\n"
      "config amneziawg_awg10\n\toption endpoint_host '198.51.100.7'\n";
  // Automatic DNS recovery off: a DNS-only run succeeds without an engine.
  constexpr const char *kPackage =
      "config settings 'settings'\n\toption dns_recovery_enabled '0'\n\toption disable_startup_check '1'\n"
      "config section 'main'\n\toption connection_type 'proxy'\n";
  const uint32_t dns_only = RELOAD_REASON_RECOVERY | (RELOAD_CAUSE_MAIN_DNS << RELOAD_CAUSE_SHIFT);
  const struct {
    const char *what;
    uint32_t mask;
    bool queued;
    bool warp;
    int applying, failed, discarded;
  } cases[] = {
      {"sections add-missing", RELOAD_REASON_SECTIONS_MISSING, true, true, 1, 1, 0},
      {"auto-install check", RELOAD_REASON_AUTO_INSTALL, true, true, 1, 1, 0},
      {"nothing queued", RELOAD_REASON_SECTIONS_MISSING, false, true, 0, 0, 0},
      {"WARP removed meanwhile", RELOAD_REASON_SECTIONS_MISSING, true, false, 0, 0, 1},
      {"sing-box reload", RELOAD_REASON_SINGBOX, true, true, 0, 0, 0},
      {"DNS-only recovery", dns_only, true, true, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reload_worker_reset_for_tests();
    tree_.write_package(c.warp ? kWarp : "config interface 'lan'\n", "network");
    commit_snapshot_of(kPackage);
    if (c.queued) deferred_internet_detector_queue();
    daemon_test::clear_logged();
    run(c.mask);
    ASSERT_GE(reload_outcome().result.load(), 0);
    EXPECT_EQ(count_logged(kApplying), c.applying);
    EXPECT_EQ(count_logged(kFailed), c.failed);
    EXPECT_EQ(count_logged(kDiscarded), c.discarded);
    // A failed write changes nothing in the runtime.
    if (c.failed) {
      EXPECT_EQ(reload_outcome().runtime_changed.load(), 0);
    }

    // A failed write is retried by the next eligible run; a skipped run
    // leaves the flag for it; a discarded or absent one leaves nothing.
    tree_.write_package(kWarp, "network");
    daemon_test::clear_logged();
    run(RELOAD_REASON_AUTO_INSTALL);
    EXPECT_EQ(count_logged(kFailed), c.queued && c.discarded == 0 ? 1 : 0);
  }
}

// A DNS recovery queued before the owner stopped sing-box: the DNS-only run
// cannot patch a stopped engine and asks for a full rebuild, and that
// rebuild prepares the configuration without starting the engine.
TEST_F(ReloadWorkerTest, DnsRecoveryWhileManuallyStoppedRebuildsWithoutStartingTheEngine) {
  // The rebuild's teardown works on nft tables and routes: a network of its own.
  ASSERT_TRUE(http_test::isolate());
  daemon_install_layer_hooks();
  std::string demo = daemon_test::read_file(KX_SOURCE_DIR "/scripts/demo-config/kestrelix");
  ASSERT_FALSE(demo.empty());
  commit_snapshot_of((demo + "\nconfig settings 'settings'\n\toption disable_startup_check '1'\n"
                      "\nconfig engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '127.0.0.88'\n")
                         .c_str());
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, ""), 0);
  daemon_request_dns_recovery(RELOAD_CAUSE_MAIN_DNS);
  run(reload_reason_mask().exchange(0));
  EXPECT_EQ(count_logged("[daemon] DNS-only recovery started (causes=0x2)"), 1);
  EXPECT_EQ(count_logged("[daemon] DNS recovery requires a full config rebuild"), 1);
  EXPECT_EQ(count_logged("[config_reload] Configuration prepared on disk; runtime remains manually stopped"), 1);
  EXPECT_EQ(reload_outcome().result.load(), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 1);
  EXPECT_NE(singbox_is_running(), 1);
  EXPECT_TRUE(std::filesystem::exists(tree_.root() + "/tmp/kestrelix/sing-box.d/10-dns.json"));
}

// The owner stopped sing-box: the first rebuild of a process (cold, as after
// a restart or a respawn) and a rebuild after an edit (warm) each prepare
// the configuration without starting the engine, and each says once how
// the owner starts it.
TEST_F(ReloadWorkerTest, ManuallyStoppedRebuildsSayHowToStartTheEngine) {
  ASSERT_TRUE(http_test::isolate());
  daemon_install_layer_hooks();
  std::string package = daemon_test::read_file(KX_SOURCE_DIR "/scripts/demo-config/kestrelix");
  ASSERT_FALSE(package.empty());
  package += "\nconfig settings 'settings'\n\toption disable_startup_check '1'\n";
  commit_snapshot_of(package.c_str());
  ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, ""), 0);
  struct rebuild_case {
    const char *edit;
    const char *active;
  };
  for (const rebuild_case &c : {
           rebuild_case{"\nconfig section 'office'\n\toption enabled '0'\n",
                        "[daemon] Manual-stop state active — cold-start full rebuild will prepare config without "
                        "starting sing-box"},
           rebuild_case{"\nconfig section 'example'\n\toption enabled '0'\n",
                        "[daemon] Manual-stop state active — full rebuild will prepare config without starting "
                        "sing-box"},
       }) {
    SCOPED_TRACE(c.active);
    daemon_test::clear_logged();
    package += c.edit;
    tree_.write_package(package.c_str());
    run(RELOAD_REASON_FULL);
    EXPECT_EQ(reload_outcome().result.load(), 0);
    EXPECT_EQ(count_logged(c.active), 1);
    EXPECT_EQ(count_logged(std::string("[daemon] ") + kHowToStart), 1);
    EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 1);
    EXPECT_NE(singbox_is_running(), 1);
  }
}

}  // namespace

namespace {

// settings.api changes while no list server can be reached: the index comes
// back from the parsed cache of the new mode, the runtime is stopped once,
// and the stop is not asked for again.
TEST_F(ReloadWorkerTest, ApiSwitchWithoutNetworkCompletesFromTheCachedIndex) {
  commit_snapshot_of("config settings 'settings'\n\toption api 'v2'\n");
  tree_.write_package("config settings 'settings'\n\toption api 'v1'\n");
  const std::string index = tree_.root() + "/tmp/kestrelix/community_lists_cache.json";
  const std::string resources = tree_.root() + "/tmp/kestrelix/community_resources_cache.json";
  daemon_test::write_file(index, R"({"api_version":"v1","lists":[{"name":"ads"},{"name":"video"}]})");
  daemon_test::write_file(resources, R"({"api_version":"v2","resources":{"ads":{}}})");

  run(RELOAD_REASON_FULL);
  EXPECT_EQ(reload_outcome().result.load(), 0);
  EXPECT_EQ(count_logged("[config_reload] API switch prepare completed: refreshed 2 community lists, runtime remains "
                         "stopped"),
            1);
  EXPECT_EQ(count_logged(std::string("[config_reload] ") + kHowToStart), 1);
  EXPECT_EQ(count_logged("[ruleset_manager] Community HTTP cache unavailable, retrying parsed metadata cache"), 1);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_API_SWITCH_STOP_ONCE), 0);
  EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 1);
  EXPECT_TRUE(std::filesystem::exists(index));
  EXPECT_FALSE(std::filesystem::exists(resources)) << "a cache of the old mode is never used again";

  // The new API value was committed: the next reload sees no switch.
  run(RELOAD_REASON_FULL);
  EXPECT_EQ(count_logged("[config_reload] API switch prepare: stopping runtime, refreshing community index, keeping "
                         "manual-stop baseline"),
            1);
}

// Without any cache of the new mode the switch fails and says so; the
// runtime is not stopped for it (no teardown, no stop marker) unless the
// owner had stopped it already, and the next reload tries again.
TEST_F(ReloadWorkerTest, ApiSwitchWithoutNetworkOrCacheFails) {
  for (const bool stopped_before : {false, true}) {
    SCOPED_TRACE(stopped_before ? "stopped by the owner" : "running");
    daemon_test::clear_logged();
    commit_snapshot_of("config settings 'settings'\n\toption api 'v2'\n");
    tree_.write_package("config settings 'settings'\n\toption api 'v1'\n");
    if (stopped_before) {
      ASSERT_EQ(runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_STOPPED, ""), 0);
    }
    run(RELOAD_REASON_FULL);
    EXPECT_EQ(reload_outcome().result.load(), -1);
    EXPECT_EQ(count_logged("[config_reload] API switch prepare: failed to refresh community index/resources for new API "
                           "mode"),
              1);
    EXPECT_EQ(count_logged("[config_reload] Manual-stop baseline teardown: keeping runtime stopped"), 0);
    EXPECT_EQ(count_logged(std::string("[config_reload] ") + kHowToStart), 0) << "the switch did not stop the runtime";
    EXPECT_EQ(count_logged("[config_reload] API switch prepare: previous runtime kept running; the switch is retried on "
                           "the next reload"),
              stopped_before ? 0 : 1);
    EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), stopped_before ? 1 : 0);
    EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_API_SWITCH_STOP_ONCE), 0);
    EXPECT_NE(diff_now() & SETTINGS_DIFF_API, 0u) << "nothing committed: the next reload switches again";
  }
}


// An owner's edit that leaves the file unparsable (an unterminated quote) is
// no change of the configuration. Read as defaults it would differ in every
// fingerprint and switch the API away from the stored "v2": with that mode's
// caches on disk the switch would succeed and stop the runtime. Every kind
// that decides by the configuration fails at once with the store's reason
// instead, before any of the run's preamble (the DNS start-up probe, the
// transport preflight, the component update), resets, deletes and commits
// nothing, and hands the other reasons back; after the mend the next run
// compares with the last good snapshot.
TEST_F(ReloadWorkerTest, AFileThatDoesNotParseIsNoChangeOfTheConfiguration) {
  const std::string good = "config settings 'settings'\n\toption api 'v2'\n";
  const std::string cache_dir = tree_.root() + "/tmp/kestrelix";
  const std::string caches[] = {cache_dir + "/community_lists_cache.json",
                                cache_dir + "/community_resources_cache.json", cache_dir + "/geoip/ru.srs"};
  std::filesystem::create_directories(cache_dir + "/geoip");
  daemon_test::write_file(caches[0], R"({"api_version":"v2","lists":[{"name":"ads"}]})");
  daemon_test::write_file(caches[1], R"({"api_version":"v2","resources":{"ads":{}}})");
  daemon_test::write_file(caches[2], "geoip");
  const struct {
    const char *what;
    uint32_t mask;
    bool cold;
  } cases[] = {
      {"initial rebuild with the component pass", RELOAD_REASON_FULL | RELOAD_REASON_AUTO_INSTALL, true},
      {"cold full rebuild", RELOAD_REASON_FULL, true},
      {"SIGHUP", RELOAD_REASON_FULL, false},
      {"forced full apply", RELOAD_REASON_FORCED_FULL, false},
      {"sections add-missing", RELOAD_REASON_SECTIONS_MISSING, false},
      {"sections auto-load", RELOAD_REASON_SECTIONS_AUTOLOAD, false},
      {"auto-install check", RELOAD_REASON_AUTO_INSTALL, false},
      {"engine reload", RELOAD_REASON_ENGINE, false},
      {"recovery reload", RELOAD_REASON_RECOVERY | (RELOAD_CAUSE_SINGBOX_DOWN << RELOAD_CAUSE_SHIFT), false},
      {"forced full apply before the first apply", RELOAD_REASON_FORCED_FULL, true},
      {"force lists update", RELOAD_REASON_FORCE_LISTS, false},
      {"lists update", RELOAD_REASON_LISTS, false},
      {"subscription update", RELOAD_REASON_SUBSCRIPTIONS, false},
      {"sing-box reload", RELOAD_REASON_SINGBOX, false},
      {"DNS catalog update", RELOAD_REASON_DNS_CATALOG, false},
  };
  const char *const preamble[] = {"[daemon] DNS startup probe", "[config_reload] HTTP transport preflight",
                                  "[daemon] Startup managed component update check"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    reload_worker_reset_for_tests();
    commit_snapshot_of(good.c_str());
    if (!c.cold) {
      run(RELOAD_REASON_AUTO_INSTALL);  // the first apply: a baseline without sections
      ASSERT_TRUE(reload_worker_initial_apply_done());
    }
    const settings_snapshot stored = settings_snapshot_stored();
    tree_.write_package(good + "config section 'oops\n");
    std::string reason;
    ASSERT_EQ(kx_uci_package_loads("kestrelix", &reason), -1);
    daemon_test::clear_logged();

    run(c.mask | RELOAD_REASON_DNS_CATALOG);
    EXPECT_EQ(reload_outcome().result.load(), -1);
    EXPECT_EQ(reload_outcome().runtime_changed.load(), 0);
    EXPECT_EQ(count_logged("[daemon] Failed to load UCI package kestrelix: " + reason + "; keeping the current runtime"),
              1)
        << ::testing::PrintToString(daemon_test::logged());
    EXPECT_EQ(count_logged("[daemon] API version changed - clearing list caches"), 0);
    for (const std::string &line : daemon_test::logged())
      for (const char *step : preamble) EXPECT_FALSE(line.starts_with(step)) << line;
    for (const std::string &cache : caches) EXPECT_TRUE(std::filesystem::exists(cache)) << cache;
    EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_SINGBOX_STOPPED), 0);
    EXPECT_EQ(runtime_state_get_marker(RUNTIME_MARKER_API_SWITCH_STOP_ONCE), 0);
    const settings_snapshot after = settings_snapshot_stored();
    EXPECT_EQ(after.api, "v2");
    EXPECT_EQ(after.settings_crc, stored.settings_crc);
    EXPECT_EQ(after.sections_crc, stored.sections_crc);
    EXPECT_EQ(reload_worker_initial_apply_done(), !c.cold);
    EXPECT_EQ(reload_reason_mask().exchange(0), c.mask == RELOAD_REASON_DNS_CATALOG ? 0u : RELOAD_REASON_DNS_CATALOG);

    // Mended as it was: nothing changed since the last good snapshot.
    tree_.write_package(good);
    EXPECT_EQ(diff_now(), 0u);
  }
}

// The fail-safe paths go on over a file that stopped loading, reading its
// last good load: a DNS-only repair (automatic DNS recovery is off there, so
// it needs no engine) and a rollback to the baseline.
TEST_F(ReloadWorkerTest, TheFailSafePathsGoOnOverAFileThatDoesNotLoad) {
  // The rollback's teardown works on nft tables and routes: a network of its own.
  ASSERT_TRUE(http_test::isolate());
  const std::string good =
      "config settings 'settings'\n\toption dns_recovery_enabled '0'\n\toption disable_startup_check '1'\n"
      "config section 'main'\n\toption connection_type 'proxy'\n";
  commit_snapshot_of(good.c_str());
  tree_.write_package(good + "config section 'oops\n");
  const struct {
    uint32_t mask;
    const char *line;
  } cases[] = {
      {RELOAD_REASON_RECOVERY | (RELOAD_CAUSE_MAIN_DNS << RELOAD_CAUSE_SHIFT),
       "[daemon] DNS-only recovery started (causes=0x2)"},
      {RELOAD_REASON_ROLLBACK, "[daemon] Rollback requested - tearing down to baseline"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    daemon_test::clear_logged();
    run(c.mask);
    EXPECT_EQ(count_logged(c.line), 1) << ::testing::PrintToString(daemon_test::logged());
    for (const std::string &line : daemon_test::logged())
      EXPECT_FALSE(line.starts_with("[daemon] Failed to load UCI package kestrelix: ")) << line;
  }
}

// A start-up component pass queued after the first apply meets an owner's
// API switch: the switch is tried as the edit asks, and the pass stays
// queued as its own kind, instead of a cold rebuild committing the new API
// without its index.
TEST_F(ReloadWorkerTest, ComponentPassAfterTheFirstApplyLeavesAnEditToItsOwnDecision) {
  commit_snapshot_of("config settings 'settings'\n\toption api 'v2'\n");
  run(RELOAD_REASON_AUTO_INSTALL);
  ASSERT_TRUE(reload_worker_initial_apply_done());
  tree_.write_package("config settings 'settings'\n\toption api 'v1'\n");
  daemon_test::clear_logged();

  run(RELOAD_REASON_FULL | RELOAD_REASON_AUTO_INSTALL);
  EXPECT_EQ(count_logged("[daemon] Start rebuild config (initial)"), 0);
  EXPECT_EQ(count_logged("[config_reload] API switch prepare: failed to refresh community index/resources for new API "
                         "mode"),
            1);
  EXPECT_EQ(reload_outcome().result.load(), -1);
  EXPECT_NE(diff_now() & SETTINGS_DIFF_API, 0u);
  EXPECT_EQ(reload_reason_mask().load(), RELOAD_REASON_AUTO_INSTALL);
}

}  // namespace
