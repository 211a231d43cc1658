// The dns-main recovery cycle against real responders on the live engine's
// probe listeners: the owner's original on 127.0.0.47, the bootstrap on
// 127.0.0.43 and the candidates on 127.0.0.48 (11000 + position).
#include "dns/dns_main_cycle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/json_helpers.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_candidates.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_client.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_runtime_record.h"
#include "dns/engine_dns_backup.h"
#include "http_test_env.h"
#include "json_test_util.h"

namespace {

int quick_udp_query(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  return dns_udp_query(host, target->server, target->port, qtype, out, size, 500);
}

http_test::peer responder(const char *bind, int port, const char *fail, int latency_ms = 0) {
  return http_test::peer::start({"dnsx", "--transport", "udp", "--bind", bind, "--port", std::to_string(port),
                                 "--fail", fail, "--latency-ms", std::to_string(latency_ms), "--map",
                                 "probe-a.test=192.0.2.1"});
}

std::string engine(const char *option) {
  kx_uci_free_context();
  std::string value;
  kx_uci_get("kestrelix", "engine", option, value);
  return value;
}

std::string stored(const char *key, const char *member) {
  std::optional<std::string> text = runtime_state_get_dns_recovery_json(key);
  if (!text) return "";
  json_ptr doc = parse(text->c_str());
  json_object *value = json_member(doc.get(), member);
  return value ? json_object_get_string(value) : "";
}

class DnsMainCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network namespace";
    root_.emplace();
    root_->write_package(
        "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '127.0.0.9'\n"
        "config settings 'settings'\n\toption health_dns_test_host 'probe-a.test'\n"
        "\toption dns_recovery_main_candidates_enabled '1'\n"
        "\tlist dns_recovery_main_dot_servers 'a-silent.test'\n"
        "\tlist dns_recovery_main_dot_servers 'b-late.test'\n"
        "\tlist dns_recovery_main_dot_servers 'c-good.test'\n");
    std::filesystem::create_directories(root_->path("tmp/kestrelix/sing-box.d"));
    dns_probe_set_query_hook(quick_udp_query);
    dns_recovery_cache_applied_runtime(nullptr);
  }
  void TearDown() override {
    dns_probe_set_query_hook(nullptr);
    dns_recovery_cache_applied_runtime(nullptr);
  }
  // The engine restarted with the main DNS given.
  void engine_runs(const char *type, const char *server) {
    root_->write("tmp/kestrelix/sing-box.d/10-dns.json",
                 std::string(R"({"dns":{"servers":[{"tag":"dns-main","type":")") + type + R"(","server":")" + server +
                     R"("},{"tag":"bootstrap-dns","type":"udp","server":"77.88.8.8"}]}})");
    ASSERT_EQ(dns_recovery_record_applied_runtime(), 1);
  }
  std::optional<dns_catalog_root> root_;
};

