// The requests the FPTN status proxy lets through, the whole seconds a Clash
// API pass-through waits, and the real daemon forwarding to whatever listens
// on the controller's port: replies past their cap, a time-out past the
// longest, and more requests at once than the daemon runs.
#include "daemon/clash_methods.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_sandbox.h"
#include "http_test_env.h"
#include "run_binary.h"

namespace {

using daemon_sandbox::read_text;
using daemon_sandbox::sandbox;

TEST(FptnProxyRequests, OnlyStatusDelayAndTheSelectorSwitchPass) {
  const struct {
    const char *method, *path, *body;
    bool allowed;
  } cases[] = {
      {"GET", "/status", "", true},
      {"GET", "/status/", "", false},
      {"POST", "/status", "", false},
      {"GET", "/proxies/node-1/delay?timeout=250", "", true},
      {"GET", "/proxies/node-1/delay?timeout=00250", "", true},
      {"GET", "/proxies/node-1/delay?timeout=10000", "", true},
      {"GET", "/proxies/node-1/delay?timeout=0", "", false},
      {"GET", "/proxies/node-1/delay?timeout=10001", "", false},
      {"GET", "/proxies/node-1/delay?timeout=25a", "", false},
      {"GET", "/proxies/node-1/delay?timeout=", "", false},
      {"GET", "/proxies//delay?timeout=250", "", false},
      {"GET", "/proxies/a/b/delay?timeout=250", "", false},
      {"GET", "/proxies/node-1/delay?timeout=250&url=http://x", "", false},
      {"PUT", "/proxies/FPTN", R"({"name":"node-1"})", true},
      {"PUT", "/proxies/FPTN", "", false},
      {"PUT", "/proxies/Other", R"({"name":"node-1"})", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(fptn_request_allowed(c.method, c.path, c.body), c.allowed) << c.method << " " << c.path;
  EXPECT_FALSE(fptn_request_allowed("PUT", "/proxies/FPTN", std::string(1024, 'x')));
  EXPECT_TRUE(fptn_request_allowed("PUT", "/proxies/FPTN", std::string(1023, 'x')));
}

TEST(ClashProxyTimeout, RoundsUpToWholeSecondsWithTenForNoneAndSixtyAtMost) {
  const struct {
    int ms, seconds;
  } cases[] = {{2500, 3}, {3000, 3}, {1, 1},          {0, 10},          {-5, 10},
               {59001, 60}, {60000, 60}, {60001, 60}, {2147482000, 60}, {2147483647, 60}};
  for (const auto &c : cases) EXPECT_EQ(clash_proxy_timeout_s(c.ms), c.seconds) << c.ms;
}

constexpr int kWait = 60000;  // a start under ASan on a busy machine takes tens of seconds

// The daemon on a broker of its own, its controller port served by fixtures
// the test writes, under the memory of a small router: its heap may hold 600
// MiB, and under the sanitizer no block may pass that either, so a reply
// held whole would end the daemon in an abort.
class ClashProxyDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    server = http_test::start_fixture_server(fixtures);
    ASSERT_TRUE(server.ok());
    sb.write_config("config settings 'settings'\n\toption log_level 'debug'\n"
                    "config engine 'engine'\n\toption clash_api_port '" + std::to_string(server.port()) + "'\n");
    ubusd = daemon_sandbox::spawn_ubusd(sb.bus_socket());
    ASSERT_GT(ubusd, 0);
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string saved = asan ? asan : "";
    setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1:max_allocation_size_mb=600").c_str(), 1);
    pid = sb.start({"daemon"}, {"KX_TEST_HEAP_LIMIT_MB=600"});
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sandbox::wait_for(pid, "[daemon] ubus connected", kWait)) << daemon_sandbox::log_of(pid);
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGTERM);
      sb.wait_exit(pid, kWait);
    }
    daemon_sandbox::stop_process(ubusd);
  }
  void serve(const std::string &name, const std::string &body, http_test::fixture_answer answer = {}) {
    ASSERT_TRUE(http_test::write_fixture(fixtures, name, body, answer));
  }
  // The reply of clash_proxy for a fixture, as compact JSON, waited for at
  // most `wait_s`.
  std::string proxy(const std::string &fixture, const std::string &more = "", int wait_s = 30) {
    const std::string args = R"({"path":"/fixture/)" + fixture + "\"" + more + "}";
    run_result r = run_binary(std::string(KX_DOUBLES_BIN_DIR) + "/ubus",
                              {"-s", sb.bus_socket(), "-t", std::to_string(wait_s), "-S", "call", "kestrelix",
                               "clash_proxy", args});
    std::string out = r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.out + r.err;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool alive() { return sb.wait_exit(pid, 0) == -1; }

  std::string fixtures = http_test::temp_dir();
  http_test::peer server;
  sandbox sb;
  pid_t ubusd = -1;
  pid_t pid = -1;
};

