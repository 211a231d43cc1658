// The checks of one health run with the daemon behind their hooks, in a
// network of their own: the DNS check's classification of a broken link
// into recovery cause bits (and its wait while no connectivity can be
// shown), the Clash API restart counter, the sing-box double-check with a
// scripted `sing-box` on PATH, and the post-reload generate_204 probe
// against a local generate_204 server.
#include "health/health_checks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/daemon_state.h"
#include "core/environment.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_runtime_record.h"
#include "health/dns_recovery_gate.h"
#include "health/health_worker.h"
#include "http_test_env.h"
#include "log_capture.h"
#include "platform/unique_fd.h"
#include "tests/health/namespace_listener.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

struct recorded {
  int engine_running = 1;
  std::vector<uint32_t> reloads, recoveries;
  std::vector<std::string> incidents;  // "topic subject state reason"
  std::vector<std::string> bootstrap;  // "confirm|failed|block: reason"
  int pending = 0;
  const char *mode = "";
};
recorded g;

// The DNS listeners that answer; every other one stays silent.
std::set<std::string> g_answering;

int scripted_query(const char *, int, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  if (!g_answering.count(target->server)) return -1;
  snprintf(out, size, "192.0.2.1");
  return 0;
}

class HealthChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    env_.emplace(tree_.root, env_time::instant_sleep);
    mkdir((tree_.root + "/tmp").c_str(), 0755);
    mkdir((tree_.root + "/tmp/kestrelix").c_str(), 0755);
    runtime_state_redirect(tree_.root + "/runtime_state.json");
    runtime_state_set_sections_runtime_enabled(1);
    g = recorded{};
    health_hooks h;
    h.engine_running = [] { return g.engine_running; };
    h.request_reload = [](uint32_t bits) { g.reloads.push_back(bits); };
    h.request_dns_recovery = [](uint32_t causes) { g.recoveries.push_back(causes); };
    h.report_incident = [](const char *topic, const char *subject, const char *, int, int state, const char *reason) {
      g.incidents.push_back(std::string(topic) + " " + subject + " " + std::to_string(state) + " " + reason);
    };
    h.bootstrap_pending = [] { return g.pending; };
    h.bootstrap_mode = [] { return g.mode; };
    h.bootstrap_confirm = [](const char *why) { g.bootstrap.push_back(std::string("confirm: ") + why); };
    h.bootstrap_mark_failed = [](const char *why) { g.bootstrap.push_back(std::string("failed: ") + why); };
    h.bootstrap_block_rebuild = [](const char *why) { g.bootstrap.push_back(std::string("block: ") + why); };
    health_install_hooks(h);
    health_install_bootstrap_proxy(nullptr);
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    health_install_hooks(health_hooks{});
    health_install_bootstrap_proxy(nullptr);
    dns_probe_set_query_hook(nullptr);
    dns_recovery_forget_applied_runtime();
    runtime_state_reset_paths();
    kx_uci_free_context();
    env_.reset();
  }
  void write_config(const std::string &text) {
    uci_temp_tree::write(tree_.conf("kestrelix"), text);
    kx_uci_free_context();
  }
  std::string marker(int m) {
    std::string text;
    return runtime_state_get_marker(m, &text) > 0 ? text : "<absent>";
  }
  uci_temp_tree tree_;
  std::optional<env_fake_scope> env_;
};

