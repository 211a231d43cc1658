// Bootstrap DNS recovery through the live engine's probe listeners: the
// running bootstrap on 127.0.0.43, the configured one on 127.0.0.46 and the
// candidates on 127.0.0.49 (11200 + position), served by real responders.
#include "dns/dns_bootstrap_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/dns_servers.h"
#include "core/json_helpers.h"
#include "core/singbox_binary.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "dns/dns_applied_runtime.h"
#include "dns/dns_bootstrap_retry.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_client.h"
#include "dns/dns_probe_pool.h"
#include "dns/dns_recovery_hooks.h"
#include "dns/dns_runtime_record.h"
#include "http_test_env.h"
#include "json_test_util.h"

namespace {

int quick_udp_query(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  return dns_udp_query(host, target->server, target->port, qtype, out, size, 500);
}

// Through a freshly started probe engine and a TCP upstream: more slack.
int patient_udp_query(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  return dns_udp_query(host, target->server, target->port, qtype, out, size, 2000);
}

class BootstrapRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!http_test::isolate()) GTEST_SKIP() << "needs the sandbox's network namespace";
    root_.emplace();
    write_settings("permanent");
    std::filesystem::create_directories(root_->path("tmp/kestrelix/sing-box.d"));
    root_->write("tmp/kestrelix/sing-box.d/10-dns.json",
                 R"({"dns":{"servers":[{"tag":"dns-main","type":"https","server":"dns.test"},)"
                 R"({"tag":"bootstrap-dns","type":"udp","server":"127.0.0.77"}]}})");
    ASSERT_EQ(dns_recovery_record_applied_runtime(), 1);
    dns_probe_set_query_hook(quick_udp_query);
    dns_recovery_hooks hooks;
    hooks.engine_running = [] { return 1; };
    dns_recovery_install_hooks(hooks);
  }
  void TearDown() override {
    dns_recovery_install_hooks({});
    dns_probe_set_query_hook(nullptr);
    dns_recovery_cache_applied_runtime(nullptr);
  }
  void write_settings(const char *mode) {
    root_->write_package(std::string("config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'dns.test'\n"
                                     "\toption bootstrap_dns_type 'udp'\n\toption bootstrap_dns_server '127.0.0.77'\n"
                                     "config settings 'settings'\n\toption health_dns_test_host 'probe-a.test'\n"
                                     "\toption dns_recovery_mode '") +
                         mode +
                         "'\n\toption dns_recovery_bootstrap_candidates_enabled '1'\n"
                         "\tlist dns_recovery_bootstrap_udp_servers '10.0.0.1'\n"
                         "\tlist dns_recovery_bootstrap_udp_servers '10.0.0.2'\n");
  }
  // The probe port of a bootstrap candidate.
  int port_of(const char *type, const char *server) {
    std::vector<dns_candidate> candidates(DNS_BOOTSTRAP_CANDIDATE_MAX);
    candidates.resize(dns_recovery_bootstrap_candidates(candidates.data()));
    int pos = dns_candidates_find(candidates.data(), candidates.size(), type, server);
    return pos < 0 ? -1 : static_cast<int>(candidates[static_cast<size_t>(pos)].probe_port);
  }
  std::string engine(const char *option) {
    kx_uci_free_context();
    std::string value;
    kx_uci_get("kestrelix", "engine", option, value);
    return value;
  }
  std::optional<dns_catalog_root> root_;
};

TEST_F(BootstrapRecovery, SilentBootstrapIsReplacedByAWorkingCandidate) {
  const int port = port_of("udp", "10.0.0.2");
  ASSERT_GT(port, 0);
  http_test::peer good = http_test::peer::start({"dnsx", "--transport", "udp", "--bind", "127.0.0.49", "--port",
                                                 std::to_string(port), "--map", "probe-a.test=192.0.2.1"});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(dns_recovery_check_servers(0), 1);
  EXPECT_TRUE(logged("Bootstrap DNS udp/127.0.0.77 is down, replacing with udp/10.0.0.2"));
  EXPECT_TRUE(logged("DNS servers updated in UCI, reload needed"));
  EXPECT_EQ(engine("bootstrap_dns_server"), "10.0.0.2");
  json_ptr backup = parse(runtime_state_get_dns_recovery_json("engine_backup").value_or("{}").c_str());
  EXPECT_STREQ(json_get_string(backup.get(), "bootstrap_dns_server"), "127.0.0.77");
  json_ptr last = parse(runtime_state_get_dns_recovery_json("last_good_bootstrap").value_or("{}").c_str());
  EXPECT_STREQ(json_get_string(last.get(), "server"), "10.0.0.2");
}

