// The DNS benchmark through the bus: the real daemon, the broker and `ubus`
// stand-ins, catalogs naming .test resolvers served by local DoT/DoH
// responders (one fast, one slow, one silent), the sing-box stand-in as the
// temporary engine. A full run to its report, a cancel in the middle of one,
// and a pair test applied to the configuration.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process_identity.h"
#include "daemon_sandbox.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "platform/json_ptr.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::sandbox;

constexpr int kWait = 60000;  // a start under ASan on a busy machine takes tens of seconds
// The start-up rebuild runs the DNS start-up check; generous for a loaded machine.
constexpr int kStartupWait = 180000;
// The daemon's view of the benchmark's work directory, in its private /tmp.
constexpr const char *kWorkDir = "/tmp/kestrelix/dns-benchmark";

const std::vector<std::string> k_names = {"fast.test", "slow.test", "silent.test"};

std::string endpoint(const std::string &value, const char *type, int port) {
  std::string ep = R"j({"host":")j" + value + R"j(","port":)j" + std::to_string(port);
  if (std::string(type) == "doh") ep += R"j(,"path":"/dns-query")j";
  return R"j({"value":")j" + value + R"j(","label":")j" + value + R"j(","protocols":[")j" + type +
         R"j("],"endpoints":{")j" + type + R"j(":)j" + ep + "}}}";
}

std::string member(json_object *o, const char *key) {
  json_object *v = nullptr;
  if (!json_object_object_get_ex(o, key, &v)) return "<absent>";
  return v ? compact(v) : "null";
}

class BusBenchmark : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    pki_ = http_test::make_pki_and_trust(k_names);
    ASSERT_TRUE(pki_.ok);
    bootstrap_ = responder("udp", 0, "none");
    fast_ = responder("dot", 20, "none");
    slow_ = responder("doh", 150, "none");
    silent_ = responder("dot", 0, "silent");
    ASSERT_TRUE(bootstrap_.ok() && fast_.ok() && slow_.ok() && silent_.ok());
    bootstrap_server_ = "127.0.0.1:" + std::to_string(bootstrap_.port());
    daemon_sandbox::write_text(
        sb.state_dir() + "/dns-main.json",
        R"j({"version":1,"servers":[)j" + endpoint("fast.test", "dot", fast_.port()) + "," +
            endpoint("slow.test", "doh", slow_.port()) + "," + endpoint("silent.test", "dot", silent_.port()) +
            R"j(],"recovery":{"dot":["silent.test","fast.test"],"doh":["slow.test"]}})j");
    daemon_sandbox::write_text(
        sb.state_dir() + "/dns-bootstrap.json",
        R"j({"version":1,"servers":[{"value":"127.0.0.1","label":"Local","protocols":["udp"]}],"recovery":{}})j");
    // At the last schema the start-up merge leaves these catalogs as they are.
    // Neither the start-up check nor automatic DNS recovery: in this
    // network-less router their retry rebuilds would refuse benchmark starts
    // as busy at any moment.
    sb.write_config("config settings 'settings'\n\toption schema_version '49'\n\toption log_level 'debug'\n"
                    "\toption dns_recovery_enabled '0'\n\toption disable_startup_check '1'\n"
                    "\toption health_dns_test_host 'a.test b.test c.test'\n"
                    "\toption timeout_dns_bootstrap_probe_start '5'\n"
                    "config engine 'engine'\n\toption bootstrap_dns_type 'udp'\n\toption bootstrap_dns_server '" +
                    bootstrap_server_ + "'\n");
    ubusd_ = daemon_sandbox::spawn_ubusd(sb.bus_socket());
    ASSERT_GT(ubusd_, 0);
    pid_ = sb.start({"daemon"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(sandbox::wait_for(pid_, "[daemon] ubus connected", kWait));
    // The daemon's own start-up rebuild (its DNS start-up check included) and
    // the start-up component pass queued after it must be over, whatever the
    // rebuild's outcome: while they run, starts and applies are refused as
    // busy. Without enabled sections the component pass keeps the baseline.
    ASSERT_TRUE(startup_rebuild_done()) << "no start-up rebuild outcome logged";
    ASSERT_TRUE(sandbox::wait_for(pid_, "[daemon] Auto-install completed in baseline (no enabled sections)",
                                  kStartupWait));
  }
  bool startup_rebuild_done() {
    for (int i = 0; i < kStartupWait / 50; ++i) {
      for (const std::string &t : sandbox::texts(pid_))
        if (t.rfind("[daemon] Config rebuild ", 0) == 0) return true;
      usleep(50 * 1000);
    }
    return false;
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      sb.wait_exit(pid_, kWait);
    }
    daemon_sandbox::stop_process(ubusd_);
  }

  http_test::peer responder(const std::string &transport, int latency_ms, const char *fail) {
    std::vector<std::string> args = {"dnsx", "--transport", transport, "--latency-ms", std::to_string(latency_ms),
                                     "--fail", fail};
    if (transport != "udp") args.insert(args.end(), {"--cert", pki_.server_cert, "--key", pki_.server_key});
    for (const char *host : {"a.test", "b.test", "c.test"})
      args.insert(args.end(), {"--map", std::string(host) + "=203.0.113.1"});
    for (const std::string &name : k_names) args.insert(args.end(), {"--map", name + "=127.0.0.1"});
    return http_test::peer::start(args);
  }

  // The reply of a call as compact JSON, or the failure.
  std::string call(const std::string &method, const std::string &args = "") {
    std::vector<std::string> a = {"-s", sb.bus_socket(), "-S", "call", "kestrelix", method};
    if (!args.empty()) a.push_back(args);
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus", a);
    if (r.status != 0) return "status " + std::to_string(r.status) + ": " + r.out + r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // A call refused while the daemon's own rebuilds run (the start-up one, or a
  // DNS recovery its checks queue in this network-less router) is tried again.
  std::string start(const std::string &method, const std::string &args = "") {
    std::string reply;
    for (int i = 0; i < kStartupWait / 100; ++i) {
      reply = call(method, args);
      if (reply.find("\"runtime_busy\"") == std::string::npos &&
          reply.find("\"reload_in_progress\"") == std::string::npos)
        break;
      usleep(100 * 1000);
    }
    return reply;
  }
  // Polls the status until `done` holds for it; the last status.
  json_ptr status_until(const std::function<bool(json_object *)> &done) {
    json_ptr status;
    for (int i = 0; i < kWait / 50; ++i) {
      status = json_ptr(json_tokener_parse(call("dns_benchmark_status").c_str()));
      if (status && done(status.get())) break;
      usleep(50 * 1000);
    }
    return status;
  }
  void expect_no_engine_left() {
    std::vector<pid_t> left;
    ASSERT_EQ(process_find_pids("sing-box", "run", kWorkDir, &left), 0);
    EXPECT_TRUE(left.empty());
    EXPECT_FALSE(std::filesystem::exists(sb.tmp_dir() + "/kestrelix/dns-benchmark"));
  }
  std::string uci_get(const std::string &option) {
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/uci",
                              {"-c", sb.root() + "/etc-config", "get", "kestrelix.engine." + option});
    return r.out;
  }

  sandbox sb;
  http_test::test_pki pki_;
  http_test::peer bootstrap_, fast_, slow_, silent_;
  std::string bootstrap_server_;
  pid_t ubusd_ = -1, pid_ = -1;
};