// Each broken link of the DNS chain becomes its own cause bit; a link whose
// upstream answers directly is the outbound path's fault and asks for no
// DNS recovery; without shown connectivity a bootstrap or dns-main failure
// waits (the verification stays pending); a shutdown interrupts the check.
TEST_F(HealthChecks, DnsClassificationChoosesTheRecoveryCause) {
  dns_probe_set_query_hook(scripted_query);
  std::filesystem::create_directories(tree_.root + "/tmp/kestrelix/sing-box.d");
  uci_temp_tree::write(tree_.root + "/tmp/kestrelix/sing-box.d/10-dns.json",
                       R"({"dns":{"servers":[{"tag":"dns-main","type":"udp","server":"127.0.0.9","detour":"vpn"}]}})");
  const std::set<std::string> all = {"127.0.0.43", "127.0.0.50", "127.0.0.1", "127.0.0.44"};
  struct row {
    const char *what;
    bool applied_runtime;  // without one the bootstrap link cannot be shown to work
    std::set<std::string> silent;
    bool recovery_on, reachable, shutdown;
    int result, dns_ok;
    const char *text;
    int required;
    uint32_t causes;
    const char *incident;  // nullptr: none
    bool verification_left;
  };
  const row rows[] = {
      {"bootstrap down", false, {}, true, true, false, 0, 0, "fail (bootstrap)", 1, 1,
       "dns.runtime bootstrap 0 unavailable", false},
      {"dns-main down", true, {"127.0.0.50", "127.0.0.44"}, true, true, false, 0, 0, "fail (dns-main)", 1, 2,
       "dns.runtime main 0 unavailable", false},
      {"dns-main upstream answers directly", true, {"127.0.0.50"}, true, true, false, 0, 0, "fail (outbound)", 0, 0,
       nullptr, false},
      {"dnsmasq down", true, {"127.0.0.1"}, true, true, false, 0, 0, "fail (dnsmasq)", 1, 4,
       "dns.runtime dnsmasq 0 unavailable", false},
      {"dnsmasq down, recovery off", true, {"127.0.0.1"}, false, true, false, 0, 0, "fail (dnsmasq)", 0, 0,
       "dns.runtime dnsmasq 0 unavailable", false},
      {"dns-main down without connectivity", true, {"127.0.0.50", "127.0.0.44"}, true, false, false, 0, 0,
       "deferred (no connectivity)", 0, 0, nullptr, true},
      {"everything answers", true, {}, false, true, false, 0, 1, "ok", 0, 0, nullptr, false},
      {"shutdown during the retry wait", true, {"127.0.0.1"}, true, true, true, -1, 1, "interrupted", 0, 0, nullptr,
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    write_config(std::string("config settings 'settings'\n\toption health_enabled '1'\n\toption health_dns_check '1'\n"
                             "\toption health_ping_ip '127.0.0.1'\n\toption dns_recovery_enabled '") +
                 (r.recovery_on ? "1" : "0") + "'\n");
    if (r.applied_runtime)
      ASSERT_EQ(dns_recovery_record_applied_runtime(), 1);
    else
      dns_recovery_forget_applied_runtime();
    g_answering.clear();
    for (const std::string &a : all)
      if (!r.silent.count(a)) g_answering.insert(a);
    unique_fd target;
    if (r.reachable) {
      target = listen_on("127.0.0.1", 443);
      ASSERT_TRUE(target);
    }
    runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, true);
    health_dns_failure_deferred.store(0);
    daemon_shutdown_requested.store(r.shutdown ? 1 : 0);
    g = recorded{};
    log_capture_clear();
    health_results res;
    health_results_init(&res);
    EXPECT_EQ(health_check_dns(&res, 0, false), r.result);
    daemon_shutdown_requested.store(0);
    EXPECT_EQ(res.dns_ok, r.dns_ok);
    EXPECT_EQ(res.dns_text, r.text);
    EXPECT_EQ(res.dns_recovery_required, r.required);
    EXPECT_EQ(res.dns_recovery_causes, r.causes);
    EXPECT_EQ(g.incidents, r.incident ? std::vector<std::string>{r.incident} : std::vector<std::string>{});
    EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED) == 1, r.verification_left);
    EXPECT_EQ(health_dns_failure_deferred.load(), r.text == std::string("deferred (no connectivity)") ? 1 : 0);
    EXPECT_EQ(logged("automatic DNS recovery is disabled"), !r.recovery_on && r.dns_ok == 0);
    EXPECT_TRUE(logged("[health_monitor] Memory delta after DNS runtime probe: rss="));
  }
  runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false);
}

