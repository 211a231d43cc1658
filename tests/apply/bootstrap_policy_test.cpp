// The bootstrap policy: which settings give which bootstrap, the whitelist
// fingerprint, and the carrier section from a link or the Opera proxy.
#include "apply/bootstrap_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_record.h"
#include "config/section_record.h"
#include "config/whitelist_source.h"
#include "core/environment.h"
#include "log_capture.h"

namespace {

config_record_ptr record() {
  config_record_ptr c(new config_record());
  c->auto_fallback_source = std::string("url");
  return c;
}

TEST(BootstrapPolicy, SettingsDecideTheBootstrap) {
  struct policy_case {
    const char *name;
    bool forced, two_stage;
    const char *source_kind, *whitelist;
    int via, whitelist_applies;
  };
  for (const policy_case &t : {
           policy_case{"two-stage off", false, false, "url", "vless://u@h:443", 0, 0},
           policy_case{"whitelist link", false, true, "url", "vless://u@h:443", 0, 1},
           policy_case{"forced via section ignores the whitelist", true, true, "url", "vless://u@h:443", 1, 0},
           policy_case{"fallback through a section", false, true, "section", "vless://u@h:443", 1, 0},
           policy_case{"nothing configured", false, true, "url", nullptr, 0, 0},
       }) {
    config_record_ptr c = record();
    c->download_lists_via_proxy = t.forced;
    c->auto_fallback_two_stage = t.two_stage;
    c->auto_fallback_source = std::string(t.source_kind);
    if (t.whitelist) c->whitelist_proxy = std::string(t.whitelist);
    EXPECT_EQ(bootstrap_via_section_configured(c.get()), t.via) << t.name;
    EXPECT_EQ(bootstrap_whitelist_configured(c.get()), t.whitelist_applies) << t.name;
    EXPECT_EQ(bootstrap_policy_configured(c.get()), t.via || t.whitelist_applies ? 1 : 0) << t.name;
  }
}

TEST(BootstrapPolicy, OneSchemeTable) {
  EXPECT_EQ(whitelist_source_kind("vless://id@host:443"), WHITELIST_SOURCE_LINK);
  EXPECT_EQ(whitelist_source_kind("tuic://id@host:443"), WHITELIST_SOURCE_LINK);
  EXPECT_EQ(whitelist_source_kind("hysteria2+realm+http://x"), WHITELIST_SOURCE_LINK);
  EXPECT_EQ(whitelist_source_kind("https://sub.example/list"), WHITELIST_SOURCE_SUBSCRIPTION);
  EXPECT_EQ(whitelist_source_kind("happ://crypt/abc"), WHITELIST_SOURCE_SUBSCRIPTION);
  EXPECT_EQ(whitelist_source_kind("wireguard://x"), WHITELIST_SOURCE_UNSUPPORTED);
  EXPECT_EQ(whitelist_source_kind(""), WHITELIST_SOURCE_UNSUPPORTED);
  EXPECT_EQ(whitelist_source_scheme("vless://secret@host"), "vless://");
}

TEST(BootstrapPolicy, FingerprintFollowsThePlan) {
  config_record_ptr c = record();
  c->whitelist_proxy = std::string("https://sub.example/list");
  bootstrap_whitelist_plan one, two;
  bootstrap_whitelist_plan_load(&one, c.get());
  bootstrap_whitelist_plan_load(&two, c.get());
  auto a = bootstrap_whitelist_fingerprint(one, c.get()), b = bootstrap_whitelist_fingerprint(two, c.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->rfind("whitelist:", 0), 0u);
  EXPECT_EQ(a->size(), 26u);
  c->whitelist_probe_max = 101;
  bootstrap_whitelist_plan_load(&two, c.get());
  EXPECT_NE(bootstrap_whitelist_fingerprint(two, c.get()), a);
  two = one;
  two.fetch_transport = "socks5://127.0.0.2:19999";
  EXPECT_NE(bootstrap_whitelist_fingerprint(two, c.get()), a);
  c->whitelist_proxy.reset();
  bootstrap_whitelist_plan_load(&two, c.get());
  EXPECT_EQ(bootstrap_whitelist_fingerprint(two, c.get()), std::nullopt);
}

TEST(BootstrapPolicy, CarrierSectionFromALinkOrTheOperaProxy) {
  config_record_ptr c = record();
  c->whitelist_proxy = std::string("socks5://127.0.0.1:1080");
  bootstrap_whitelist_plan plan;
  bootstrap_whitelist_plan_load(&plan, c.get());
  auto section = bootstrap_whitelist_section_build(c.get(), plan, nullptr, false, false);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->section->uci_name, "bootstrap-whitelist");
  EXPECT_EQ(section->section->proxy_config_type, std::optional<std::string>("url"));
  EXPECT_EQ(section->build.parsed_proxies.size(), 1u);
  EXPECT_EQ(section->section->urltest_tolerance, 150);
  EXPECT_EQ(section_format_tag(section->section->uci_name.c_str()), "bootstrap-whitelist__section");

