// The DNS benchmark job end to end: catalogs naming .test resolvers served by
// local DoT/DoH responders with latencies and failure modes, the bootstrap
// resolver a local UDP responder, the temporary engine the sing-box stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "core/process_identity.h"
#include "core/singbox_binary.h"
#include "dns/dns_benchmark.h"
#include "dns/dns_catalog_fixture.h"
#include "dns/dns_temp_singbox.h"
#include "http_test_env.h"

namespace {

const std::vector<std::string> k_names = {"fast.test", "slow.test", "silent.test"};

http_test::peer responder(const std::string &transport, int latency_ms, const char *fail,
                          const http_test::test_pki &pki) {
  std::vector<std::string> args = {"dnsx", "--transport", transport, "--latency-ms", std::to_string(latency_ms),
                                   "--fail", fail};
  if (transport == "dot" || transport == "doh") {
    args.insert(args.end(), {"--cert", pki.server_cert, "--key", pki.server_key});
  }
  for (const char *host : {"a.test", "b.test", "c.test"}) args.insert(args.end(), {"--map", std::string(host) + "=203.0.113.1"});
  for (const std::string &name : k_names) args.insert(args.end(), {"--map", name + "=127.0.0.1"});
  return http_test::peer::start(args);
}

std::string endpoint(const char *value, const char *type, int port) {
  std::string ep = std::string(R"j({"host":")j") + value + R"j(","port":)j" + std::to_string(port);
  if (std::string(type) == "doh") ep += R"j(,"path":"/dns-query")j";
  return std::string(R"j({"value":")j") + value + R"j(","label":")j" + value + R"j(","protocols":[")j" + type +
         R"j("],"endpoints":{")j" + type + R"j(":)j" + ep + "}}}";
}

class DnsBenchmarkRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string binary;
    if (!singbox_binary_path(binary)) GTEST_SKIP() << "no sing-box stand-in on PATH (run in the sandbox)";
    ASSERT_TRUE(http_test::isolate());
    pki_ = http_test::make_pki_and_trust(k_names);
    ASSERT_TRUE(pki_.ok);
    root_.emplace();
    bootstrap_ = responder("udp", 0, "none", pki_);
    fast_ = responder("dot", 20, "none", pki_);
    slow_ = responder("doh", 150, "none", pki_);
    silent_ = responder("dot", 0, "silent", pki_);
    ASSERT_TRUE(bootstrap_.ok() && fast_.ok() && slow_.ok() && silent_.ok());
    root_->write("etc/kestrelix/dns-main.json",
                 R"j({"version":1,"servers":[)j" + endpoint("fast.test", "dot", fast_.port()) + "," +
                     endpoint("slow.test", "doh", slow_.port()) + "," + endpoint("silent.test", "dot", silent_.port()) +
                     R"j(],"recovery":{"dot":["silent.test","fast.test"],"doh":["slow.test"]}})j");
    root_->write("etc/kestrelix/dns-bootstrap.json",
                 R"j({"version":1,"servers":[{"value":"127.0.0.1","label":"Local","protocols":["udp"]}],"recovery":{}})j");
    set_bootstrap(bootstrap_.port());
  }
  void set_bootstrap(int port) {
    root_->write_package("config settings 'settings'\n\toption health_dns_test_host 'a.test b.test c.test'\n"
                         "\toption timeout_dns_bootstrap_probe_start '5'\n"
                         "config engine 'engine'\n\toption bootstrap_dns_type 'udp'\n"
                         "\toption bootstrap_dns_server '127.0.0.1:" + std::to_string(port) + "'\n");
  }
  void expect_no_engine_left() {
    const std::string dir = root_->path("tmp/kestrelix/dns-benchmark");
    std::vector<pid_t> left;
    ASSERT_EQ(process_find_pids("sing-box", "run", dir.c_str(), &left), 0);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(std::filesystem::exists(dir));
  }

  http_test::test_pki pki_;
  std::optional<dns_catalog_root> root_;
  http_test::peer bootstrap_, fast_, slow_, silent_;
  std::atomic<bool> cancel_{false}, shutting_down_{false};
  std::atomic<uint64_t> completed_{0}, total_{0};
  std::atomic<pid_t> pid_{-1};
  dns_benchmark_progress progress_{&cancel_, &completed_, &total_, &pid_, &shutting_down_};
};

}  // namespace

