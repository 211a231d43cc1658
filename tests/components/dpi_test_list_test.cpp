// The DPI test list from the service stand-in of the test HTTP peer: a check
// loads it through the fallback chain and probes what it names, the fallback
// base answers when the transport state says the primary cannot, error pages
// are no list, an unresolvable service host asks DNS recovery for a
// verification, and the process-wide list is released without pulling it
// from under a holder or a check that is still running.
#include "components/dpi_checker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dns_servers.h"
#include "core/http_transport_state.h"
#include "core/runtime_state.h"
#include "core/uci_access.h"
#include "core/worker_thread.h"
#include "http_test_env.h"
#include "log_capture.h"

namespace {

constexpr const char *kMac = "02:4b:58:00:00:44";
// A public-looking address (documentation range) on loopback: the checker
// may probe it, unlike a private or loopback one.
constexpr const char *kTarget = "198.51.100.44";
constexpr const char *kDeadBase = "http://127.0.0.3:9/maker";

class DpiTestListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    http_global_init();
    ASSERT_TRUE(http_test::set_device_mac(kMac));
    ASSERT_EQ(system((std::string("ip addr add ") + kTarget + "/32 dev lo 2>/dev/null || true").c_str()), 0);
    fixtures = http_test::temp_dir();
    service = http_test::peer::start({"http", "--bind", "0.0.0.0", "--port", "0", "--fixtures", fixtures});
    ASSERT_TRUE(service.ok());
    port = std::to_string(service.port());
    api = "http://127.0.0.1:" + port + "/maker";
    ASSERT_TRUE(http_test::write_settings({{"api_base", api}, {"api_fallback_base", api}}));
    ASSERT_EQ(runtime_state_set_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED, false), 0);
    log_capture_start();
    http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
  }
  void TearDown() override {
    http_transport_set_state(HTTP_TRANSPORT_UNKNOWN);
    log_capture_stop();
    dpi_checker_free_tests();
  }
  std::string target(const std::string &id) { return "http://" + std::string(kTarget) + ":" + port + "/dpi/" + id; }
  void serve_list(const std::vector<std::pair<std::string, int>> &tests) {
    std::string body = "[";
    for (const auto &[id, times] : tests)
      body += "{id: \"" + id + "\", provider: \"Peer\", url: \"" + target(id) + "\", times: " +
              std::to_string(times) + "},";
    ASSERT_TRUE(http_test::write_fixture(fixtures, "dpiurl", body + "]"));
  }
  // One run of the chain with the callback, as the checker makes it.
  int fetch(http_response_t *response, http_fetch_result_t *result) {
    dpi_tests_request request;
    request.response = response;
    EXPECT_EQ(service_api_identity_get(&request.identity), 0);
    const auto cb = [&request](const http_fetch_ctx_t &ctx, http_fetch_result_t &r) {
      return dpi_checker_fetch_tests_cb(&ctx, &request, &r);
    };
    return http_fallback_run(DPI_TESTS_FETCH_LABEL, false, nullptr, nullptr, cb, result);
  }
  int list_requests() { return service.count("path", "/dpiurl?"); }

  http_test::peer service;
  std::string fixtures, port, api;
};

TEST_F(DpiTestListTest, ACheckProbesTheServicesListAndReleasesItAfterwards) {
  serve_list({{"P.one", 2}, {"P.two", 1}});
  int tasks = 0, accessible = 0;
  dpi_checker_run(&tasks, &accessible);
  EXPECT_EQ(tasks, 3);
  EXPECT_EQ(accessible, 3);
  // The far side saw the list request with the router's identity, then the
  // probes of what the list named.
  std::string signature;
  ASSERT_EQ(api_request_signature(kMac, signature), 0);
  EXPECT_EQ(service.count("path", "/maker/v2/dpiurl?mac="), 1);
  EXPECT_EQ(service.count("path", "gen=" + signature), 1);
  EXPECT_EQ(service.count("path", "/dpi/P.one?t="), 2);
  EXPECT_EQ(service.count("path", "/dpi/P.two?t="), 1);
  EXPECT_EQ(dpi_checker_loaded_tests(), nullptr);
  // The identity travels in the query only.
  for (const std::string &line : logged_lines()) {
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
    EXPECT_EQ(line.find(kMac), std::string::npos) << line;
  }
}