  c->whitelist_proxy = std::string("http://127.0.0.1:18080");
  c->whitelist_proxy_is_opera = true;
  bootstrap_whitelist_plan_load(&plan, c.get());
  section = bootstrap_whitelist_section_build(c.get(), plan, nullptr, false, false);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->section->proxy_config_type, std::optional<std::string>("outbound"));
  EXPECT_EQ(section->section->outbound_json, std::optional<std::string>(R"({"type":"http","server":"127.0.0.1","server_port":18080})"));

  // The Opera carrier needs no settings; a link does.
  section = bootstrap_whitelist_section_build(nullptr, plan, nullptr, false, false);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->section->proxy_config_type, std::optional<std::string>("outbound"));
  EXPECT_TRUE(section->section->desync_bypass);
  plan.is_opera = false;
  plan.source = "socks5://127.0.0.1:1080";
  EXPECT_FALSE(bootstrap_whitelist_section_build(nullptr, plan, nullptr, false, false));
}

// The carrier's own selector and URL-test group are never a member to prefer.
TEST(BootstrapPolicy, NonWhitelistTags) {
  struct tag_case {
    const char *tag;
    bool member;
  };
  for (const tag_case &c : {tag_case{"second", true}, tag_case{"bootstrap-whitelist__section", false},
                            tag_case{"bootstrap-whitelist__section__auto", false},
                            tag_case{"bootstrap-whitelist__section__auto-2", true}, tag_case{"", false},
                            tag_case{nullptr, false}})
    EXPECT_EQ(bootstrap_is_non_whitelist_tag(c.tag), c.member) << (c.tag ? c.tag : "(none)");
}

}  // namespace

// ---- the remembered whitelist member ------------------------------------------

namespace {

TEST(WhitelistMember, AFailedSaveIsLogged) {
  char tmpl[] = "/tmp/kx-whitelist-member-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  {
    env_fake_scope env(root, env_time::frozen);
    log_capture_start();
    // The state document's directory is a file: nothing can be saved.
    std::filesystem::create_directories(root + "/tmp");
    std::ofstream(root + "/tmp/kestrelix") << "not a directory\n";
    bootstrap_whitelist_remember_member("wl-member-1", "Live whitelist runtime");
    EXPECT_EQ(logged_count("Live whitelist runtime: failed to remember working whitelist member wl-member-1"), 1);
    // The carrier's own groups are never remembered, so nothing is tried.
    log_capture_clear();
    bootstrap_whitelist_remember_member("bootstrap-whitelist__section", "Live whitelist runtime");
    bootstrap_whitelist_remember_member("bootstrap-whitelist__section__auto", "Live whitelist runtime");
    EXPECT_EQ(logged_count("whitelist member"), 0);
    log_capture_stop();
  }
  std::filesystem::remove_all(root);
}

}  // namespace