TEST_F(DnsMainCycle, StepsThroughCandidatesToExhaustionAndReopens) {
  http_test::peer original = responder("127.0.0.47", 53, "servfail");
  http_test::peer bootstrap = responder("127.0.0.43", 53, "none");
  http_test::peer silent = responder("127.0.0.48", 11000, "silent");
  http_test::peer late = responder("127.0.0.48", 11001, "none", 2000);
  http_test::peer good = responder("127.0.0.48", 11002, "none");
  ASSERT_TRUE(original.ok() && bootstrap.ok() && silent.ok() && late.ok() && good.ok());
  engine_runs("udp", "127.0.0.9");

  // dns-main fails: the original is rechecked, then the candidates in order.
  EXPECT_EQ(dns_recovery_main_on_result(false), 1);
  EXPECT_TRUE(logged("dns-main recovery probe rejected a-silent.test (type=dot)"));
  EXPECT_TRUE(logged("dns-main recovery probe rejected b-late.test (type=dot)"));
  EXPECT_TRUE(logged("dns-main recovery: selected c-good.test (type=dot); reload required"));
  EXPECT_EQ(engine("dns_type"), "dot");
  EXPECT_EQ(engine("dns_server"), "c-good.test");
  EXPECT_EQ(stored("main_cycle", "phase"), "pending_apply");
  EXPECT_EQ(stored("engine_backup", "dns_server"), "127.0.0.9");
  EXPECT_EQ(stored("engine_backup", "dns_type"), "udp");
  EXPECT_EQ(bootstrap.count("name", "probe-a.test"), 1);  // checked once for all encrypted candidates

  // The engine runs it: acknowledged on recording.
  engine_runs("tls", "c-good.test");
  EXPECT_EQ(stored("main_cycle", "phase"), "testing");
  // It fails too: nothing left, so the original comes back.
  EXPECT_EQ(dns_recovery_main_on_result(false), 1);
  EXPECT_TRUE(logged("dns-main recovery: compatible profiles exhausted; restored original server 127.0.0.9"));
  EXPECT_EQ(engine("dns_type"), "udp");
  EXPECT_EQ(engine("dns_server"), "127.0.0.9");
  EXPECT_EQ(stored("main_cycle", "phase"), "pending_restore");

  // A result before the engine runs the original credits nothing.
  EXPECT_EQ(dns_recovery_main_on_result(true), 1);
  engine_runs("udp", "127.0.0.9");
  EXPECT_EQ(stored("main_cycle", "phase"), "restoring");
  EXPECT_EQ(dns_recovery_main_apply_outcome(dns_recovery_main_on_result(false)), 3);
  EXPECT_TRUE(logged("dns-main recovery exhausted; original server 127.0.0.9 also failed validation"));
  EXPECT_EQ(stored("main_cycle", "phase"), "exhausted");
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING), 1);
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_RECOVERY_FAILED), 1);

  // The background retry reopens the cycle for the configured pair.
  EXPECT_EQ(dns_recovery_main_retry_due(), 1);
  dns_main_cycle cycle;
  ASSERT_EQ(dns_recovery_cycle_load(&cycle), 1);
  ASSERT_EQ(dns_recovery_cycle_reopen(&cycle, "udp", "127.0.0.9"), 1);
  log_capture_clear();
  EXPECT_EQ(dns_recovery_main_apply_outcome(dns_recovery_main_advance(&cycle, true, "udp", "127.0.0.9")), 1);
  EXPECT_TRUE(logged("dns-main recovery: selected c-good.test (type=dot); reload required"));
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING), 0);
  EXPECT_EQ(stored("engine_backup", "dns_server"), "127.0.0.9");  // the first backup stays

  // Healthy with the candidate running: the cycle ends, the backup stays for
  // the one who decides the recovery succeeded.
  engine_runs("tls", "c-good.test");
  EXPECT_EQ(dns_recovery_main_on_result(true), 0);
  EXPECT_TRUE(logged("dns-main recovery succeeded with c-good.test (type=dot)"));
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("main_cycle"));
  EXPECT_EQ(stored("candidate_scan", "main").empty(), false);
}

TEST_F(DnsMainCycle, OriginalAnsweringAgainEndsTheCycle) {
  http_test::peer original = responder("127.0.0.47", 53, "none");
  ASSERT_TRUE(original.ok());
  dns_main_cycle cycle;
  EXPECT_EQ(dns_recovery_main_apply_outcome(dns_recovery_main_advance(&cycle, false, "udp", "127.0.0.9")), 2);
  EXPECT_TRUE(logged("dns-main recovery: original profile recovered during isolated recheck"));
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("main_cycle"));
  EXPECT_EQ(engine("dns_type"), "udp");
}

TEST_F(DnsMainCycle, EncryptedCandidatesWaitForTheBootstrap) {
  http_test::peer original = responder("127.0.0.47", 53, "servfail");
  http_test::peer bootstrap = responder("127.0.0.43", 53, "servfail");
  http_test::peer good = responder("127.0.0.48", 11002, "none");
  ASSERT_TRUE(original.ok() && bootstrap.ok() && good.ok());
  dns_main_cycle cycle;
  EXPECT_EQ(dns_recovery_main_apply_outcome(dns_recovery_main_advance(&cycle, false, "udp", "127.0.0.9")), 3);
  EXPECT_TRUE(logged("dns-main recovery deferred until bootstrap DNS becomes available"));
  EXPECT_EQ(stored("main_cycle", "phase"), "exhausted");
  EXPECT_EQ(cycle.tried.size(), 1u);  // the original only
  EXPECT_EQ(good.count("name", "probe-a.test"), 0);
}

