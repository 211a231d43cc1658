// Failover validation: main routes of every kind and backup targets, with
// the exact reasons the loader prints.
#include "config/failover_validation.h"

#include <gtest/gtest.h>

#include "config_test_env.h"

namespace {

using config_test::ConfigTest;

config_list array_of(std::initializer_list<const char *> items) { return config_list(items.begin(), items.end()); }

section_record_ptr failover_section(uint32_t type = SECTION_TYPE_PROXY) {
  section_record_ptr s(new section_record());
  s->uci_name = "sec";
  s->connection_type = type;
  s->failover_enabled = true;
  s->failover_proxy = std::string("trojan://backup@backup.example:443?sni=backup.example");
  return s;
}

std::string check(const section_record *s, int *ok = nullptr) {
  char message[FAILOVER_MESSAGE_SIZE] = "x";
  int rc = section_validate_failover(s, message, sizeof message);
  if (ok) *ok = rc;
  return rc ? "valid" : message;
}

class FailoverTest : public ConfigTest {};

TEST_F(FailoverTest, WithoutFailoverAnythingIsValid) {
  section_record_ptr s(new section_record());
  s->connection_type = SECTION_TYPE_BLOCK;
  int ok = 0;
  EXPECT_EQ(check(s.get(), &ok), "valid");
  EXPECT_EQ(ok, 1);
}

TEST_F(FailoverTest, MainRoutes) {
  struct main_case {
    const char *what;
    void (*setup)(section_record *);
    const char *expected;
  } cases[] = {
      {"vpn without interface", [](section_record *s) { s->connection_type = SECTION_TYPE_VPN; },
       "main vpn interface is empty"},
      {"vpn", [](section_record *s) {
         s->connection_type = SECTION_TYPE_VPN;
         s->interface = std::string("wg0");
       }, "valid"},
      {"urltest empty", [](section_record *s) { s->connection_type = SECTION_TYPE_URLTEST; },
       "main urltest has no proxy links or extra VPN interfaces"},
      {"urltest extra interfaces", [](section_record *s) {
         s->connection_type = SECTION_TYPE_URLTEST;
         s->urltest_extra_vpn_interfaces_enabled = true;
         s->urltest_extra_vpn_interfaces = array_of({"wg1"});
       }, "valid"},
      {"block", [](section_record *s) { s->connection_type = SECTION_TYPE_BLOCK; },
       "failover is supported only for proxy, urltest and vpn sections"},
      {"no source kind", [](section_record *) {}, "failover requires a supported proxy, urltest or vpn main route"},
      {"url empty", [](section_record *s) { s->proxy_config_type = std::string("url"); }, "main proxy URL is empty"},
      {"url", [](section_record *s) {
         s->proxy_config_type = std::string("url");
         s->proxy_string = std::string("trojan://main@main.example:443?sni=main.example");
       }, "valid"},
      {"url naive", [](section_record *s) {
         s->proxy_config_type = std::string("url");
         s->proxy_string = std::string("naive+https://user:pass@naive.example:443");
       }, "main proxy uses unsupported proxy type naive"},
      {"naive", [](section_record *s) {
         s->proxy_config_type = std::string("naive");
         s->proxy_string = std::string("naive+https://user:pass@naive.example:443");
       }, "valid"},
      {"naive from trojan", [](section_record *s) {
         s->proxy_config_type = std::string("naive");
         s->proxy_string = std::string("trojan://main@main.example:443");
       }, "main NaiveProxy source is invalid"},
      {"outbound empty outbounds", [](section_record *s) {
         s->proxy_config_type = std::string("outbound");
         s->outbound_json = std::string(R"({"outbounds":[]})");
       }, "main proxy sing-box config has no usable outbounds[0]"},
      {"outbound object", [](section_record *s) {
         s->proxy_config_type = std::string("outbound");
         s->outbound_json = std::string(R"({"type":"socks","server":"10.0.0.2","server_port":1080})");
       }, "valid"},
      {"outbound array", [](section_record *s) {
         s->proxy_config_type = std::string("outbound");
         s->outbound_json = std::string("[1]");
       }, "main proxy outbound JSON is invalid"},
      {"outbound missing", [](section_record *s) { s->proxy_config_type = std::string("outbound"); },
       "main proxy outbound JSON is empty"},
      {"xray empty", [](section_record *s) { s->proxy_config_type = std::string("xray"); },
       "main xray outbound JSON is empty"},
      {"subscription", [](section_record *s) {
         s->proxy_config_type = std::string("subscription");
         s->subscription_url = array_of({});
       }, "main subscription URL list is empty"},
      {"trusttunnel", [](section_record *s) {
         s->proxy_config_type = std::string("trusttunnel");
         s->tt.tt_hostname = std::string("tt.example");
       }, "main TrustTunnel source is incomplete"},
      {"fptn", [](section_record *s) { s->proxy_config_type = std::string("fptn"); },
       "main FPTN access token is missing"},
      {"mieru fields", [](section_record *s) {
         s->proxy_config_type = std::string("mieru");
         s->mieru.mieru_server = std::string("m.example");
         s->mieru.mieru_server_ports = std::string("2000-2010");
         s->mieru.mieru_transport = std::string("TCP");
         s->mieru.mieru_username = std::string("u");
         s->mieru.mieru_password = std::string("p");
       }, "valid"},
      {"mieru incomplete", [](section_record *s) {
         s->proxy_config_type = std::string("mieru");
         s->mieru.mieru_server = std::string("m.example");
       }, "main Mieru source is invalid or incomplete"},
      {"snell without server", [](section_record *s) { s->proxy_config_type = std::string("snell"); },
       "Snell server is required"},
      {"unknown kind", [](section_record *s) { s->proxy_config_type = std::string("wireguard"); },
       "failover requires a supported proxy, urltest or vpn main route"},
  };
  for (const auto &c : cases) {
    section_record_ptr s = failover_section();
    c.setup(s.get());
    std::string got = check(s.get());
    EXPECT_EQ(got.find(c.expected), 0u) << c.what << ": " << got;
  }
}

TEST_F(FailoverTest, UnparsableMainLinkCarriesTheParserError) {
  section_record_ptr s = failover_section();
  s->proxy_config_type = std::string("url");
  s->proxy_string = std::string("vless://not a link");
  std::string got = check(s.get());
  EXPECT_EQ(got.rfind("proxy parse failed: ", 0), 0u) << got;
  EXPECT_GT(got.size(), strlen("proxy parse failed: "));
}

TEST_F(FailoverTest, BackupTargets) {
  struct backup_case {
    const char *what;
    void (*setup)(section_record *);
    const char *expected;
  } cases[] = {
      {"url", [](section_record *) {}, "valid"},
      {"vpn without interface", [](section_record *s) { s->failover_type = std::string("vpn"); },
       "failover target is not configured"},
      {"vpn", [](section_record *s) {
         s->failover_type = std::string("vpn");
         s->failover_interface = std::string("wg9");
       }, "valid"},
      {"naive kind", [](section_record *s) { s->failover_proxy_type = std::string("naive"); },
       "failover target is not configured"},
      {"tunnel type", [](section_record *s) { s->failover_type = std::string("tunnel"); },
       "failover_type must be proxy or vpn"},
      {"outbound", [](section_record *s) {
         s->failover_proxy_type = std::string("outbound");
         s->failover_outbound_json = std::string("not json");
       }, "failover proxy outbound JSON is invalid"},
      {"subscription", [](section_record *s) { s->failover_proxy_type = std::string("subscription"); }, "valid"},
      {"mieru link", [](section_record *s) {
         s->failover_proxy = std::string("mierus://u:p@m.example?profile=p&port=2000&protocol=TCP");
       }, "failover proxy uses unsupported proxy type mieru"},
  };
  for (const auto &c : cases) {
    section_record_ptr s = failover_section(SECTION_TYPE_VPN);
    s->interface = std::string("wg0");
    c.setup(s.get());
    std::string got = check(s.get());
    EXPECT_EQ(got.find(c.expected), 0u) << c.what << ": " << got;
  }
}

TEST_F(FailoverTest, OutboundJsonChecker) {
  char m[FAILOVER_MESSAGE_SIZE];
  EXPECT_EQ(failover_check_outbound_json(nullptr, m, sizeof m, "main proxy"), 0);
  EXPECT_STREQ(m, "main proxy outbound JSON is empty");
  EXPECT_EQ(failover_check_outbound_json(R"({"outbounds":{}})", m, sizeof m, "x"), 0);
  EXPECT_STREQ(m, "x sing-box config has no usable outbounds[0]");
  EXPECT_EQ(failover_check_outbound_json(R"({"outbounds":[{"type":"direct"}]})", m, sizeof m, "x"), 1);
}

}  // namespace
