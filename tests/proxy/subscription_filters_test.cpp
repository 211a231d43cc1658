// Structural subscription filters: classification, the order of exclude and
// include lists, the reason text, load-time warnings and the report file.
#include "proxy/subscription_filters.h"

#include <gtest/gtest.h>

#include "cpu_cost.h"
#include "http_test_env.h"
#include "core/environment.h"
#include "core/file_utils.h"
#include "platform/work_count.h"
#include "proxy/proxy_config.h"
#include "proxy/subscription_parse.h"
#include "proxy/subscription_request.h"
#include "proxy/subscription_result.h"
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

// Six word lists of 4,095 bytes over a body of socks links: each list is
// read once, when its filter is set, not again for each proxy (which cost
// the lists' 24 KiB per link). Against the same body under one-word lists
// it keeps the same proxies, in about the same work and time.
TEST_F(SubscriptionFiltersTest, LongListsAreReadOncePerLoadNotOncePerProxy) {
  constexpr int kLinks = 1000;
  constexpr size_t kListBytes = 4095;
  std::string body;
  for (int i = 0; i < kLinks; ++i) {
    const std::string n = std::to_string(i);
    body += "socks5://user:pass@s" + n + ".example.net:1080#node" + n + "\n";
  }
  const std::string words[6] = {"socks", "vless", "tcp", "grpc", "none", "reality"};
  // Each word, then words of no vocabulary to the list's length.
  std::string lists[6];
  for (int k = 0; k < 6; ++k) {
    lists[k] = words[k];
    for (int i = 0; lists[k].size() + 8 < kListBytes; ++i) lists[k] += (i % 2 ? "," : " ") + std::string("w") + std::to_string(i);
  }
  auto parse = [&body, kLinks](const std::string *texts) {
    const SubscriptionFilter filter{texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                                    texts[3].c_str(), texts[4].c_str(), texts[5].c_str()};
    SubscriptionOptions options;
    subscription_options_init(&options);
    options.filter = &filter;
    options.max_proxies = kLinks;
    SubscriptionResult result;
    EXPECT_EQ(subscription_parse_text(body.c_str(), &result, &options), 0);
    return result.count();
  };
  const work_meter read(work_reader::subscription);
  EXPECT_EQ(parse(lists), static_cast<size_t>(kLinks));
  EXPECT_LE(read.units(), 64 * (body.size() + 6 * kListBytes));
  EXPECT_EQ(parse(words), static_cast<size_t>(kLinks));
  const double ratio = cpu_cost_ratio([&](cpu_clock &) { parse(lists); }, [&](cpu_clock &) { parse(words); });
  EXPECT_LE(ratio, CPU_COST_RATIO_MAX);
}

}  // namespace