TEST_F(DnsMainCycle, StoredStateIsReadOrDiscarded) {
  struct row {
    const char *text;
    int loaded;
    const char *phase;
  } rows[] = {
      {R"({"original_server":"","dns_type":"udp","expected_server":"1.1.1.1","next_index":2,"phase":"testing"})", 1,
       "pending_apply"},
      {R"({"original_server":"","dns_type":"udp","expected_server":"1.1.1.1","next_index":2,"schema":1,)"
       R"("phase":"exhausted"})",
       1, "exhausted"},
      {R"({"original_server":"","dns_type":"udp","expected_server":"1.1.1.1","next_index":0,"schema":3,)"
       R"("phase":"restoring","tried":["udp|1.1.1.1|53|",7]})",
       1, "restoring"},
      {R"({"original_server":"","dns_type":"udp","expected_server":"1.1.1.1","next_index":-1,"schema":3,)"
       R"("phase":"testing"})",
       0, ""},
      {R"({"original_server":"","dns_type":"","expected_server":"1.1.1.1","next_index":0,"schema":3,)"
       R"("phase":"testing"})",
       0, ""},
      {R"({"original_server":"","dns_type":"udp","expected_server":"1.1.1.1","next_index":0,"schema":3,)"
       R"("phase":"waiting"})",
       0, ""},
  };
  for (const row &r : rows) {
    ASSERT_EQ(runtime_state_set_dns_recovery_json("main_cycle", r.text), 0);
    ASSERT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING, true), 0);
    log_capture_clear();
    dns_main_cycle cycle;
    EXPECT_EQ(dns_recovery_cycle_load(&cycle), r.loaded) << r.text;
    if (r.loaded) {
      EXPECT_STREQ(dns_main_cycle_phase(cycle), r.phase) << r.text;
      EXPECT_EQ(cycle.original_type, "udp") << r.text;
    } else {
      EXPECT_TRUE(logged("Discarded incomplete dns-main recovery state")) << r.text;
      EXPECT_FALSE(runtime_state_get_dns_recovery_json("main_cycle")) << r.text;
      EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_MAIN_RETRY_PENDING), 0) << r.text;
    }
  }
  dns_main_cycle full;
  full.dns_type = "udp";
  for (int i = 0; i < 161; ++i) ASSERT_EQ(dns_recovery_cycle_add_tried(&full, "udp", ("10.0.0." + std::to_string(i % 250) + ":" + std::to_string(1000 + i)).c_str()), 1);
  EXPECT_EQ(dns_recovery_cycle_add_tried(&full, "udp", "10.9.9.9"), 0);
}

TEST_F(DnsMainCycle, HealthyResultNeedsTheConfirmedRuntime) {
  dns_runtime_probe_result result;
  result.levels = DNS_PROBE_LEVEL_MAIN;
  EXPECT_EQ(dns_recovery_attribute_health_result(&result), 0);
  EXPECT_TRUE(logged("dns-main health result belongs to an unconfirmed sing-box DNS config; reload remains required"));
  engine_runs("udp", "127.0.0.9");
  EXPECT_EQ(dns_recovery_attribute_health_result(&result), 1);
  result.interrupted = true;
  EXPECT_EQ(dns_recovery_attribute_health_result(&result), 1);
}

// The self-test switches keep a selection inside the process on a router
// whose listeners all answer: no listener is asked, the owner's candidate
// lists give way to the built-in servers, the stored cycle, the scan record
// and UCI stay as they are, and a persisting step refuses. Once reset, the
// selection asks the listeners again.
TEST_F(DnsMainCycle, SelfTestSwitchesKeepTheSelectionInTheProcess) {
  std::vector<http_test::peer> listeners;
  listeners.push_back(responder("127.0.0.47", 53, "none"));
  listeners.push_back(responder("127.0.0.43", 53, "none"));
  for (int port = 11000; port < 11003; ++port) listeners.push_back(responder("127.0.0.48", port, "none"));
  for (const http_test::peer &p : listeners) ASSERT_TRUE(p.ok());
  ASSERT_EQ(
      runtime_state_set_dns_recovery_json(
          "main_cycle", R"({"original_server":"127.0.0.9","original_type":"udp","dns_type":"udp",)"
                        R"("expected_server":"127.0.0.9","next_index":0,"schema":3,"phase":"exhausted","tried":[]})"),
      0);
  const std::optional<std::string> stored_cycle = runtime_state_get_dns_recovery_json("main_cycle");

  dns_main_selection_selftest switches;
  switches.reject_countdown = 1;
  dns_recovery_main_selftest_set(switches);
  dns_main_cycle cycle;
  int reason = 0;
  EXPECT_EQ(dns_recovery_main_select_candidate(&cycle, false, "udp", "127.0.0.9", &reason), 1);
  EXPECT_EQ(reason, DNS_MAIN_REASON_CANDIDATE);
  EXPECT_EQ(cycle.dns_type, "udp");
  EXPECT_EQ(cycle.expected_server, dns_builtin_server_at("udp", 1));  // the first one rejected
  dns_main_cycle advanced;
  EXPECT_EQ(dns_recovery_main_advance(&advanced, false, "udp", "127.0.0.9"), -1);
  EXPECT_EQ(dns_recovery_cycle_save(cycle), 0);
  dns_recovery_main_selftest_reset();

  for (const http_test::peer &p : listeners) EXPECT_EQ(p.count("name", "probe-a.test"), 0);
  EXPECT_EQ(runtime_state_get_dns_recovery_json("main_cycle"), stored_cycle);
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("candidate_scan"));
  EXPECT_EQ(engine("dns_type"), "udp");
  EXPECT_EQ(engine("dns_server"), "127.0.0.9");
  EXPECT_EQ(stored("engine_backup", "dns_server"), "");

  dns_main_cycle live;
  EXPECT_EQ(dns_recovery_main_select_candidate(&live, false, "udp", "127.0.0.9", &reason), 3);
  EXPECT_GE(listeners[0].count("name", "probe-a.test"), 1);
}

}  // namespace

