// The DNS bypass of list-scoped sources: which sections steer by domain (so
// their clients must ask the engine's DNS), decided from the section's
// options, its mixed lists' rule sets (decompiled when only the compiled
// form is there) and the domain lists that name it.
#include "firewall/nft_global_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "lists/list_converter.h"
#include "lists/list_names.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"
#include "tests/firewall/nft_config_fixture.h"

namespace {

using net_test::sh;
using net_test::sh_out;

config_list arr(const char *json) { return config_list_from_json(json_ptr(json_tokener_parse(json)).get()); }

constexpr const char *kMixed = "https://lists.example/mixed.lst";
constexpr const char *kBypass4 =
    "add rule inet kestrelix dns_hijack iifname @interfaces ip saddr 192.168.1.60 udp dport 53 counter dnat ip to 127.0.0.42:53";
constexpr const char *kBypass6 =
    "add rule inet kestrelix dns_hijack iifname @interfaces ip6 saddr fd00::60 udp dport 53 counter redirect to :1053";
constexpr const char *kDomainRules = R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24"]},{"domain_keyword":["video"]}]})";
constexpr const char *kAddressRules = R"({"version":1,"rules":[{"ip_cidr":["192.0.2.0/24"]},{"domain":[]}]})";

struct list_scoped_bypass : nft_config_fixture {
  config_record_ptr c{new config_record()};
  section_record *s = nullptr;

  void SetUp() override {
    nft_config_fixture::SetUp();
    ASSERT_EQ(sh("mkdir -p '" + rulesets() + "'"), 0);
    c->source_network_interfaces = arr(R"(["br-lan"])");
    c->global_excluded_src_ips = arr("[]");
    c->configured_excluded_ips = arr("[]");
    c->configured_excluded_domains = arr("[]");
    ipv6_in_force = true;
    section_record_ptr sec(new section_record());
    sec->uci_name = "main";
    sec->ipv6_enabled = true;
    sec->proxy_string = std::string("vless://x@example.org:443");
    sec->list_source_ips = arr(R"(["192.168.1.60", "fd00::60"])");
    sec->user_lists = arr(R"(["https://lists.example/mixed.lst"])");
    s = sec.get();
    c->sections.push_back(std::move(sec));
  }
  void TearDown() override {
    lists_install_decompiler(nullptr);
    nft_config_fixture::TearDown();
  }
  std::string rulesets() const { return root.path + "/tmp/kestrelix/rulesets"; }
  std::string mixed(const char *ext) const { return rulesets() + "/" + build_list_tag("remote-mixed", "main", kMixed) + ext; }
  static void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
};

TEST_F(list_scoped_bypass, SectionsSteeringByDomainSendTheirSourcesToTheEngineDns) {
  struct setup {
    const char *name;
    std::function<void(list_scoped_bypass &)> apply;
    bool bypass;
    bool warns = false;  // the conservative decision is said
  };
  // Each case starts from a section with list_source_ips, FakeIP on, one
  // remote mixed list and no rule set of it on disk.
  const std::vector<setup> cases = {
      {"no list answers, nothing names the section", [](list_scoped_bypass &) {}, false},
      {"own domains", [](list_scoped_bypass &f) { f.s->user_domains = arr(R"(["video.example"])"); }, true},
      {"the mixed list's rule set holds domain rules", [](list_scoped_bypass &f) { write(f.mixed(".json"), kDomainRules); }, true},
      {"the mixed list's rule set holds only addresses", [](list_scoped_bypass &f) { write(f.mixed(".json"), kAddressRules); }, false},
      {"a domain list section names it", [](list_scoped_bypass &f) { f.s->has_domain_list_refs = true; }, true},
      {"only a compiled rule set, no decompiler: bypass conservatively",
       [](list_scoped_bypass &f) { write(f.mixed(".srs"), "SRS"); }, true, true},
      {"the decompiled rule set holds domain rules",
       [](list_scoped_bypass &f) {
         write(f.mixed(".srs"), "SRS");
         lists_install_decompiler([](const char *, const char *json) {
           std::ofstream(json) << kDomainRules;
           return 0;
         });
       },
       true},
      {"the decompiled rule set holds only addresses",
       [](list_scoped_bypass &f) {
         write(f.mixed(".srs"), "SRS");
         lists_install_decompiler([](const char *, const char *json) {
           std::ofstream(json) << kAddressRules;
           return 0;
         });
       },
       false},
      {"FakeIP off: no bypass",
       [](list_scoped_bypass &f) {
         f.s->user_domains = arr(R"(["video.example"])");
         f.s->disable_fakeip = true;
       },
       false},
      {"DSCP on: no bypass",
       [](list_scoped_bypass &f) {
         f.s->user_domains = arr(R"(["video.example"])");
         f.s->dscp_enabled = true;
       },
       false},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    c.reset(new config_record());
    SetUp();
    ASSERT_EQ(sh("rm -f '" + mixed(".json") + "' '" + mixed(".srs") + "'"), 0);
    k.apply(*this);
    std::string text = render(c.get());
    EXPECT_EQ(text.find(kBypass4) != std::string::npos, k.bypass);
    EXPECT_EQ(text.find(kBypass6) != std::string::npos, k.bypass);
    EXPECT_EQ(logged("Section main: failed to decompile mixed SRS for list_source_ips domain detection, enabling DNS bypass "
                     "conservatively: " + mixed(".srs")),
              k.warns);
  }
}

// The bypass stands ahead of the hijack in the applied table; an IPv6 source
// of a section with IPv6 off is dropped.
TEST_F(list_scoped_bypass, BypassAppliesAheadOfTheHijack) {
  s->user_domains = arr(R"(["video.example"])");
  s->ipv6_enabled = false;
  ipv6_in_force = false;
  std::string text = render(c.get());
  EXPECT_EQ(text.find("fd00::60"), std::string::npos);
  ASSERT_TRUE(net_test::enter_private_netns());
  ASSERT_EQ(apply(text), 0);
  std::string chain = sh_out("nft list chain inet kestrelix dns_hijack");
  size_t bypass = chain.find("ip saddr 192.168.1.60 udp dport 53 counter packets 0 bytes 0 dnat ip to 127.0.0.42:53");
  size_t hijack = chain.find("udp dport 53 counter packets 0 bytes 0 dnat ip to 127.0.0.1:53");
  ASSERT_NE(bypass, std::string::npos) << chain;
  ASSERT_NE(hijack, std::string::npos) << chain;
  EXPECT_LT(bypass, hijack);
}

}  // namespace
