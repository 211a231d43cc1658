// Structural subscription filters: classification, the order of exclude and
// include lists, the reason text, load-time warnings and the report file.
#include "proxy/subscription_filters.h"

#include <gtest/gtest.h>

#include "http_test_env.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "proxy/proxy_config.h"
#include "proxy_test_util.h"

namespace {

class SubscriptionFiltersTest : public proxy_test::LogCapture {};

ProxyConfigPtr proxy_of(proxy_type_t type, const char *transport = nullptr) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = type;
  p->server = "s.example";
  p->port = 443;
  if (transport) p->transport.value = transport;
  return p;
}

TEST_F(SubscriptionFiltersTest, Decisions) {
  struct {
    SubscriptionFilter filter;
    proxy_type_t type;
    const char *transport;
    bool allowed;
    const char *reason;
  } cases[] = {
      {{.include_protocols = "vless vmess", .exclude_transports = "grpc"}, PROXY_TYPE_VLESS, "grpc", false,
       "exclude_transport=grpc"},
      {{.include_security = "reality"}, PROXY_TYPE_TROJAN, nullptr, false, "include_security_mismatch=tls"},
      {{.include_protocols = "vless", .exclude_protocols = "vless"}, PROXY_TYPE_VLESS, nullptr, false,
       "exclude_protocol=vless"},
      {{.include_protocols = "socks"}, PROXY_TYPE_SOCKS5, nullptr, true, "allowed"},
      {{.include_protocols = "vless,trojan"}, PROXY_TYPE_NAIVE, nullptr, false, "include_protocol_mismatch=naive"},
      {{.include_protocols = "VLESS"}, PROXY_TYPE_TROJAN, nullptr, true, "allowed"},  // unknown word: inactive
      {{.include_transports = "tcp", .include_security = "none"}, PROXY_TYPE_TROJAN, "ws", false,
       "include_transport_mismatch=ws,include_security_mismatch=tls"},
  };
  for (const auto &c : cases) {
    ProxyConfigPtr p = proxy_of(c.type, c.transport);
    SubscriptionFilterDecision d;
    subscription_filter_decide(&c.filter, p.get(), &d);
    EXPECT_EQ(d.allowed, c.allowed) << c.reason;
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST_F(SubscriptionFiltersTest, ValidationWarnings) {
  subscription_filter_validate_list("vless Bogus,vmess", "include", SUBSCRIPTION_FILTER_PROTOCOL, "vmess", "Work");
  EXPECT_TRUE(logged("Section Work: ignoring unknown subscription include protocol value 'Bogus'"));
  EXPECT_TRUE(logged("Section Work: subscription protocol 'vmess' is both included and excluded; exclude wins"));
  EXPECT_FALSE(logged("'vless' is both"));
}

TEST_F(SubscriptionFiltersTest, ReportFileFollowsTheFilter) {
  std::string root = http_test::temp_dir();
  env_fake_scope fake(root);
  SubscriptionFilter filter{.exclude_security = "none"};
  SubscriptionFilterStats stats{.seen = 3, .allowed = 2, .excluded = 1};
  subscription_filter_write_report("Work", &filter, stats);
  std::string path = root + "/tmp/kestrelix/subscription_filters_Work.json";
  std::string text = slurp(path);
  EXPECT_NE(text.find("\"excluded\":1"), std::string::npos) << text;
  EXPECT_NE(text.find("\"exclude_security\":\"none\""), std::string::npos);
  SubscriptionFilter inactive;
  subscription_filter_write_report("Work", &inactive, stats);
  EXPECT_FALSE(file_exists(path.c_str()));
  subscription_filter_write_report("../escape", &filter, stats);
  EXPECT_FALSE(file_exists((root + "/tmp/escape.json").c_str()));
}

}  // namespace