// A periodic run may restart sing-box three times for a Clash API that does
// not answer; the fourth failure gives up and says so once; a post-reload
// check or a run with another gate failing never counts.
TEST_F(HealthChecks, ClashApiRestartCounterGivesUpOnce) {
  write_config("config settings 'settings'\n\toption health_enabled '1'\n"
               "config engine 'engine'\n\toption clash_api_port '1'\n");
  struct row {
    const char *what;
    bool post_reload, recovery_allowed;
    const char *count_after, *text;
    int restart;
    std::vector<std::string> incidents;
  };
  const std::string opened = "runtime.clash_api sing-box 0 unavailable";
  const std::string exhausted = "runtime.clash_api sing-box 0 recovery_exhausted";
  const row rows[] = {
      {"first failure", false, true, "1", "fail (1/3)", 1, {opened}},
      {"another gate failing", false, false, "1", "fail (recovery deferred)", 0, {}},
      {"post-reload check", true, false, "1", "fail (post-reload validation)", 0, {}},
      {"second", false, true, "2", "fail (2/3)", 1, {}},
      {"third", false, true, "3", "fail (3/3)", 1, {}},
      {"fourth gives up", false, true, "4", "fail (gave up)", 0, {exhausted}},
      {"fifth stays given up", false, true, "4", "fail (gave up)", 0, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    g.incidents.clear();
    log_capture_clear();
    health_results res;
    health_results_init(&res);
    EXPECT_EQ(health_check_clash_api(&res, r.post_reload, r.recovery_allowed), 0);
    EXPECT_EQ(res.clash_ok, 0);
    EXPECT_EQ(res.clash_text, r.text);
    EXPECT_EQ(res.restart_singbox, r.restart);
    EXPECT_EQ(marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED), r.count_after);
    EXPECT_EQ(marker(RUNTIME_MARKER_CLASH_API_INCIDENT), "unavailable");
    EXPECT_EQ(g.incidents, r.incidents);
    EXPECT_TRUE(logged("[health_monitor] Memory delta after Clash API probe: rss="));
  }
  // Health switched off: the counter and the incident go without a report.
  write_config("config settings 'settings'\n\toption health_enabled '0'\n");
  g.incidents.clear();
  health_results res;
  EXPECT_EQ(health_check_clash_api(&res, false, true), 1);
  EXPECT_EQ(res.clash_text, "skipped");
  EXPECT_EQ(marker(RUNTIME_MARKER_CLASH_API_RECOVERY_FAILED), "<absent>");
  EXPECT_EQ(marker(RUNTIME_MARKER_CLASH_API_INCIDENT), "<absent>");
  EXPECT_TRUE(g.incidents.empty());
}

// `sing-box version` answered by a script: "ok" always, "fail" never, or
// "flaky" only from its second call on.
class DoubleCheck : public HealthChecks {
 protected:
  void SetUp() override {
    HealthChecks::SetUp();
    bin_ = tree_.root + "/bin";
    mkdir(bin_.c_str(), 0755);
    saved_path_ = getenv("PATH");
    setenv("PATH", (bin_ + ":" + saved_path_).c_str(), 1);
    write_config("config settings 'settings'\n\toption singbox_double_check '1'\n");
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    HealthChecks::TearDown();
  }
  void script(const std::string &behaviour) {
    const std::string calls = tree_.root + "/calls";
    unlink(calls.c_str());
    uci_temp_tree::write(bin_ + "/sing-box", "#!/bin/sh\necho x >> " + calls + "\nn=$(wc -l < " + calls +
                                                 ")\ncase " + behaviour +
                                                 " in fail) exit 1;; flaky) [ \"$n\" -ge 2 ] || exit 1;; esac\n"
                                                 "echo 'sing-box version 1.11.4'\n");
    chmod((bin_ + "/sing-box").c_str(), 0755);
  }
  std::string bin_, saved_path_;
};

TEST_F(DoubleCheck, RetriesOnceThenCountsRecoveryUpToARollback) {
  struct row {
    const char *what, *behaviour;
    bool post_reload;
    const char *before, *after;
    int result;
    std::vector<uint32_t> reloads, recoveries;
    std::vector<std::string> incidents;
    bool suspended;
  };
  const row rows[] = {
      {"answers", "ok", false, nullptr, "<absent>", 0, {}, {}, {}, false},
      {"answers again after failed checks", "ok", false, "2", "<absent>", 0, {}, {},
       {"runtime.engine sing-box 1 recovered"}, false},
      {"answers on the retry", "flaky", false, "1", "<absent>", 0, {}, {}, {"runtime.engine sing-box 1 recovered"},
       false},
      {"fails twice", "fail", false, nullptr, "1", -1, {}, {HEALTH_CAUSE_ENGINE_DOWN}, {}, false},
      {"fails twice after reload", "fail", true, "1", "1", -2, {}, {}, {}, false},
      {"fails a third time", "fail", false, "2", "3", -1, {HEALTH_RELOAD_ROLLBACK}, {},
       {"runtime.engine sing-box 0 recovery_exhausted"}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    runtime_state_clear_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED);
    runtime_state_clear_marker(RUNTIME_MARKER_HEALTH_SUSPENDED);
    runtime_state_clear_marker(RUNTIME_MARKER_HEALTH_ROLLBACK_DONE);
    if (r.before) runtime_state_set_marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED, r.before);
    script(r.behaviour);
    g = recorded{};
    EXPECT_EQ(health_singbox_double_check(r.post_reload), r.result);
    EXPECT_EQ(marker(RUNTIME_MARKER_SINGBOX_RECOVERY_FAILED), r.after);
    EXPECT_EQ(g.reloads, r.reloads);
    EXPECT_EQ(g.recoveries, r.recoveries);
    EXPECT_EQ(g.incidents, r.incidents);
    EXPECT_EQ(marker(RUNTIME_MARKER_HEALTH_SUSPENDED) != "<absent>", r.suspended);
  }
  EXPECT_TRUE(logged("sing-box version probe OK: 1.11.4"));
  EXPECT_TRUE(logged("sing-box double-check: retry ok, recovered without reload"));

  // Suspended health or the check switched off: nothing is probed.
  runtime_state_set_marker(RUNTIME_MARKER_HEALTH_SUSPENDED, "");
  script("fail");
  EXPECT_EQ(health_singbox_double_check(false), 0);
  write_config("config settings 'settings'\n");
  runtime_state_clear_marker(RUNTIME_MARKER_HEALTH_SUSPENDED);
  EXPECT_EQ(health_singbox_double_check(false), 0);
  EXPECT_FALSE(std::filesystem::exists(tree_.root + "/calls"));
}

