// The outbound report with the engine not running: sections read from UCI,
// their endpoints probed for real (a listening server, then the same port
// closed), and no credential of any link in the report.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cli/check_outbounds.h"
#include "cli/debug_cli.h"
#include "daemon/daemon_unit_support.h"
#include "platform/json_ptr.h"
#include "tests/core/net_test_env.h"

namespace {

// A listening TCP socket on 127.0.0.1; 0 for its port when it failed.
int listen_any(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    close(fd);
    *port = 0;
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

json_object *section(json_object *report, const char *name) {
  json_object *list = json_object_object_get(report, "sections");
  for (size_t i = 0; i < json_object_array_length(list); ++i) {
    json_object *s = json_object_array_get_idx(list, i);
    if (std::string(json_object_get_string(json_object_object_get(s, "name"))) == name) return s;
  }
  return nullptr;
}

std::string str(json_object *o, const char *key) {
  json_object *v = json_object_object_get(o, key);
  return v ? json_object_get_string(v) : "<absent>";
}

int num(json_object *o, const char *key) { return json_object_get_int(json_object_object_get(o, key)); }

constexpr const char *kSecrets[] = {"s3cretPass", "0b9a7f6e-1111-2222-3333-444455556666", "failoverPw", "wlToken"};

class CheckOutbounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    fd_ = listen_any(&port_);
    ASSERT_GT(port_, 0);
    const std::string p = std::to_string(port_);
    tree_.write_package(
        "config settings 'settings'\n"
        "\toption whitelist_proxy 'socks5://wl:wlToken@127.0.0.1:" + p + "'\n"
        "config engine 'engine'\n"
        "config section 'web'\n"
        "\toption connection_type 'proxy'\n"
        "\toption proxy_config_type 'url'\n"
        "\toption proxy_string 'socks5://user:s3cretPass@127.0.0.1:" + p + "'\n"
        "\toption failover_enabled '1'\n"
        "\toption failover_proxy 'vless://0b9a7f6e-1111-2222-3333-444455556666@127.0.0.1:" + p +
        "?security=none#x'\n"
        "config section 'tun'\n"
        "\toption connection_type 'vpn'\n"
        "\toption interface 'lo'\n"
        "config section 'ads'\n"
        "\toption connection_type 'block'\n"
        "config section 'off'\n"
        "\toption enabled '0'\n"
        "\toption connection_type 'proxy'\n"
        "\toption proxy_string 'trojan://failoverPw@127.0.0.1:" + p + "'\n");
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  json_ptr report() { return json_ptr(cli_diagnostics_outbounds_report()); }

  daemon_test::tree tree_;
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(CheckOutbounds, ReportsEachEnabledSectionAndFollowsTheServer) {
  json_ptr r = report();
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r.get(), "outbound_source"), "uci");
  EXPECT_EQ(json_object_array_length(json_object_object_get(r.get(), "sections")), 3u);
  EXPECT_EQ(section(r.get(), "off"), nullptr);

  json_object *web = section(r.get(), "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(str(web, "type"), "proxy");
  EXPECT_EQ(str(web, "protocol"), "socks5");
  EXPECT_EQ(str(web, "server"), "127.0.0.1");
  EXPECT_EQ(num(web, "port"), port_);
  EXPECT_EQ(num(web, "reachable"), 1);
  EXPECT_GE(num(web, "latency_ms"), 0);
  EXPECT_EQ(str(web, "failover_type"), "proxy");

  json_object *tun = section(r.get(), "tun");
  ASSERT_TRUE(tun);
  EXPECT_EQ(str(tun, "interface"), "lo");
  EXPECT_EQ(num(tun, "reachable"), 1);
  json_object *ads = section(r.get(), "ads");
  ASSERT_TRUE(ads);
  EXPECT_EQ(str(ads, "protocol"), "block");
  EXPECT_EQ(num(ads, "reachable"), 1);

  close(fd_);
  fd_ = -1;
  r = report();
  web = section(r.get(), "web");
  ASSERT_TRUE(web);
  EXPECT_EQ(num(web, "reachable"), 0);
  EXPECT_EQ(num(web, "latency_ms"), -1);
}

TEST_F(CheckOutbounds, NoCredentialOfAnyLinkReachesTheReport) {
  testing::internal::CaptureStdout();
  char word[] = "check_outbounds";
  char *argv[] = {word, nullptr};
  debug_cli_dispatch(1, argv);
  const std::string printed = testing::internal::GetCapturedStdout();
  json_ptr parsed(json_tokener_parse(printed.c_str()));
  ASSERT_TRUE(parsed) << printed;
  for (const char *secret : kSecrets) EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  // The links are still shown, as scheme, host and port.
  EXPECT_EQ(str(parsed.get(), "whitelist_proxy"), "socks5://127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(str(section(parsed.get(), "web"), "failover_proxy"), "vless://127.0.0.1:" + std::to_string(port_));
}

// A mieru section the engine does not run shows the endpoint its own
// options give: the server fields, or its link; the transport decides how
// it is probed.
TEST_F(CheckOutbounds, AMieruSectionShowsTheEndpointOfItsOwnOptions) {
  const std::string p = std::to_string(port_);
  tree_.write_package("config engine 'engine'\n"
                      "config section 'fields'\n"
                      "\toption connection_type 'proxy'\n"
                      "\toption proxy_config_type 'mieru'\n"
                      "\toption mieru_server '127.0.0.1'\n"
                      "\toption mieru_server_port '" + p + "'\n"
                      "\toption mieru_transport 'TCP'\n"
                      "\toption mieru_username 'u'\n"
                      "\toption mieru_password 's3cretPass'\n"
                      "config section 'linked'\n"
                      "\toption connection_type 'proxy'\n"
                      "\toption proxy_config_type 'mieru'\n"
                      "\toption proxy_string 'mieru://u:s3cretPass@127.0.0.1:4455?transport=UDP'\n");
  json_ptr r = report();
  ASSERT_TRUE(r);
  json_object *fields = section(r.get(), "fields");
  ASSERT_TRUE(fields);
  EXPECT_EQ(str(fields, "protocol"), "mieru");
  EXPECT_EQ(str(fields, "server"), "127.0.0.1");
  EXPECT_EQ(num(fields, "port"), port_);
  EXPECT_EQ(num(fields, "reachable"), 1);
  EXPECT_EQ(str(fields, "probe_mode"), "default");
  json_object *linked = section(r.get(), "linked");
  ASSERT_TRUE(linked);
  EXPECT_EQ(str(linked, "protocol"), "mieru");
  EXPECT_EQ(str(linked, "server"), "127.0.0.1");
  EXPECT_EQ(num(linked, "port"), 4455);
  EXPECT_EQ(str(linked, "probe_mode"), "udp_unchecked");
  EXPECT_EQ(std::string(json_object_to_json_string(r.get())).find("s3cretPass"), std::string::npos);
}

}  // namespace

namespace {

TEST(CheckOutboundsFilterCounters, SumsEachCounterAndTakesMissingAsZero) {
  json_ptr target(json_tokener_parse(R"({"seen":2,"allowed":1,"excluded":1})"));
  json_ptr added(json_tokener_parse(R"({"seen":3,"allowed":2})"));
  cli_diagnostics_add_filter_counters(target.get(), added.get());
  EXPECT_STREQ(json_object_to_json_string_ext(target.get(), JSON_C_TO_STRING_PLAIN),
               R"({"seen":5,"allowed":3,"excluded":1})");
}

}  // namespace
