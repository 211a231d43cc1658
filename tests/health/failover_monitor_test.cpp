// The failover monitor's decisions against a scripted Clash API: the
// URL-test refresh that keeps a recovering main pool, the wait for a group
// test already in flight (on the environment's clock), the refresh lease,
// the refresh budget, and the fallback scan that moves on when a selector
// refuses a live member.
#include "health/failover_monitor.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/environment.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "daemon/daemon_unit_support.h"
#include "health/clash_api.h"
#include "health/failover_state.h"
#include "health/urltest_refresh.h"
#include "log_capture.h"

namespace {

// An engine with groups and members whose liveness the test sets. A group
// delay test marks the members that `revive_on_group_test` lists alive, as
// a re-tested URL-test group would pick a member that came back.
struct scripted_engine {
  std::mutex lock;
  std::map<std::string, std::string> now;                // group -> selected member
  std::map<std::string, std::vector<std::string>> all;   // group -> members
  std::map<std::string, bool> alive;                     // leaf -> answers
  std::vector<std::string> revive_on_group_test;
  std::vector<std::string> refuse_select;                // members a selector refuses
  std::vector<std::string> selects;                      // "group=member" in order
  int group_tests = 0;
  bool group_test_running = false;
  // While set, a group test blocks until the test lets it go.
  bool hold_group_test = false;
  std::condition_variable released;

  bool is_alive(const std::string &tag) {
    std::string leaf = tag;
    for (int depth = 0; depth < 8 && now.count(leaf); ++depth) leaf = now[leaf];
    return alive[leaf];
  }
};

json_ptr get_proxy_info(const char *name, void *user) {
  auto &e = *static_cast<scripted_engine *>(user);
  std::lock_guard<std::mutex> g(e.lock);
  if (!e.all.count(name)) return json_parse_strict(R"({"type":"SOCKS"})");
  json_ptr o(json_object_new_object());
  json_object_object_add(o.get(), "now", json_object_new_string(e.now[name].c_str()));
  json_object *all = json_object_new_array();
  for (const std::string &m : e.all[name]) json_object_array_add(all, json_object_new_string(m.c_str()));
  json_object_object_add(o.get(), "all", all);
  return o;
}

int test_proxy_delay(const char *name, const char *, int, void *user) {
  auto &e = *static_cast<scripted_engine *>(user);
  std::lock_guard<std::mutex> g(e.lock);
  return e.is_alive(name) ? 42 : -1;
}

// The engine answers {} while another delay test of the group runs.
json_ptr test_group_delay(const char *group, int, const char *, bool (*)(void *), void *, void *user) {
  auto &e = *static_cast<scripted_engine *>(user);
  std::unique_lock<std::mutex> g(e.lock);
  if (e.group_test_running) return json_parse_strict("{}");
  e.group_test_running = true;
  ++e.group_tests;
  e.released.wait(g, [&] { return !e.hold_group_test; });
  for (const std::string &m : e.revive_on_group_test) e.alive[m] = true;
  // The group moves to its first live member.
  for (const std::string &m : e.all[group])
    if (e.is_alive(m)) {
      e.now[group] = m;
      break;
    }
  e.group_test_running = false;
  json_ptr o(json_object_new_object());
  for (const std::string &m : e.all[group])
    if (e.is_alive(m)) json_object_object_add(o.get(), m.c_str(), json_object_new_int(42));
  return o;
}

void sleep_ms(int ms, void *) { env_sleep_ms(ms); }

int select_proxy(const char *group, const char *member, void *user) {
  auto &e = *static_cast<scripted_engine *>(user);
  std::lock_guard<std::mutex> g(e.lock);
  e.selects.push_back(std::string(group) + "=" + member);
  for (const std::string &r : e.refuse_select)
    if (r == member) return -1;
  e.now[group] = member;
  return 0;
}

failover_clash_ops ops_for(scripted_engine &e) {
  return failover_clash_ops{get_proxy_info, test_proxy_delay, test_group_delay, sleep_ms, &e, select_proxy};
}

// A section "s" whose selector "s" chooses between its URL-test main pool
// (s__main -> s__main__auto over m1, m2) and its backup b1.
void pool_section(scripted_engine &e) {
  e.all["s"] = {"s__main", "s__failover"};
  e.now["s"] = "s__main";
  e.all["s__main"] = {"s__main__auto"};
  e.now["s__main"] = "s__main__auto";
  e.all["s__main__auto"] = {"m1", "m2"};
  e.now["s__main__auto"] = "m1";
  e.all["s__failover"] = {"b1"};
  e.now["s__failover"] = "b1";
  e.alive = {{"m1", false}, {"m2", false}, {"b1", true}};
}

json_ptr section_status() {
  return json_parse_strict(R"({"failover_runtime_configured":true,"wrapper_tag":"s","failover_main_tag":"s__main",)"
                           R"("failover_backup_tag":"s__failover","failover_runtime_check_interval":5})");
}

struct incident {
  std::string topic, subject, reason;
  int state;
};
std::vector<incident> g_incidents;
void record_incident(const char *topic, const char *subject, const char *, int, int state, const char *reason) {
  g_incidents.push_back({topic, subject, reason, state});
}
int count_incidents(const std::string &topic, int state, const std::string &reason) {
  int n = 0;
  for (const incident &i : g_incidents) n += i.topic == topic && i.state == state && i.reason == reason;
  return n;
}

class FailoverMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    failover_state_clear();
    free_every_lease();
    urltest_set_extra_timeout_ms(0);
    g_incidents.clear();
    failover_monitor_hooks hooks;
    hooks.report_incident = record_incident;
    failover_monitor_install_hooks(hooks);
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_capture_stop();
    failover_monitor_install_hooks({});
    failover_state_clear();
    free_every_lease();
  }
  // The lease table is process-wide: whatever an earlier test left held is
  // let expire on the fake clock, then every slot is taken and given back.
  void free_every_lease() {
    env_->advance_ms(std::numeric_limits<int32_t>::max());
    std::vector<int64_t> tokens;
    for (int64_t t; (t = urltest_refresh_lease_acquire(1)) > 0;) tokens.push_back(t);
    for (int64_t t : tokens) urltest_refresh_lease_release(t);
  }
  int check(scripted_engine &e) {
    json_ptr status = section_status();
    failover_cancel_ctx never;
    return failover_section_check("s", status.get(), &never, ops_for(e));
  }
  env_fake_scope env_{"", env_time::frozen};
};