TEST_F(DnsBenchmarkRun, RanksByLatencyAndNeverRecommendsASilentServer) {
  dns_benchmark_report report;
  dns_benchmark_error error;
  ASSERT_EQ(dns_benchmark_run(&progress_, &report, &error), 0) << error.code << ": " << error.message;
  ASSERT_EQ(report.main_results.size(), 3u);
  EXPECT_EQ(report.main_results[0].server, "fast.test");
  EXPECT_EQ(report.main_results[1].server, "slow.test");
  EXPECT_EQ(report.main_results[2].server, "silent.test");
  EXPECT_EQ(report.main_results[0].successful_requests, 3u);
  EXPECT_EQ(report.main_results[2].successful_requests, 0u);
  EXPECT_FALSE(report.main_results[2].average_latency_ms);
  ASSERT_TRUE(report.recommended_main);
  EXPECT_EQ(report.recommended_main->type, "dot");
  EXPECT_EQ(report.recommended_main->server, "fast.test");
  EXPECT_FALSE(report.recommended_bootstrap);
  EXPECT_EQ(completed_.load(), 3u);
  EXPECT_EQ(total_.load(), 3u);
  EXPECT_EQ(pid_.load(), -1);
  EXPECT_FALSE(report.report_id.empty());
  expect_no_engine_left();
}

TEST_F(DnsBenchmarkRun, ASilentBootstrapStopsTheRunAndPairsAreChecked) {
  http_test::peer mute = responder("udp", 0, "silent", pki_);
  ASSERT_TRUE(mute.ok());
  set_bootstrap(mute.port());
  dns_benchmark_report report;
  dns_benchmark_error error;
  EXPECT_EQ(dns_benchmark_run(&progress_, &report, &error), -1);
  EXPECT_EQ(error.code, "bootstrap_unavailable");
  expect_no_engine_left();

  set_bootstrap(bootstrap_.port());
  dns_benchmark_pair_result pair;
  const std::string bootstrap_server = "127.0.0.1:" + std::to_string(bootstrap_.port());
  ASSERT_EQ(dns_benchmark_pair_run(&progress_, {"dot", "fast.test"}, {"udp", bootstrap_server}, &pair, &error), 0)
      << error.code;
  EXPECT_TRUE(pair.success);
  ASSERT_EQ(dns_benchmark_pair_run(&progress_, {"dot", "silent.test"}, {"udp", bootstrap_server}, &pair, &error), 0);
  EXPECT_FALSE(pair.success);
  EXPECT_EQ(pair.error_message, "The selected DNS pair failed the end-to-end test");
  // A bootstrap the setting could not hold is refused before anything starts.
  EXPECT_EQ(dns_benchmark_pair_run(&progress_, {"dot", "fast.test"}, {"doh", "dns.google"}, &pair, &error), -1);
  EXPECT_EQ(error.code, "invalid_pair");
  expect_no_engine_left();
}

TEST_F(DnsBenchmarkRun, EmptyCatalogsGiveAnEmptyReport) {
  const std::string none = R"j({"version":1,"servers":[{"value":"127.0.0.1","label":"L","protocols":["udp"]}],"recovery":{}})j";
  root_->write("etc/kestrelix/dns-main.json", none);
  root_->write("etc/kestrelix/dns-bootstrap.json", none);
  dns_benchmark_report report;
  dns_benchmark_error error;
  ASSERT_EQ(dns_benchmark_run(&progress_, &report, &error), 0);
  EXPECT_TRUE(report.main_results.empty());
  EXPECT_FALSE(report.recommended_main);
  EXPECT_FALSE(report.report_id.empty());
}

TEST_F(DnsBenchmarkRun, ACancelWhileMeasuringEndsTheJobWithoutAReport) {
  dns_benchmark_report report;
  dns_benchmark_error error;
  int result = -2;
  std::thread job([&] { result = dns_benchmark_run(&progress_, &report, &error); });
  // The silent server keeps its measurement thread waiting while the others
  // are done: the job is in the middle of measuring.
  for (int i = 0; i < 1000 && completed_.load() < 2; ++i) usleep(10 * 1000);
  ASSERT_EQ(completed_.load(), 2u);
  const pid_t engine = pid_.load();
  ASSERT_GT(engine, 0);
  // What the bus's cancel does: the flag, then the engine killed after its
  // identity check.
  cancel_.store(true);
  EXPECT_EQ(dns_temp_singbox_kill(engine, root_->path("tmp/kestrelix/dns-benchmark").c_str()), 1);
  job.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(report.main_results.empty());
  EXPECT_FALSE(report.recommended_main);
  EXPECT_TRUE(report.report_id.empty());
  EXPECT_EQ(completed_.load(), 2u);  // the cancelled candidate is not counted
  EXPECT_EQ(pid_.load(), -1);
  expect_no_engine_left();
}