// The post-reload probe against a local generate_204 server (the service
// API base points at it) or a closed port.
TEST_F(HealthChecks, PostReloadProbeKeepsTheRuntimeAndBlocksRebuilds) {
  http_test::peer server = http_test::start_http();
  ASSERT_TRUE(server.ok());
  const std::string up = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string down = "http://127.0.0.1:9";
  static std::string proxy;
  health_install_bootstrap_proxy([]() -> std::optional<std::string> {
    if (proxy.empty()) return std::nullopt;
    return proxy;
  });
  struct row {
    const char *what;
    bool direct_up;
    int pending;
    const char *mode, *proxy;
    int result;
    const char *text;
    std::vector<std::string> bootstrap;
    const char *line;
  };
  const row rows[] = {
      {"direct works, nothing pending", true, 0, "whitelist", "", 0, "skipped", {},
       "Post-reload generate_204 probe succeeded: "},
      {"direct fails, no bootstrap configured", false, 0, "", "", 0, "skipped", {},
       "Post-reload generate_204 probe failed; bootstrap is not configured, keeping current path after 2 attempt(s): "},
      {"via-section bootstrap configured but not running", false, 0, "via_section", "", 3, "fail (bootstrap required)",
       {"block: post-reload via-section bootstrap is required but unavailable"},
       "Post-reload bootstrap path is required but unavailable; keeping current runtime without recovery reload"},
      {"whitelist bootstrap unreachable too", false, 0, "whitelist", "http://127.0.0.1:9", 3,
       "fail (bootstrap unavailable)",
       {"failed: post-reload whitelist generate_204 probe", "block: post-reload whitelist bootstrap probe failed"},
       "Post-reload whitelist bootstrap probe failed; keeping current runtime and blocking rebuild retries"},
      {"direct works, pending bootstrap unreachable", true, 1, "whitelist", "http://127.0.0.1:9", 0, "skipped", {},
       "keeping the merged bootstrap runtime unconfirmed for a later lifecycle check"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string base = r.direct_up ? up : down;
    write_config("config settings 'settings'\n\toption health_generate204_timeout '1'\n\toption api_base '" + base +
                 "/api'\n\toption api_fallback_base '" + base + "/fallback'\n");
    g = recorded{};
    g.pending = r.pending;
    g.mode = r.mode;
    proxy = r.proxy;
    log_capture_clear();
    health_results res;
    health_results_init(&res);
    EXPECT_EQ(health_post_reload_probe(&res), r.result);
    EXPECT_EQ(res.internet_text, r.text);
    EXPECT_EQ(g.bootstrap, r.bootstrap);
    EXPECT_TRUE(logged(r.line));
    // A failed direct probe's details name the transfer result, the HTTP
    // code and the URL it tried.
    EXPECT_EQ(logged("(curl 7, http 0, url fallback api)"), !r.direct_up);
  }
}

// A probe URL's credentials and token never reach the log line.
TEST_F(HealthChecks, ProbeFailureLineRedactsTheUrl) {
  http_error_info_t error;
  error.set = true;
  error.curl_code = 28;
  error.http_code = 0;
  error.message = "Operation timed out";
  error.url = "https://user:hunter2@api.example/generate_204?token=t0ps3cret";
  health_log_probe_failure("Probe failed", 2, error, "ignored");
  EXPECT_TRUE(logged("Probe failed after 2 attempt(s): Operation timed out (curl 28, http 0, url "));
  EXPECT_FALSE(logged("hunter2"));
  EXPECT_FALSE(logged("t0ps3cret"));
  health_log_probe_failure("Probe failed", 1, http_error_info_t{}, "");
  EXPECT_TRUE(logged("Probe failed after 1 attempt(s): <unknown>"));
}

}  // namespace