// Two failed main checks count; the third refreshes the URL-test pool
// first: a member that came back keeps the main, one that did not lets the
// backup take over (with the switch reported).
TEST_F(FailoverMonitor, ThirdFailureRefreshesTheUrlTestPoolBeforeTheBackup) {
  struct {
    const char *name;
    std::vector<std::string> revived;
    std::string selected;
    const char *active;
    int reserve_reports;
  } cases[] = {
      {"a member recovers on the refresh", {"m2"}, "s__main", FAILOVER_ACTIVE_MAIN, 0},
      {"the pool stays dead", {}, "s__failover", FAILOVER_ACTIVE_BACKUP, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    failover_state_clear();
    g_incidents.clear();
    log_capture_clear();
    scripted_engine e;
    pool_section(e);
    e.revive_on_group_test = c.revived;
    EXPECT_EQ(check(e), 0);
    EXPECT_EQ(check(e), 0);
    EXPECT_TRUE(logged("Failover: section s main failed (2/3)"));
    EXPECT_EQ(e.group_tests, 0);  // no refresh before the threshold
    EXPECT_EQ(check(e), 0);
    EXPECT_EQ(e.group_tests, 1);
    EXPECT_EQ(e.now["s"], c.selected);
    EXPECT_EQ(failover_section_state("s")->active, c.active);
    EXPECT_EQ(count_incidents("outbound.failover", 0, "reserve_active"), c.reserve_reports);
    EXPECT_TRUE(logged("refreshing URLTest before reserve (members=2, timeout=18 s)"));
    EXPECT_EQ(urltest_refresh_in_flight(), 0);  // the lease went with the refresh
  }
}

// On the backup, the main pool comes back: the selector returns to it on
// the third good check in a row, reported as the primary being active.
TEST_F(FailoverMonitor, FailsBackOnTheThirdGoodMainCheck) {
  scripted_engine e;
  pool_section(e);
  e.now["s"] = "s__failover";
  e.alive["m1"] = true;
  EXPECT_EQ(check(e), 0);
  EXPECT_TRUE(logged("Section s: reserve outbound is active on initial runtime check"));
  EXPECT_EQ(check(e), 0);
  EXPECT_EQ(e.now["s"], "s__failover");
  EXPECT_EQ(check(e), 0);
  EXPECT_EQ(e.now["s"], "s__main");
  EXPECT_EQ(count_incidents("outbound.failover", 1, "primary_active"), 1);
  EXPECT_EQ(count_incidents("outbound.failover", 0, "reserve_active"), 1);  // the initial one only
  EXPECT_EQ(failover_section_state("s")->active, FAILOVER_ACTIVE_MAIN);
}

// A refresh that finds the group's test already running in the engine
// (answer {}) waits out the rest of the budget instead of testing again,
// while the first refresh holds its lease.
TEST_F(FailoverMonitor, ASecondRefreshInsideTheLeaseWaitsForTheRunningTest) {
  scripted_engine e;
  pool_section(e);
  e.revive_on_group_test = {"m1"};
  e.hold_group_test = true;
  const failover_clash_ops ops = ops_for(e);
  int first_delay = -1, first = -99;
  std::thread first_refresh([&] {
    failover_cancel_ctx never;
    first = failover_refresh_urltest_before_reserve("s__main", "", &never, ops, &first_delay);
  });
  auto running = [&] {
    std::lock_guard<std::mutex> g(e.lock);
    return e.group_test_running;
  };
  while (!running()) std::this_thread::yield();
  EXPECT_EQ(urltest_refresh_in_flight(), 1);

  const int64_t before = env_monotonic_ms();
  urltest_wait_result waited;
  failover_cancel_ctx never;
  EXPECT_EQ(urltest_group_delay_wait(18000, "s__main__auto", "", ops, &never, &waited), 0);
  EXPECT_TRUE(waited.no_results);
  EXPECT_EQ(waited.waited_ms, 18000);
  EXPECT_GE(env_monotonic_ms() - before, 18000);
  EXPECT_EQ(e.group_tests, 1);  // the engine ran one test only

  {
    std::lock_guard<std::mutex> g(e.lock);
    e.hold_group_test = false;
  }
  e.released.notify_all();
  first_refresh.join();
  EXPECT_EQ(first, URLTEST_REFRESH_MAIN_ALIVE);
  EXPECT_EQ(first_delay, 42);
  EXPECT_EQ(urltest_refresh_in_flight(), 0);
}

// A cancel during the wait for an in-flight test ends it at the next slice.
TEST_F(FailoverMonitor, CancelEndsTheWaitForAnInFlightTest) {
  scripted_engine e;
  pool_section(e);
  e.group_test_running = true;  // someone else's test
  int asked = 0;
  failover_cancel_ctx cancel{[](void *arg) { return ++*static_cast<int *>(arg) > 3; }, &asked, false};
  urltest_wait_result waited;
  const int64_t before = env_monotonic_ms();
  EXPECT_EQ(urltest_group_delay_wait(18000, "s__main__auto", "", ops_for(e), &cancel, &waited), 1);
  EXPECT_LE(env_monotonic_ms() - before, 4 * URLTEST_WAIT_SLICE_MS);
  EXPECT_TRUE(cancel.cancelled);
}

TEST_F(FailoverMonitor, LeasesExpireAndAreLimitedToFour) {
  int64_t tokens[URLTEST_LEASE_SLOTS];
  for (int64_t &t : tokens) EXPECT_GT(t = urltest_refresh_lease_acquire(10000), 0);
  EXPECT_EQ(urltest_refresh_lease_acquire(10000), 0);
  urltest_refresh_lease_release(tokens[1]);
  EXPECT_GT(urltest_refresh_lease_acquire(10000), tokens[3]);
  EXPECT_EQ(urltest_refresh_lease_acquire(0), 0);
  env_->advance_ms(11000);
  // Expired leases count as free without a release.
  EXPECT_EQ(urltest_refresh_in_flight(), 0);
  EXPECT_GT(urltest_refresh_lease_acquire(1000), 0);
}

// The engine's answer names the members, so it sets the wait only up to the
// longest check interval a section may have: 300 s.
TEST_F(FailoverMonitor, RefreshBudgetGrowsWithTheMembersUpToTheCycleLimit) {
  const auto group_of = [](int members) {
    std::string out = R"({"all":[)";
    for (int i = 0; i < members; ++i) out += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
    return out + "]}";
  };
  struct {
    std::string group;
    int extra_ms;
    size_t members;
    int32_t budget;
  } cases[] = {
      {group_of(25), 0, 25, 54000},
      {group_of(25), 10000, 25, 64000},
      {group_of(160), 0, 160, 288000},
      {group_of(161), 0, 161, 300000},
      {group_of(160), 60000, 160, 300000},
      {group_of(100000), 60000, 100000, 300000},
      {R"({"now":"x"})", 0, 1, 18000},
      {R"({"all":[]})", 5000, 1, 23000},
      {R"({"all":["a"]})", 0, 1, 18000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.group);
    urltest_set_extra_timeout_ms(c.extra_ms);
    json_ptr g = json_parse_strict(c.group);
    const urltest_refresh_budget b = urltest_refresh_time_budget(g.get());
    EXPECT_EQ(b.members, c.members);
    EXPECT_EQ(b.budget_ms, c.budget);
  }
}

// A main selector not on its "__auto" group is no URL-test pool: nothing
// is refreshed or measured.
TEST_F(FailoverMonitor, RefreshIsNotApplicableWithoutTheAutoGroup) {
  scripted_engine e;
  pool_section(e);
  e.now["s__main"] = "m1";
  e.all["s__main"] = {"s__main__auto", "m1"};
  int delay = 0;
  failover_cancel_ctx never;
  EXPECT_EQ(failover_refresh_urltest_before_reserve("s__main", "", &never, ops_for(e), &delay),
            URLTEST_REFRESH_NOT_APPLICABLE);
  EXPECT_EQ(delay, -1);
  EXPECT_EQ(e.group_tests, 0);
}

// The fallback scan keeps a live current member, and when the selector
// refuses the first live member it takes the next live one.
TEST_F(FailoverMonitor, FallbackScanTakesTheNextLiveMemberWhenASelectFails) {
  scripted_engine e;
  e.all["fb"] = {"a", "b", "c", "d"};
  e.now["fb"] = "a";
  e.alive = {{"a", true}, {"b", false}, {"c", true}, {"d", true}};
  json_ptr status = json_parse_strict(R"({"urltest_fallback_runtime_configured":true})");
  failover_cancel_ctx never;
  EXPECT_EQ(urltest_fallback_scan("s", status.get(), &never, "fb", ops_for(e)), 0);
  EXPECT_TRUE(e.selects.empty());

  e.alive["a"] = false;
  e.refuse_select = {"c"};
  EXPECT_EQ(urltest_fallback_scan("s", status.get(), &never, "fb", ops_for(e)), 0);
  EXPECT_EQ(e.selects, (std::vector<std::string>{"fb=c", "fb=d"}));
  EXPECT_EQ(e.now["fb"], "d");
  EXPECT_TRUE(logged("[s] fallback: a -> d (pos 3, delay 42ms)"));
  EXPECT_FALSE(logged("all 4 proxies dead"));

  e.alive = {{"a", false}, {"b", false}, {"c", false}, {"d", false}};
  EXPECT_EQ(urltest_fallback_scan("s", status.get(), &never, "fb", ops_for(e)), 0);
  EXPECT_TRUE(logged("[s] fallback: all 4 proxies dead, keeping d"));
}

// A tick with the Clash API down checks nothing: the states of sections that
// still have a runtime selector stay, those of sections that lost it go;
// with no engine running every state goes.
TEST(FailoverMonitorTick, ApiDownKeepsConfiguredSectionsAndNoEngineClearsAll) {
  daemon_test::tree tree;
  daemon_test::write_file(tree.root() + "/tmp/kestrelix/status.json",
                          R"({"kept":{"failover_runtime_configured":true,"wrapper_tag":"kept"},)"
                          R"("plain":{"failover_runtime_configured":false},"_globals":{}})");
  clash_api_cleanup();
  log_capture_start();
  failover_state_clear();
  failover_state_update("gone", FAILOVER_ACTIVE_MAIN, true, true, false, false);
  failover_state_update("kept", FAILOVER_ACTIVE_MAIN, false, false, false, false);
  failover_monitor_hooks hooks;
  hooks.engine_pid = [] { return static_cast<int>(getpid()); };
  failover_monitor_install_hooks(hooks);
  failover_worker_arg arg;
  failover_monitor_tick(&arg);
  EXPECT_TRUE(logged("Failover: Clash API unavailable, retrying runtime checks on the next monitor tick"));
  json_ptr states = failover_state_to_json();
  EXPECT_TRUE(json_has_key(states.get(), "kept"));
  EXPECT_FALSE(json_has_key(states.get(), "gone"));
  EXPECT_EQ(failover_section_state("kept")->main_fail_streak, 1);  // nothing was checked

  hooks.engine_pid = [] { return 0; };
  failover_monitor_install_hooks(hooks);
  failover_monitor_tick(&arg);
  EXPECT_EQ(json_object_object_length(failover_state_to_json().get()), 0);
  failover_monitor_install_hooks({});
  log_capture_stop();
}

}  // namespace