TEST_F(BusBenchmark, RunsToARankedReportAndIsAcknowledged) {
  ASSERT_EQ(start("dns_benchmark_start"), R"({"ok":true})");
  // Any rebuild of the daemon's own is refused first (busy), then the test
  // that runs.
  std::string again;
  for (int i = 0; i < kWait / 100; ++i) {
    again = call("dns_benchmark_start");
    if (again.find("\"runtime_busy\"") == std::string::npos) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(again, R"({"ok":false,"code":"already_running","error_message":"A DNS test is already running"})");
  // While it runs the status shows the progress and the temporary engine.
  bool saw_engine = false;
  json_ptr status = status_until([&](json_object *s) {
    if (member(s, "state") == "\"testing\"") {
      EXPECT_EQ(member(s, "operation"), "\"benchmark\"");
      EXPECT_NE(member(s, "completed_candidates"), "<absent>");
      EXPECT_EQ(member(s, "process_type"), "\"dns_benchmark\"");
      // The total is known before the engine starts.
      if (std::stoi(member(s, "pid")) > 0) {
        saw_engine = true;
        EXPECT_EQ(member(s, "total_candidates"), "3");
      }
    }
    return member(s, "state") != "\"testing\"";
  });
  EXPECT_TRUE(saw_engine);
  ASSERT_EQ(member(status.get(), "state"), "\"completed\"") << compact(status.get());
  json_object *report = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(status.get(), "benchmark_report", &report));
  json_object *results = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(report, "main_results", &results));
  ASSERT_EQ(json_object_array_length(results), 3u);
  const char *order[] = {"fast.test", "slow.test", "silent.test"};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(member(json_object_array_get_idx(results, i), "server"), "\"" + std::string(order[i]) + "\"");
  json_object *silent = json_object_array_get_idx(results, 2);
  EXPECT_EQ(member(silent, "status"), "\"failed\"");
  EXPECT_EQ(member(silent, "average_latency_ms"), "null");
  EXPECT_EQ(member(silent, "successful_requests"), "0");
  EXPECT_EQ(member(json_object_array_get_idx(results, 0), "status"), "\"working\"");
  EXPECT_EQ(member(report, "recommended_main"), R"({"type":"dot","server":"fast.test"})");
  EXPECT_EQ(member(report, "recommended_bootstrap"), "null");
  expect_no_engine_left();

  const std::string id = member(status.get(), "report_id");
  EXPECT_EQ(call("dns_benchmark_ack", R"({"report_id":"0-0"})"), R"({"ok":true,"acknowledged":false})");
  EXPECT_EQ(call("dns_benchmark_ack", R"({"report_id":)" + id + "}"), R"({"ok":true,"acknowledged":true})");
  EXPECT_EQ(call("dns_benchmark_status"), R"({"ok":true,"state":"idle"})");
}

