// The DPI checker's test list and probes: targets on the router's own
// networks are refused (in the list, and when a probe is redirected there),
// the tasks of a list, the probe verdicts against the test peer, and the
// pass rule of the zapret2 monitor check.
#include "components/dpi_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/zapret2_monitor.h"
#include "core/http_client.h"
#include "core/json_helpers.h"
#include "core/http_transport_state.h"
#include "core/environment.h"
#include "core/uci_access.h"
#include "http_test_env.h"
#include "tests/platform/uci_test_fixture.h"

namespace {

constexpr const char *kPublic = "198.51.100.9";

class DpiCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    http_global_init();
    ASSERT_EQ(system((std::string("ip addr add ") + kPublic + "/32 dev lo 2>/dev/null || true").c_str()), 0);
    fixtures = http_test::temp_dir();
    server = http_test::peer::start({"http", "--bind", "0.0.0.0", "--port", "0", "--fixtures", fixtures});
    ASSERT_TRUE(server.ok());
    port = std::to_string(server.port());
    http_transport_set_state(HTTP_TRANSPORT_DIRECT_PRIMARY);
  }
  void TearDown() override { http_transport_set_state(HTTP_TRANSPORT_UNKNOWN); }
  std::string at(const char *host, const std::string &path) { return std::string("http://") + host + ":" + port + path; }

  http_test::peer server;
  std::string fixtures, port;
};

TEST(DpiTargetTest, PrivateLoopbackAndLinkLocalAddressesAreRestricted) {
  const struct {
    const char *address;
    bool restricted;
  } rows[] = {
      {"10.1.2.3", true},       {"172.16.0.1", true},     {"172.31.255.255", true}, {"192.168.1.1", true},
      {"127.0.0.1", true},      {"169.254.10.1", true},   {"100.64.0.1", true},     {"0.0.0.0", true},
      {"224.0.0.1", true},      {"255.255.255.255", true}, {"::1", true},           {"::", true},
      {"fe80::1", true},        {"fd00::1", true},        {"::ffff:192.168.0.1", true}, {"ff02::1", true},
      {"172.32.0.1", false},    {"100.128.0.1", false},   {"8.8.8.8", false},       {"198.51.100.9", false},
      {"2001:4860::8888", false}, {"::ffff:8.8.8.8", false},
  };
  for (const auto &r : rows) EXPECT_EQ(dpi_address_restricted(r.address), r.restricted) << r.address;
}

TEST_F(DpiCheckerTest, TheListKeepsOnlyPublicTargetsAndWellFormedEntries) {
  std::string body = "[";
  const char *const refused[] = {"http://127.0.0.1/a",  "http://10.0.0.1/a",   "https://192.168.1.1/a",
                                 "http://169.254.1.1/", "http://[::1]:8080/a", "http://[fe80::1]/a",
                                 "http://localhost/a",  "http://0x7f000001/a"};
  for (const char *url : refused) body += std::string("{id: \"bad\", provider: \"X\", url: \"") + url + "\"},";
  body += "{id: \"ok-3\", provider: \"Peer\", url: \"" + at(kPublic, "/dpi/a") + "\", times: 3},";
  body += "{id: \"ok-25\", provider: \"Peer\", url: \"" + at(kPublic, "/dpi/b") + "\", times: 25},";
  body += "{\"id\": \"strict\", \"provider\": \"P\", \"url\": \"" + at(kPublic, "/dpi/c") + "\"},";
  body += "{id: \"no-url\", provider: \"P\"}]";
  const std::vector<dpi_test> tests = dpi_parse_test_list(body);
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(tests[0].id, "ok-3");
  EXPECT_EQ(tests[0].times, 3);
  EXPECT_EQ(tests[1].id, "ok-25");
  EXPECT_EQ(tests[1].times, 1);
}

TEST(DpiTasksTest, TasksFollowTheListUpToTheLimit) {
  const std::vector<dpi_task> builtin = dpi_make_tasks(dpi_builtin_tests());
  ASSERT_EQ(builtin.size(), 21u);
  EXPECT_EQ(builtin[3].label, "US.DO-01@1");
  EXPECT_EQ(builtin[4].label, "US.DO-01@0");
  EXPECT_EQ(builtin[5].label, "DE.HE-01");
  for (const dpi_test &t : dpi_builtin_tests()) EXPECT_EQ(t.url.rfind("https://", 0), 0u) << t.id;
  std::vector<dpi_test> many(40, dpi_test{"T", "P", "https://example.com/", 3});
  EXPECT_EQ(dpi_make_tasks(many).size(), size_t(DPI_CHECK_TASKS_MAX));
}

TEST(DpiTasksTest, ProbeTimeoutWithinItsRange) {
  uci_temp_tree tree;
  env_fake_scope env(tree.root);
  const struct {
    const char *value;
    int seconds;
  } rows[] = {{"2", 15}, {"31", 15}, {"30", 30}, {"3", 3}, {"", 15}, {"7x", 15}, {nullptr, 15}};
  for (const auto &r : rows) {
    uci_temp_tree::write(tree.conf("kestrelix"), r.value ? std::string("config engine 'engine'\n\toption dpi_check_timeout '") +
                                                               r.value + "'\n"
                                                         : std::string("config engine 'engine'\n"));
    kx_uci_free_context();
    EXPECT_EQ(dpi_check_timeout_s(), r.seconds) << (r.value ? r.value : "(missing)");
  }
  kx_uci_free_context();
}

TEST(DpiTasksTest, MonitorPassRule) {
  const struct {
    int tasks, accessible;
    bool passes;
  } rows[] = {{20, 11, false}, {20, 12, true}, {0, 0, false}, {5, 3, true}, {5, 2, false}};
  for (const auto &r : rows)
    EXPECT_EQ(zapret2_monitor_passes(r.tasks, r.accessible), r.passes) << r.accessible << "/" << r.tasks;
}

TEST_F(DpiCheckerTest, ProbeVerdictsAndNoRedirectOntoTheRouter) {
  http_test::write_fixture(fixtures, "dpi-throttle", "cut\n");
  const struct {
    std::string url;
    int result;
    const char *status;
  } rows[] = {
      {at(kPublic, "/dpi/open"), DPI_PROBE_ACCESSIBLE, "OK"},
      {at(kPublic, "/dpi/cut"), DPI_PROBE_BLOCKED, "BLOCKED"},
      {at(kPublic, "/status/404"), DPI_PROBE_INCONCLUSIVE, "SERVER_ERROR"},
      {at(kPublic, "/empty"), DPI_PROBE_INCONCLUSIVE, "INCONCLUSIVE"},
      {"ftp://" + std::string(kPublic) + "/x", DPI_PROBE_INCONCLUSIVE, "INCONCLUSIVE"},
      {at(kPublic, "/dpi/a b"), DPI_PROBE_INCONCLUSIVE, "Invalid URL"},
      // A public target that redirects onto loopback: the connection there
      // is never made, and the probe proves nothing.
      {at(kPublic, "/goto?url=") + at("127.0.0.1", "/dpi/inside"), DPI_PROBE_INCONCLUSIVE, "INCONCLUSIVE"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.url);
    dpi_probe_result out;
    EXPECT_EQ(dpi_checker_probe_url(r.url.c_str(), 3, &out), r.result);
    EXPECT_STREQ(out.status, r.status);
  }
  int inside = 0;
  for (const json_ptr &record : server.records()) {
    const char *path = json_get_string(record.get(), "path");
    inside += path && std::string(path).rfind("/dpi/inside", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(inside, 0);
  EXPECT_EQ(server.count("path", "/dpi/open?t="), 1);
}

}  // namespace