TEST_F(BootstrapRecovery, TemporaryModeKeepsUciAndRecordsTheFallback) {
  write_settings("temporary");
  const std::string before = slurp(root_->path("etc/config/kestrelix"));
  const int port = port_of("udp", "10.0.0.2");
  http_test::peer good = http_test::peer::start({"dnsx", "--transport", "udp", "--bind", "127.0.0.49", "--port",
                                                 std::to_string(port), "--map", "probe-a.test=192.0.2.1"});
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(dns_recovery_check_servers(0), 1);
  EXPECT_TRUE(logged("Temporary bootstrap DNS runtime override selected, reload needed"));
  EXPECT_EQ(slurp(root_->path("etc/config/kestrelix")), before);
  dns_bootstrap_return_t record;
  ASSERT_EQ(runtime_state_get_bootstrap_return(&record), 1);
  EXPECT_EQ(record.original_server, "127.0.0.77");
  EXPECT_EQ(record.active_server, "10.0.0.2");
  EXPECT_EQ(record.phase, "fallback_active");
  char server[128];
  bool active = false;
  ASSERT_TRUE(dns_effective_bootstrap_server(server, sizeof server, &active));
  EXPECT_STREQ(server, "10.0.0.2");
  EXPECT_TRUE(active);
}

TEST_F(BootstrapRecovery, NothingAnswersSoTheRetryIsScheduledOnce) {
  EXPECT_EQ(dns_recovery_check_servers(0), 0);
  EXPECT_TRUE(logged("Bootstrap DNS 127.0.0.77 is down, no working fallback found"));
  EXPECT_EQ(engine("bootstrap_dns_server"), "127.0.0.77");
  dns_recovery_bootstrap_retry_schedule();
  dns_recovery_bootstrap_retry_schedule();
  EXPECT_EQ(logged_count("Bootstrap DNS recovery stopped after exhausting candidates; background retry scheduled"), 1);
  uint32_t fingerprint = 0;
  EXPECT_EQ(runtime_state_get_bootstrap_retry(&fingerprint), 1);
  EXPECT_EQ(fingerprint, dns_bootstrap_retry_fingerprint());
  json_ptr status = parse(runtime_state_get_dns_recovery_json("status").value_or("{}").c_str());
  json_object *pending = json_member(status.get(), "bootstrap_retry_pending");
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(json_object_get_boolean(pending));
  EXPECT_EQ(dns_recovery_bootstrap_retry_valid(), 1);
  // Another mode is another situation: the suppression ends.
  write_settings("temporary");
  EXPECT_EQ(dns_recovery_bootstrap_retry_valid(), 0);
  EXPECT_TRUE(logged("Bootstrap DNS recovery retry state no longer matches current settings; retry suppression cleared"));
  EXPECT_EQ(runtime_state_get_bootstrap_retry(&fingerprint), 0);
}

// The cold start-up check of a plain main DNS that answers only over the
// other plain transport: the probe engine finds it there, and the working
// pair is written for the first apply.
TEST_F(BootstrapRecovery, ColdCheckPicksTheOtherPlainTransport) {
  std::string binary;
  if (!singbox_binary_path(binary)) GTEST_SKIP() << "no sing-box stand-in on PATH (run in the sandbox)";
  http_test::peer tcp_only =
      http_test::peer::start({"dnsx", "--transport", "tcp", "--map", "probe-a.test=192.0.2.1"});
  ASSERT_TRUE(tcp_only.ok());
  dns_probe_set_query_hook(patient_udp_query);
  const std::string server = "127.0.0.1:" + std::to_string(tcp_only.port());
  root_->write_package("config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '" + server +
                       "'\n"
                       "config settings 'settings'\n\toption health_dns_test_host 'probe-a.test'\n"
                       "\toption timeout_dns_bootstrap_probe_start '5'\n");

  EXPECT_EQ(dns_recovery_check_servers(1), 1);
  EXPECT_TRUE(logged("Cold-start main DNS selected tcp/" + server + "; persisting the working pair to UCI"));
  EXPECT_TRUE(logged("DNS servers updated in UCI, reload needed"));
  EXPECT_EQ(engine("dns_type"), "tcp");
  EXPECT_EQ(engine("dns_server"), server);
  EXPECT_GE(tcp_only.count("name", "probe-a.test"), 1);
  json_ptr scan = parse(runtime_state_get_dns_recovery_json("candidate_scan").value_or("{}").c_str());
  json_object *main = json_member(scan.get(), "main");
  EXPECT_STREQ(json_get_string(main, "result"), "selected");
  EXPECT_STREQ(json_get_string(main, "type"), "tcp");

  // The next cold check finds the written pair working and changes nothing.
  log_capture_clear();
  const std::string written = slurp(root_->path("etc/config/kestrelix"));
  EXPECT_EQ(dns_recovery_check_servers(1), 2);
  EXPECT_EQ(slurp(root_->path("etc/config/kestrelix")), written);
  // No probe engine or its directory is left behind.
  for (const auto &entry : std::filesystem::directory_iterator(root_->path("tmp/kestrelix")))
    EXPECT_EQ(entry.path().filename().string().find("probe"), std::string::npos) << entry.path();
}

TEST_F(BootstrapRecovery, HealthyBootstrapChangesNothing) {
  http_test::peer running = http_test::peer::start(
      {"dnsx", "--transport", "udp", "--bind", "127.0.0.43", "--port", "53", "--map", "probe-a.test=192.0.2.1"});
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(dns_recovery_check_servers(0), 0);
  EXPECT_EQ(engine("bootstrap_dns_server"), "127.0.0.77");
  EXPECT_FALSE(runtime_state_get_dns_recovery_json("engine_backup"));
}

}  // namespace
