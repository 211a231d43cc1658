// The carrier's readiness gate against a controller stand-in serving the
// Clash API on loopback: the group is re-tested within its refresh budget
// under a lease, an empty answer (a test of the group already running) is
// waited out, and a member that holds through a probe opens the gate.
#include "apply/bootstrap_carrier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config_record.h"
#include "core/environment.h"
#include "core/logger.h"
#include "health/urltest_refresh.h"
#include "log_capture.h"

namespace {

// A Clash API controller on 127.0.0.2: one URL-test group "grp" of
// `members` members selecting "m2"; its delay test answers `delay_body`.
class controller_stand_in {
 public:
  controller_stand_in(size_t members, std::string delay_body) : members_(members), delay_body_(std::move(delay_body)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~controller_stand_in() {
    shutdown(fd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // The delay requests' lines, each with whether a refresh lease was held.
  std::vector<std::pair<std::string, bool>> delay_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delay_requests_;
  }

 private:
  std::string body_for(const std::string &target) {
    if (target == "/version") return R"({"meta":true,"premium":true,"version":"sing-box 1.14.0"})";
    if (target == "/proxies/grp") {
      std::string all;
      for (size_t i = 1; i <= members_; ++i) all += (i > 1 ? "," : "") + std::string("\"m") + std::to_string(i) + "\"";
      return R"({"type":"URLTest","name":"grp","udp":true,"history":[],"now":"m2","all":[)" + all + "]}";
    }
    if (target.rfind("/group/grp/delay?", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      delay_requests_.emplace_back(target, urltest_refresh_in_flight() == 1);
      return delay_body_;
    }
    return "";
  }
  void serve() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[2048];
      ssize_t n = 0;
      while (request.find("\r\n\r\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0)
        request.append(buf, static_cast<size_t>(n));
      const size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
      const std::string target = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string body = body_for(target);
      const std::string status = body.empty() ? "404 Not Found" : "200 OK";
      const std::string shown = body.empty() ? R"({"message":"Resource not found"})" : body;
      const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(shown.size()) + "\r\nConnection: close\r\n\r\n" + shown;
      (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  size_t members_;
  std::string delay_body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread server_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, bool>> delay_requests_;
};

class ReadinessGate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-readiness-gate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    bootstrap_carrier_set_probe(nullptr);
    log_capture_stop();
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

TEST_F(ReadinessGate, AnInFlightGroupTestIsWaitedOutWithinTheRefreshBudget) {
  struct row {
    size_t members;
    const char *delay_body;
    const char *path_timeout;  // what the controller is asked to wait per member
    const char *refreshing;
    const char *waited;  // nullptr: an answer with results waits for nothing
  } rows[] = {
      {3, "{}", "timeout=18000", "(members=3, timeout=18 s)", "waited up to 18 s for an in-flight check"},
      // 54 s of budget, but the controller takes at most 32767 ms per member.
      {25, "{}", "timeout=32767", "(members=25, timeout=54 s)", "waited up to 54 s for an in-flight check"},
      {3, R"({"m1":120,"m2":80})", "timeout=18000", "(members=3, timeout=18 s)", nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.refreshing);
    log_capture_clear();
    controller_stand_in api(r.members, r.delay_body);
    ASSERT_GT(api.port(), 0);
    env_fake_scope env(root_, env_time::frozen);
    // The route through the carrier fails until the group was re-tested.
    int probes = 0;
    bootstrap_carrier_set_probe([&probes](int, const std::string &, int, http_error_info_t *) {
      return ++probes == 1 ? -1 : 0;
    });
    config_record config;
    config.bootstrap_readiness_timeout = 10;
    bootstrap_readiness_target target;
    target.found = true;
    target.clash_port = api.port();
    target.route_tag = "route";
    target.group_tag = "grp";
    target.probe_url = "https://probe.example/generate_204";
    const int64_t before = env_monotonic_ms();

    EXPECT_EQ(bootstrap_readiness_gate(&config, target, "", 20001, "Bootstrap via section", false), 0);

    EXPECT_EQ(logged_count(std::string("Bootstrap via section: refreshing bootstrap URLTest group grp ") + r.refreshing),
              1);
    const std::vector<std::pair<std::string, bool>> delays = api.delay_requests();
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_NE(delays[0].first.find(r.path_timeout), std::string::npos) << delays[0].first;
    EXPECT_TRUE(delays[0].second) << "the group test ran without a refresh lease";
    EXPECT_EQ(urltest_refresh_in_flight(), 0) << "the lease outlived the refresh";
    if (r.waited) {
      EXPECT_EQ(logged_count(std::string("Bootstrap via section: URLTest group grp returned no results; ") + r.waited), 1);
      EXPECT_GE(env_monotonic_ms() - before, static_cast<int64_t>((r.members + 9) / 10 * 18000));
    } else {
      EXPECT_EQ(logged_count("returned no results"), 0);
      EXPECT_LT(env_monotonic_ms() - before, 18000);
    }
    EXPECT_EQ(logged_count("Bootstrap via section: bootstrap readiness verified member m2 (group=grp route=route)"), 1);
  }
}

// The gate's first step asks the given probe once, on the carrier's port with
// the target's URL: a pass ends it (no refresh), a failure is logged with
// what the probe reported.
TEST_F(ReadinessGate, TheCurrentRouteIsProbedOnceBeforeAnyRefresh) {
  bootstrap_readiness_target target;
  target.found = true;
  target.group_tag = "grp";
  target.probe_url = "https://probe.example/generate_204";
  const struct {
    int answer;
    int expected;
    const char *logged;
  } rows[] = {
      {0, 1, "Relay: current bootstrap route passed readiness probe; skipping URLTest refresh"},
      {-1, 0,
       "Relay: current bootstrap route probe failed: timed out (curl 28, http 0, url https://probe.example/generate_204); "
       "refreshing URLTest group grp"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.answer);
    log_capture_clear();
    std::vector<std::string> calls;
    const int ready = bootstrap_backend_probe_current_route(
        19999, target, "Relay", [&](int port, const std::string &url, int timeout_s, http_error_info_t *error) {
          calls.push_back(std::to_string(port) + " " + url + " " + std::to_string(timeout_s));
          if (r.answer != 0) *error = {true, 28, 0, "timed out", url};
          return r.answer;
        });
    EXPECT_EQ(ready, r.expected);
    EXPECT_EQ(calls, std::vector<std::string>{"19999 https://probe.example/generate_204 3"});
    EXPECT_EQ(logged_count(r.logged), 1);
  }
}

}  // namespace