TEST_F(BusBenchmark, ACancelInTheMiddleStopsTheEngineAndGoesBackToIdle) {
  ASSERT_EQ(start("dns_benchmark_start"), R"({"ok":true})");
  // The silent server holds the job in its measurements once the others are done.
  json_ptr status = status_until([](json_object *s) {
    return member(s, "state") != "\"testing\"" ||
           (member(s, "completed_candidates") == "2" && std::stoi(member(s, "pid")) > 0);
  });
  ASSERT_EQ(member(status.get(), "state"), "\"testing\"") << compact(status.get());
  const pid_t engine = std::stoi(member(status.get(), "pid"));
  EXPECT_EQ(call("dns_benchmark_cancel"), R"({"ok":true})");
  status = status_until([](json_object *s) { return member(s, "state") != "\"testing\""; });
  EXPECT_EQ(compact(status.get()), R"({"ok":true,"state":"idle"})");
  EXPECT_NE(kill(engine, 0), 0);
  expect_no_engine_left();
  EXPECT_EQ(sandbox::count(pid_, "[dns_benchmark_ubus] DNS benchmark cancel could not signal pid=" +
                                     std::to_string(engine) + " after identity check"),
            0);
  // Nothing of the cancelled job is left to acknowledge.
  EXPECT_EQ(call("dns_benchmark_ack", R"({"report_id":"1-1"})"), R"({"ok":true,"acknowledged":false})");
}

TEST_F(BusBenchmark, APassedPairIsAppliedOnce) {
  const std::string pair = R"({"main_type":"dot","main_server":"fast.test","bootstrap_type":"udp","bootstrap_server":")" +
                           bootstrap_server_ + "\"}";
  EXPECT_EQ(call("dns_benchmark_apply", pair),
            R"({"ok":false,"code":"pair_not_verified","error_message":"The selected DNS pair has not passed its latest test"})");
  ASSERT_EQ(start("dns_benchmark_pair_test", pair), R"({"ok":true})");
  json_ptr status = status_until([](json_object *s) { return member(s, "state") != "\"testing\""; });
  EXPECT_EQ(compact(status.get()),
            R"({"ok":true,"state":"completed","operation":"pair_test","pair_result":{"success":true,"main_type":"dot",)"
            R"("main_server":"fast.test","bootstrap_type":"udp","bootstrap_server":")" + bootstrap_server_ + "\"}}");
  expect_no_engine_left();

  EXPECT_EQ(start("dns_benchmark_apply", pair), R"({"ok":true,"status":"applied"})");
  EXPECT_EQ(uci_get("dns_type"), "dot\n");
  EXPECT_EQ(uci_get("dns_server"), "fast.test\n");
  EXPECT_EQ(uci_get("bootstrap_dns_type"), "udp\n");
  EXPECT_EQ(uci_get("bootstrap_dns_server"), bootstrap_server_ + "\n");
  EXPECT_TRUE(sandbox::wait_for(pid_, "[dns_benchmark_ubus] Applied tested DNS pair and requested config reload", kWait));
  EXPECT_EQ(call("dns_benchmark_status"), R"({"ok":true,"state":"idle"})");
  EXPECT_EQ(call("dns_benchmark_apply", pair),
            R"({"ok":false,"code":"pair_not_verified","error_message":"The selected DNS pair has not passed its latest test"})");
}

}  // namespace