// A reply of 1 GiB (an endless one) ends at the cap: the call fails with
// the reason, the daemon is the same process and answers the next call; a
// reply of exactly the cap reaches the caller whole.
TEST_F(ClashProxyDaemon, AReplyPastItsCapFailsTheCallAndTheDaemonLivesOn) {
  http_test::fixture_answer endless;
  endless.endless = true;
  serve("endless", std::string(size_t(1) << 20, 'x'), endless);
  serve("atcap", std::string(CLASH_PROXY_REPLY_MAX, 'y'));
  serve("overcap", std::string(CLASH_PROXY_REPLY_MAX + 1, 'y'));
  const std::string too_large = R"({"ok":false,"http_status":0,"error":"reply too large"})";
  EXPECT_EQ(proxy("endless"), too_large);
  EXPECT_TRUE(alive()) << daemon_sandbox::log_of(pid);
  EXPECT_EQ(proxy("overcap"), too_large);
  const std::string whole = proxy("atcap");
  EXPECT_EQ(whole, R"({"ok":true,"http_status":200,"body":")" + std::string(CLASH_PROXY_REPLY_MAX, 'y') + "\"}")
      << whole.substr(0, 200);
  EXPECT_TRUE(alive());
  EXPECT_EQ(sandbox::count(pid, "[clash_api] /endless reply exceeds " + std::to_string(CLASH_PROXY_REPLY_MAX) +
                                    " bytes"),
            1)
      << daemon_sandbox::log_of(pid);
}

// More forwarded requests at once than the daemon runs: the one past the
// bound is answered "busy" at once, the others in their time. A time-out
// past the longest waits the longest: a controller that never answers is
// given up after 60 s, not after the 24.8 days asked for.
TEST_F(ClashProxyDaemon, RequestsPastTheBoundAreBusyAndALongTimeOutIsCut) {
  const std::string hold = fixtures + "/hold";
  std::ofstream(hold) << "1";
  http_test::fixture_answer held, stalled;
  held.hold_while = hold;
  stalled.stall_s = 200;
  serve("held", "{}", held);
  serve("stalled", "{}", stalled);

  std::string cut;
  double cut_s = 0;
  std::thread longest([&] {
    const auto start = std::chrono::steady_clock::now();
    cut = proxy("stalled", R"(,"timeout_ms":2147483647)", 2 * CLASH_PROXY_TIMEOUT_MAX_S);
    cut_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  });
  ASSERT_TRUE(daemon_sandbox::eventually([&] { return server.count("path", "/fixture/stalled") == 1; }, kWait));
  std::vector<std::string> replies(CLASH_PROXY_WORKERS_MAX - 1);
  std::vector<std::thread> callers;
  for (std::string &reply : replies)
    callers.emplace_back([&] { reply = proxy("held", R"(,"timeout_ms":60000)", 2 * CLASH_PROXY_TIMEOUT_MAX_S); });
  ASSERT_TRUE(daemon_sandbox::eventually(
      [&] { return server.count("path", "/fixture/held") == static_cast<int>(CLASH_PROXY_WORKERS_MAX - 1); }, kWait));
  EXPECT_EQ(proxy("held"), R"({"ok":false,"error":"busy"})");
  std::remove(hold.c_str());
  for (std::thread &t : callers) t.join();
  for (const std::string &reply : replies) EXPECT_EQ(reply, R"({"ok":true,"http_status":200,"body":"{}"})");
  EXPECT_EQ(proxy("held"), R"({"ok":true,"http_status":200,"body":"{}"})");

  longest.join();
  EXPECT_EQ(cut, R"j({"ok":false,"http_status":0,"error":"connect failed (clash_api unreachable)"})j");
  EXPECT_GE(cut_s, CLASH_PROXY_TIMEOUT_MAX_S - 1);
  EXPECT_LT(cut_s, CLASH_PROXY_TIMEOUT_MAX_S + 60);
  EXPECT_TRUE(alive());
}

}  // namespace
