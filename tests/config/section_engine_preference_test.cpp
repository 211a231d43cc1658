// A section's engine preference on its proxies: force_singbox wins, SOCKS
// proxies stay on sing-box under force_xray, and force_xray with a sing-box
// JSON chain outbound disables the section for the apply.
#include "config/section_engine_preference.h"

#include <gtest/gtest.h>

#include "config/section_record.h"
#include "log_capture.h"
#include "proxy/link_parser.h"

namespace {

section_record_ptr force_xray_section(const char *type) {
  section_record_ptr s(new section_record());
  s->uci_name = "s";
  s->enabled = true;
  s->proxy_config_type = type;
  s->force_xray = true;
  return s;
}

ProxyConfigPtr parse(const char *link) {
  ProxyConfigPtr p = proxy_parse_url(link);
  EXPECT_NE(p, nullptr) << link;
  return p;
}

constexpr const char kVless[] = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@v.example.net:443?security=tls&sni=v.example.net";
constexpr const char kSocks[] = "socks5://u:p@s.example.net:1080";

class SectionEnginePreference : public ::testing::Test {
 protected:
  void SetUp() override { log_capture_start(); }
  void TearDown() override { log_capture_stop(); }
};

TEST_F(SectionEnginePreference, ForceFlagsPerProxy) {
  section_record_ptr s = force_xray_section("url");
  section_build s_build;
  ProxyConfigPtr socks = parse(kSocks), vless = parse(kVless);
  socks->force_xray = true;
  for (ProxyConfig *p : {socks.get(), vless.get()}) {
    EXPECT_EQ(section_proxy_runtime_apply_force_singbox(s.get(), p), 1);
    section_proxy_runtime_apply_force_xray(s.get(), s_build, p);
  }
  EXPECT_FALSE(socks->force_xray);
  EXPECT_TRUE(vless->force_xray);
  EXPECT_FALSE(vless->force_singbox);

  // force_singbox takes the proxy back from xray.
  s->force_singbox = true;
  section_proxy_runtime_apply_force_singbox(s.get(), vless.get());
  section_proxy_runtime_apply_force_xray(s.get(), s_build, vless.get());
  EXPECT_TRUE(vless->force_singbox);
  EXPECT_FALSE(vless->force_xray);
  EXPECT_TRUE(s_build.enabled);
}

TEST_F(SectionEnginePreference, OutboundChainConflictDisablesTheSection) {
  // A single-source section is disabled as soon as a proxy would be forced.
  section_record_ptr url = force_xray_section("url");
  section_build url_build;
  url->chain_type = "proxy";
  url->chain_proxy_type = "outbound";
  ProxyConfigPtr vless = parse(kVless);
  section_proxy_runtime_apply_force_xray(url.get(), url_build, vless.get());
  EXPECT_FALSE(vless->force_xray) << "left unmarked";
  EXPECT_FALSE(url_build.enabled);
  EXPECT_TRUE(url_build.runtime_disabled);
  EXPECT_EQ(*url_build.runtime_disabled_reason, "force_xray_outbound_incompatible");
  EXPECT_TRUE(logged("force_xray with chain_proxy_type=outbound conflicts with Xray-compatible proxy type vless; "
                     "section will be disabled for this apply"));
  ProxyConfigPtr second = parse(kVless);
  section_proxy_runtime_apply_force_xray(url.get(), url_build, second.get());
  EXPECT_EQ(*url_build.runtime_disabled_reason, "force_xray_outbound_incompatible") << "disabled once";
  EXPECT_EQ(logged_count("conflicts with Xray-compatible"), 1);

  // A subscription marks its proxies; the check after the pool disables it.
  section_record_ptr sub = force_xray_section("subscription");
  section_build sub_build;
  sub->chain_type = "proxy";
  sub->chain_proxy_type = "outbound";
  ProxyConfigPtr member = parse(kVless);
  section_proxy_runtime_apply_force_xray(sub.get(), sub_build, member.get());
  EXPECT_TRUE(member->force_xray);
  EXPECT_TRUE(sub_build.enabled);
  sub_build.parsed_proxies.push_back(std::move(member));
  section_proxy_runtime_check_subscription_force_xray(sub.get(), sub_build);
  EXPECT_FALSE(sub_build.enabled);
  EXPECT_EQ(*sub_build.runtime_disabled_reason, "force_xray_outbound_incompatible");

  // Without the outbound chain there is no conflict.
  section_record_ptr plain = force_xray_section("subscription");
  section_build plain_build;
  plain->chain_type = "proxy";
  plain->chain_proxy_type = "url";
  EXPECT_EQ(section_force_xray_outbound_conflict(plain.get()), 0);
  plain_build.parsed_proxies.push_back(parse(kVless));
  plain_build.parsed_proxies.back()->force_xray = true;
  section_proxy_runtime_check_subscription_force_xray(plain.get(), plain_build);
  EXPECT_TRUE(plain_build.enabled);
}

}  // namespace