// Candidates probed a few at a time, alongside the recheck of the original,
// still give the choice of a walk that probes them one after another: the
// original when it answers, else the first candidate in order that answers,
// however much faster a lower-ranked one answers.
struct candidate_row {
  const char *name;
  const char *fail[3];
  int latency_ms[3];
  const char *original = "servfail";
  int original_latency_ms = 0;
};

// Static rather than in the anonymous namespace: gtest finds it by argument-dependent lookup.
static void PrintTo(const candidate_row &row, std::ostream *os) { *os << row.name; }

class DnsMainCycleChoice : public DnsMainCycle, public ::testing::WithParamInterface<candidate_row> {};

TEST_P(DnsMainCycleChoice, FirstAnsweringInOrderWins) {
  const candidate_row &row = GetParam();
  static const char *const kNames[] = {"a-silent.test", "b-late.test", "c-good.test"};
  http_test::peer original = responder("127.0.0.47", 53, row.original, row.original_latency_ms);
  http_test::peer bootstrap = responder("127.0.0.43", 53, "none");
  ASSERT_TRUE(original.ok() && bootstrap.ok());
  std::vector<http_test::peer> candidates;
  for (int i = 0; i < 3; ++i) {
    candidates.push_back(responder("127.0.0.48", 11000 + i, row.fail[i], row.latency_ms[i]));
    ASSERT_TRUE(candidates.back().ok());
  }
  const bool original_answers = std::string(row.original) == "none";
  const char *sequential = nullptr;
  for (int i = 0; i < 3 && !sequential && !original_answers; ++i)
    if (std::string(row.fail[i]) == "none") sequential = kNames[i];

  dns_main_cycle cycle;
  dns_recovery_main_apply_outcome(dns_recovery_main_advance(&cycle, false, "udp", "127.0.0.9"));
  EXPECT_EQ(logged("dns-main recovery: original profile recovered during isolated recheck"), original_answers);
  for (const char *name : kNames) {
    const bool chosen = sequential && std::string(name) == sequential;
    EXPECT_EQ(logged(std::string("dns-main recovery: selected ") + name + " (type=dot)"), chosen) << name;
  }
  // Every candidate ranked above the choice was given up on, in order.
  for (int i = 0; i < 3 && kNames[i] != sequential && !original_answers; ++i)
    EXPECT_TRUE(logged(std::string("dns-main recovery probe rejected ") + kNames[i])) << kNames[i];
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DnsMainCycleChoice,
    ::testing::Values(candidate_row{"refused_refused_good", {"refused", "refused", "none"}, {0, 0, 0}},
                      candidate_row{"slow_first_beats_fast_later", {"none", "none", "none"}, {300, 0, 0}},
                      candidate_row{"silent_then_slow_good", {"silent", "none", "none"}, {0, 200, 0}},
                      candidate_row{"refused_silent_good", {"refused", "silent", "none"}, {0, 0, 0}},
                      candidate_row{"none_answers", {"refused", "servfail", "silent"}, {0, 0, 0}},
                      candidate_row{"slow_original_beats_fast_candidates", {"none", "none", "none"}, {0, 0, 0}, "none", 300},
                      candidate_row{"slow_refusing_original_then_good", {"refused", "none", "none"}, {0, 0, 0}, "refused", 300}),
    [](const ::testing::TestParamInfo<candidate_row> &info) { return std::string(info.param.name); });
