// The readiness gate's first question, whether the DNS server the engine will
// depend on answers, asked through the temporary probe engine over the
// server's own transport: real responders on loopback, the sing-box
// stand-in as the probe engine.
#include "apply/startup_readiness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "core/process_identity.h"
#include "core/singbox_binary.h"
#include "dns/dns_bootstrap_probe.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_client.h"
#include "dns/dns_probe_pool.h"
#include "http_test_env.h"

namespace {

constexpr const char *kProbeFailed =
    "Pre-flight DNS probe failed (startup check disabled) - arming protection only, no recovery cycle";

int udp_query(const char *host, int qtype, char *out, size_t size, void *user) {
  const auto *target = static_cast<const dns_listener_query *>(user);
  return dns_udp_query(host, target->server, target->port, qtype, out, size, 2000);
}

TEST(StartupReadiness, TheTargetIsAskedOverItsOwnTransportThroughTheProbeEngine) {
  std::string binary;
  if (!singbox_binary_path(binary)) GTEST_SKIP() << "no sing-box stand-in on PATH (run in the sandbox)";
  ASSERT_TRUE(http_test::isolate());
  // Each responder's answer is switched through its control file.
  const std::string control = http_test::temp_dir();
  const auto start = [&control](const char *transport) {
    return http_test::peer::start({"dnsx", "--transport", transport, "--control", control + "/" + transport,
                                   "--map", "probe-a.test=192.0.2.1"});
  };
  http_test::peer tcp = start("tcp"), udp = start("udp");
  ASSERT_TRUE(tcp.ok() && udp.ok());
  dns_catalog_root root;
  root.write_package("config settings 'settings'\n\toption disable_startup_check '1'\n"
                     "\toption health_dns_test_host 'probe-a.test'\n\toption timeout_dns_bootstrap_probe_start '5'\n");
  dns_probe_set_query_hook(udp_query);

  const std::string tcp_at = "127.0.0.1:" + std::to_string(tcp.port());
  const std::string udp_at = "127.0.0.1:" + std::to_string(udp.port());
  const struct {
    const char *dns_type;
    std::string dns_server;
    const char *bootstrap_type;
    std::string bootstrap_server;
    const char *responder;  // the responder at the target's address
    const char *mode;       // and its answer
    bool answers;
    bool reached;  // the responder sees the query
    const char *why;
  } rows[] = {
      {"tcp", tcp_at, "", "", "tcp", "none", true, true, "a plain main DNS over TCP is asked over TCP"},
      {"udp", udp_at, "", "", "udp", "none", true, true, "a plain main DNS over UDP"},
      {"udp", udp_at, "", "", "udp", "refused", false, true, "REFUSED is no answer"},
      {"tcp", tcp_at, "", "", "tcp", "servfail", false, true, "SERVFAIL is no answer"},
      {"dot", "dns.example.test", "udp", udp_at, "udp", "none", true, true, "an encrypted main DNS: its bootstrap"},
      {"dot", "dns.example.test", "tcp", udp_at, "udp", "none", false, false, "a bootstrap over the wrong transport"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.why);
    log_capture_clear();
    config_record config;
    config.dns.dns_type = r.dns_type;
    config.dns.dns_server = r.dns_server;
    if (*r.bootstrap_type) {
      config.dns.bootstrap_dns_type = r.bootstrap_type;
      config.dns.bootstrap_dns_server = r.bootstrap_server;
    }
    const http_test::peer &asked = std::string(r.responder) == "tcp" ? tcp : udp;
    const std::string mode = std::string(R"({"fail":")") + r.mode + "\"}";
    ASSERT_EQ(file_write_atomic((control + "/" + r.responder).c_str(), mode, 0644), 0);
    helper_plan plan;
    bool post_validation = true;
    const int before = asked.count("name", "probe-a.test");
    EXPECT_EQ(config_startup_readiness_gate(&config, &plan, &post_validation), 0);
    EXPECT_EQ(logged(kProbeFailed), !r.answers);
    EXPECT_FALSE(post_validation);
    EXPECT_EQ(asked.count("name", "probe-a.test") > before, r.reached);
    // The probe engine is gone with its directory.
    std::vector<pid_t> left;
    ASSERT_EQ(process_find_pids("sing-box", "run", DNS_BOOTSTRAP_PROBE_DIR, &left), 0);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(std::filesystem::exists(root.path("tmp/kestrelix/dns-bootstrap-probe")));
  }
  dns_probe_set_query_hook(nullptr);
}

// The DNS gates defer the start-up, the DNS chain only once bootstrap DNS
// was worth probing; a missing HTTP transport alone goes on degraded.
TEST(StartupReadiness, OnlyTheDnsGatesDeferTheStartUp) {
  const struct {
    startup_connectivity seen;
    startup_verdict verdict;
  } rows[] = {
      {{.dns_effective = true, .direct = true}, startup_verdict::ready},
      {{.dns_effective = true, .bootstrap_verified = true}, startup_verdict::ready},
      {{.dns_effective = true}, startup_verdict::ready_without_transport},
      {{.dns_effective = true, .dns_chain_failed = true, .direct = true}, startup_verdict::defer_dns_chain},
      {{.dns_effective = true, .dns_chain_failed = true}, startup_verdict::defer_dns_chain},
      {{.dns_chain_failed = true, .direct = true}, startup_verdict::defer_bootstrap_dns},
      {{}, startup_verdict::defer_bootstrap_dns},
  };
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(config_startup_readiness_verdict(rows[i].seen), rows[i].verdict) << "row " << i;
}

}  // namespace