// A probe whose thread the system refuses fails alone: it is never sent nor
// counted as reached, the log says why, and the other probes still run.
TEST_F(DpiTestListTest, AProbeWhoseThreadIsRefusedFailsAlone) {
  serve_list({{"P.one", 2}, {"P.two", 1}});
  worker_thread_fail_next_create_for_tests(EAGAIN);
  int tasks = 0, accessible = 0;
  dpi_checker_run(&tasks, &accessible);
  EXPECT_EQ(tasks, 3);
  EXPECT_EQ(accessible, 2);
  EXPECT_EQ(service.count("path", "/dpi/P.one?t=") + service.count("path", "/dpi/P.two?t="), 2);
  const std::vector<std::string> lines = logged_lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
    return line.find("Probe thread creation failed") != std::string::npos;
  }));
}

TEST_F(DpiTestListTest, AnotherCheckReleasingTheListLeavesARunningCheckItsOwn) {
  // Probes of 5 s: the slow check's first batch outlasts the whole quick
  // check, and its second batch reads its list after the quick one has
  // published and released its own.
  std::ofstream("/etc/config/kestrelix") << "config settings 'settings'\n\toption api_base '" << api
                                         << "'\n\toption api_fallback_base '" << api
                                         << "'\nconfig engine 'engine'\n\toption dpi_check_timeout '5'\n";
  kx_uci_free_context();
  ASSERT_TRUE(http_test::write_fixture(fixtures, "dpi-throttle", "P.slow\n"));
  serve_list({{"P.slow", 1}, {"P.f1", 1}, {"P.f2", 1}, {"P.f3", 1}, {"P.f4", 1}, {"P.f5", 1}});
  int slow_tasks = 0, slow_accessible = 0;
  std::thread slow([&] { dpi_checker_run(&slow_tasks, &slow_accessible); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (service.count("path", "/dpi/P.slow?t=") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  serve_list({{"P.quick", 1}});
  int quick_tasks = 0, quick_accessible = 0;
  dpi_checker_run(&quick_tasks, &quick_accessible);
  slow.join();
  EXPECT_EQ(quick_tasks, 1);
  EXPECT_EQ(quick_accessible, 1);
  EXPECT_EQ(slow_tasks, 6);
  EXPECT_EQ(slow_accessible, 5);
  EXPECT_EQ(service.count("path", "/dpi/P.f5?t="), 1);
  EXPECT_EQ(dpi_checker_loaded_tests(), nullptr);
}

TEST_F(DpiTestListTest, TheFallbackBaseAnswersWhenTheTransportStateSaysSo) {
  serve_list({{"P.one", 1}});
  ASSERT_TRUE(http_test::write_settings({{"api_base", kDeadBase}, {"api_fallback_base", api}}));
  const struct {
    http_transport_state_t state;
    int status;
  } rows[] = {
      // The primary refuses the connection: a network failure, another
      // route may do, but no name went unresolved.
      {HTTP_TRANSPORT_DIRECT_PRIMARY, -1},
      {HTTP_TRANSPORT_DIRECT_FALLBACK, 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(http_transport_state_label(r.state));
    http_transport_set_state(r.state);
    const int before = list_requests();
    http_response_t response;
    http_fetch_result_t result;
    const int rc = fetch(&response, &result);
    if (r.status == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(list_requests(), before + 1);
      ASSERT_EQ(dpi_parse_test_list(response.body).size(), 1u);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(list_requests(), before);
      EXPECT_TRUE(result.network_failure);
      EXPECT_TRUE(result.api_failed);
    }
  }
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED), 0);
  // Neither the failure nor the success names the identity.
  std::string signature;
  ASSERT_EQ(api_request_signature(kMac, signature), 0);
  for (const std::string &line : logged_lines()) EXPECT_EQ(line.find(signature), std::string::npos) << line;
}

TEST_F(DpiTestListTest, AnErrorPageOrAnEmptyAnswerIsNoList) {
  const struct {
    int status;
    const char *body;
    int rc;
  } rows[] = {
      {500, "{id: \"E\", provider: \"P\", url: \"http://198.51.100.44/x\"}", -1},
      {404, "unknown", -1},
      {200, "", -1},
      {200, "[]", 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.status) + " " + r.body);
    http_test::fixture_answer answer;
    answer.status = r.status;
    ASSERT_TRUE(http_test::write_fixture(fixtures, "dpiurl", r.body, answer));
    http_response_t response;
    http_fetch_result_t result;
    EXPECT_EQ(fetch(&response, &result) == 0 ? 0 : -1, r.rc);
    EXPECT_FALSE(result.network_failure);
  }
}

TEST_F(DpiTestListTest, AnUnresolvableServiceHostRequestsDnsVerification) {
  ASSERT_TRUE(http_test::set_hosts({}));
  ASSERT_TRUE(http_test::write_settings(
      {{"api_base", "http://dpi-list.invalid/maker"}, {"api_fallback_base", "http://dpi-list.invalid/maker"}}));
  http_response_t response;
  http_fetch_result_t result;
  EXPECT_NE(fetch(&response, &result), 0);
  EXPECT_EQ(response.curl_code, CURLE_COULDNT_RESOLVE_HOST);
  EXPECT_TRUE(result.network_failure);
  // DNS recovery holds the request for a verification in the runtime state.
  EXPECT_EQ(runtime_state_get_flag(DNS_RECOVERY_FLAG_VERIFICATION_REQUESTED), 1);
  EXPECT_TRUE(logged("DNS resolution failure observed in DPI check; requesting runtime verification"));
}

TEST_F(DpiTestListTest, TheCallbackRefusesAnIncompleteRequest) {
  serve_list({{"P.one", 1}});
  service_api_identity identity;
  ASSERT_EQ(service_api_identity_get(&identity), 0);
  http_response_t response;
  http_fetch_ctx_t ctx;
  const struct {
    const char *what;
    std::string mac, signature;
    http_response_t *response;
  } rows[] = {
      {"no identifier", "", identity.signature, &response},
      {"no signature", identity.mac, "", &response},
      {"no response", identity.mac, identity.signature, nullptr},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    dpi_tests_request request{{r.mac, r.signature}, r.response};
    http_fetch_result_t result;
    EXPECT_EQ(dpi_checker_fetch_tests_cb(&ctx, &request, &result), -1);
  }
  dpi_tests_request complete{identity, &response};
  EXPECT_EQ(dpi_checker_fetch_tests_cb(&ctx, &complete, nullptr), -1);
  EXPECT_EQ(list_requests(), 0);
}

TEST(DpiTestListRelease, FreeingLeavesNoListAndSparesAHoldersCopy) {
  dpi_checker_free_tests();  // nothing loaded: nothing to do
  EXPECT_EQ(dpi_checker_loaded_tests(), nullptr);
  const dpi_test_list_ptr held = dpi_checker_set_tests({{"A", "P", "https://example.com/a", 2}});
  ASSERT_NE(dpi_checker_loaded_tests(), nullptr);
  EXPECT_EQ(dpi_checker_loaded_tests()->size(), 1u);
  dpi_checker_free_tests();
  EXPECT_EQ(dpi_checker_loaded_tests(), nullptr);
  dpi_checker_free_tests();
  EXPECT_EQ(dpi_checker_loaded_tests(), nullptr);
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].url, "https://example.com/a");
}

}  // namespace
