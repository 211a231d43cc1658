// The section parser on small packages: names, types, FakeIP and TPROXY,
// DSCP, sniffing, parental control, lists and their IDN forms, the
// domain-list reference cache, and the proxy-source and URL-test options.
#include "config/section_parser.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/section_proxy_options.h"
#include "config_test_env.h"

namespace {

using config_test::ConfigTest;
using config_test::strings;
using config_test::text;

class SectionParserTest : public ConfigTest {
 protected:
  // One section 's' with the given option lines ("\toption x 'y'\n" ...).
  section_record_ptr parse_one(const std::string &body, const char *name = "s") {
    kestrelix(std::string("config section '") + name + "'\n" + body);
    return section_parse_from_uci(name);
  }
};

TEST_F(SectionParserTest, NamesThatCannotStandInSetNamesAndPathsAreRefused) {
  EXPECT_FALSE(section_parse_from_uci(nullptr));
  EXPECT_TRUE(logged("Invalid arguments"));
  for (const char *bad : {"bad-name", "a.b", "", "x y", "$(reboot)"}) {
    clear_log();
    EXPECT_FALSE(section_parse_from_uci(bad)) << bad;
    EXPECT_TRUE(logged("uci_name must be 1 to 32 letters, digits or '_'")) << bad;
  }
  const std::string n32(32, 'a'), n33(33, 'a');
  kestrelix("config section '" + n32 + "'\nconfig section '" + n33 + "'\n");
  EXPECT_TRUE(section_parse_from_uci(n32.c_str()));
  EXPECT_FALSE(section_parse_from_uci(n33.c_str()));
  EXPECT_TRUE(logged("Section '" + n33 + "' uci_name exceeds 32 chars (would cause nft set name collisions); skipping"));
}

TEST_F(SectionParserTest, ConnectionTypeAndLegacyType) {
  struct type_case {
    const char *lines;
    uint32_t type;
  } cases[] = {
      {"\toption connection_type 'urltest'\n", SECTION_TYPE_URLTEST},
      {"\toption connection_type 'vpn'\n\toption interface 'wg0'\n", SECTION_TYPE_VPN},
      {"\toption connection_type 'block'\n", SECTION_TYPE_BLOCK},
      {"\toption connection_type 'tunnel'\n", SECTION_TYPE_PROXY},
      {"\toption type 'urltest'\n", SECTION_TYPE_PROXY},
      {"\toption type 'block'\n", SECTION_TYPE_BLOCK},
      {"\toption proxy_config_type 'urltest'\n", SECTION_TYPE_URLTEST},
  };
  for (const auto &c : cases) {
    section_record_ptr s = parse_one(c.lines);
    ASSERT_TRUE(s) << c.lines;
    EXPECT_EQ(s->connection_type, c.type) << c.lines;
  }
}

TEST_F(SectionParserTest, DisabledSectionKeepsOnlyItsIdentity) {
  section_record_ptr s = parse_one("\toption enabled '0'\n\toption connection_type 'vpn'\n\tlist user_domains 'a.b'\n");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enabled);
  EXPECT_EQ(s->connection_type, SECTION_TYPE_VPN);
  EXPECT_EQ(text(s->display_name), "s");
  EXPECT_TRUE(s->user_domains.empty());
  EXPECT_TRUE(logged("Section s: disabled, skipping deep parse"));
}

TEST_F(SectionParserTest, FakeIpAndPerSectionTproxy) {
  struct fakeip_case {
    const char *lines;
    bool disable_fakeip, per_section_tproxy;
  } cases[] = {
      {"\toption connection_type 'vpn'\n\toption interface 'wg0'\n", true, false},
      {"\toption connection_type 'vpn'\n\toption interface 'wg0'\n\toption disable_fakeip '0'\n"
       "\toption force_disable_fakeip '1'\n",
       true, false},
      {"\toption connection_type 'vpn'\n\toption interface 'wg0'\n\toption disable_fakeip '0'\n", false, false},
      {"\toption per_section_tproxy '1'\n", false, false},
      {"\toption disable_fakeip '1'\n\toption per_section_tproxy '1'\n", true, true},
      {"\toption connection_type 'block'\n\toption disable_fakeip '1'\n\toption per_section_tproxy '1'\n", false,
       false},
  };
  for (const auto &c : cases) {
    section_record_ptr s = parse_one(c.lines);
    ASSERT_TRUE(s) << c.lines;
    EXPECT_EQ(s->disable_fakeip, c.disable_fakeip) << c.lines;
    EXPECT_EQ(s->per_section_tproxy, c.per_section_tproxy) << c.lines;
  }
}

TEST_F(SectionParserTest, DscpValueDecidesBetweenDroppingDscpAndDisablingTheSection) {
  section_record_ptr s = parse_one("\toption dscp_enabled '1'\n\toption dscp_value '64'\n");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->enabled);
  EXPECT_FALSE(s->dscp_enabled);
  EXPECT_TRUE(logged("Section s: invalid dscp_value '64' (must be one integer from 1 to 63), disabling DSCP"));

  s = parse_one("\toption dscp_enabled '1'\n\toption disable_fakeip '1'\n\toption per_section_tproxy '1'\n");
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(s->disable_fakeip);
  EXPECT_FALSE(s->per_section_tproxy);
  EXPECT_TRUE(logged("Section s: dscp_enabled without dscp_value, disabling section"));

  s = parse_one("\toption dscp_enabled '1'\n\toption dscp_value '46'\n\toption disable_fakeip '1'\n");
  EXPECT_TRUE(s->enabled);
  EXPECT_TRUE(s->dscp_enabled);
  EXPECT_EQ(s->dscp_value, 46);
  EXPECT_FALSE(s->disable_fakeip);

  s = parse_one("\toption connection_type 'block'\n\toption dscp_enabled '1'\n\toption dscp_value '1'\n");
  EXPECT_FALSE(s->enabled);
  EXPECT_TRUE(logged("Section s: DSCP not supported for block sections, disabling section"));
}

TEST_F(SectionParserTest, NoSniffNeedsItsOwnIngress) {
  section_record_ptr s = parse_one("\toption no_sniff '1'\n\toption disable_fakeip '1'\n");
  EXPECT_FALSE(s->no_sniff);
  EXPECT_TRUE(logged("Section s: no_sniff requires disable_fakeip=1 and per_section_tproxy=1, disabling it for this apply"));
  s = parse_one("\toption no_sniff '1'\n\toption disable_fakeip '1'\n\toption per_section_tproxy '1'\n");
  EXPECT_TRUE(s->no_sniff);
}

TEST_F(SectionParserTest, SectionDnsAndUdpOptions) {
  section_record_ptr s = parse_one("\toption dns_type 'doh'\n\toption bootstrap_dns_type 'quic'\n"
                                   "\toption bootstrap_dns_server 'boot.example'\n\toption udp_nat_max '-3'\n"
                                   "\toption udp_mapping 'endpoint_independent'\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(text(s->dns.dns_server), "dns.adguard-dns.com");
  EXPECT_EQ(text(s->dns.bootstrap_dns_type), "udp");
  EXPECT_EQ(text(s->dns.bootstrap_dns_server), "77.88.8.8");
  EXPECT_TRUE(logged("Section s: ignoring invalid bootstrap_dns_type 'quic'"));
  EXPECT_TRUE(logged("Section s: ignoring invalid bootstrap_dns_server 'boot.example' (expected IPv4 or IPv4:port)"));
  EXPECT_TRUE(logged("Section s: ignoring invalid udp_nat_max '-3'"));
  EXPECT_FALSE(s->udp_nat_max_set);
  EXPECT_EQ(text(s->udp_mapping), "endpoint_independent");

  s = parse_one("\toption udp_nat_max '0'\n");
  EXPECT_TRUE(s->udp_nat_max_set);
  EXPECT_EQ(text(s->dns.dns_type), "<none>");
  EXPECT_EQ(text(s->dns.bootstrap_dns_server), "<none>");
}

TEST_F(SectionParserTest, DnsRewriteTtlFollowsTheEngineRule) {
  for (auto [value, expected] : {std::pair{"120", 120}, std::pair{"0", 60}, std::pair{"-5", 60}, std::pair{"1m", 60}}) {
    kestrelix(std::string("config engine 'engine'\n\toption dns_rewrite_ttl '") + value + "'\nconfig section 's'\n");
    section_record_ptr s = section_parse_from_uci("s");
    EXPECT_EQ(s->dns.dns_rewrite_ttl, expected) << value;
  }
}

TEST_F(SectionParserTest, TlsSpoofNeedsAHostName) {
  for (const char *bad : {"1.2.3.4", ".lead.example", "bad_host!", "::1"}) {
    section_record_ptr s = parse_one(std::string("\toption tls_spoof '") + bad + "'\n");
    EXPECT_EQ(text(s->tls_spoof), "<none>") << bad;
    EXPECT_TRUE(logged(std::string("Section s: ignoring invalid tls_spoof SNI '") + bad + "'")) << bad;
  }
  section_record_ptr s = parse_one("\toption tls_spoof 'allowed.example'\n\toption tls_spoof_method 'wrong-md5'\n");
  EXPECT_EQ(text(s->tls_spoof_method), "wrong-md5");
  s = parse_one("\toption tls_spoof 'allowed.example'\n\toption tls_spoof_method 'rst'\n");
  EXPECT_EQ(text(s->tls_spoof_method), "wrong-sequence");
  EXPECT_TRUE(logged("Section s: invalid tls_spoof_method 'rst', using wrong-sequence"));
  s = parse_one("\toption connection_type 'block'\n\toption tls_spoof 'allowed.example'\n");
  EXPECT_EQ(text(s->tls_spoof), "<none>");
}

TEST_F(SectionParserTest, ParentalControlTimesAndDays) {
  EXPECT_TRUE(section_time_text_valid("7:05"));
  EXPECT_EQ(section_time_text_normalize("7:05"), "07:05");
  EXPECT_TRUE(section_time_text_valid("23:59"));
  for (const char *bad : {"24:00", "-1:30", "7:5", "12:60", "0730", "7:05 ", "a:bc", ""})
    EXPECT_FALSE(section_time_text_valid(bad)) << bad;

  const char *base = "\toption connection_type 'block'\n\toption parental_control '1'\n"
                     "\toption start_time '7:05'\n\toption stop_time '22:30'\n";
  section_record_ptr s = parse_one(std::string(base) + "\toption weekdays 'mon wed'\n"
                                   "\tlist fully_routed_ips '192.168.1.9'\n");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(text(s->start_time), "07:05");
  EXPECT_EQ(text(s->weekdays), "mon wed");
  EXPECT_FALSE(s->disable_fakeip);  // no targets: block all
  EXPECT_EQ(strings(s->fully_routed_ips), std::vector<std::string>{});
  EXPECT_TRUE(logged("Section s: fully_routed_ips ignored (incompatible with Parental Control)"));
  EXPECT_TRUE(logged("Section s: Parental Control enabled (block all), time=07:05-22:30, weekdays=mon wed, "
                     "sources=0 IPs + 0 secret keys"));

  s = parse_one(std::string(base) + "\tlist user_domains 'games.example'\n\toption weekdays 'Mon'\n");
  EXPECT_TRUE(s->disable_fakeip);  // specific targets
  EXPECT_EQ(text(s->weekdays), "<none>");
  EXPECT_TRUE(logged("Section s: invalid weekdays 'Mon', ignoring"));
  EXPECT_TRUE(logged("Parental Control enabled (specific targets)"));

  s = parse_one(std::string(base) + "\toption weekdays 'mon,wed'\n");
  EXPECT_EQ(text(s->weekdays), "<none>");

  s = parse_one("\toption connection_type 'block'\n\toption parental_control '1'\n\toption start_time '24:00'\n"
                "\toption stop_time '06:00'\n");
  EXPECT_FALSE(s->enabled);
  EXPECT_TRUE(logged("Section s: invalid start_time '24:00', ignoring"));
  EXPECT_TRUE(logged("Section s: disabled because Parental Control requires start_time and stop_time"));
}

TEST_F(SectionParserTest, ListsSplitAndConvertInternationalNames) {
  section_record_ptr s = parse_one(
      "\tlist user_domains 'a.example,b.example'\n\tlist user_domains 'кто.рф'\n"
      "\tlist user_subnets '10.0.0.0/8,192.0.2.0/24'\n\tlist geoip_codes 'RU'\n"
      "\tlist excluded_domains '#note'\n\tlist excluded_domains 'дом.рф'\n"
      "\tlist excluded_domains_text '  full:exact.example  \n# skip\nregexp:^ads\nw1.example w2.example # c'\n"
      "\tlist excluded_ips_text '10.1.0.0/16 10.2.0.0/16 # office\n# gone 1.1.1.1\n\t198.51.100.1'\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(strings(s->user_domains), (std::vector<std::string>{"a.example", "b.example", "xn--j1ail.xn--p1ai"}));
  EXPECT_EQ(strings(s->user_subnets), (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24"}));
  EXPECT_EQ(strings(s->geoip_codes), std::vector<std::string>{"ru"});
  EXPECT_TRUE(logged("Section s: section geoip_codes are deprecated and ignored; use engine.excluded_geoip instead"));
  EXPECT_EQ(strings(s->excluded_domains), (std::vector<std::string>{"xn--d1aqf.xn--p1ai", "full:exact.example",
                                                                    "regexp:^ads", "w1.example", "w2.example"}));
  // Comment words never become addresses.
  EXPECT_EQ(strings(s->excluded_ips), (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16", "198.51.100.1"}));
  EXPECT_EQ(text(s->excluded_ips_text).find(' '), std::string::npos);
  EXPECT_TRUE(logged("Section s: loaded 8 exclusions (domains=5, ips=3)"));
}

TEST_F(SectionParserTest, OversizedListIsUsedAfterTheTruncationWarning) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "\tlist community_lists 'list_number_" + std::to_string(i) + "'\n";
  section_record_ptr s = parse_one(body);
  ASSERT_TRUE(s);
  EXPECT_TRUE(logged("Section s: community_lists may be truncated ("));
  size_t n = s->community_lists.size();
  EXPECT_GT(n, 3000u);
  EXPECT_LT(n, 5000u);

  // A text given as one plain value is cut to the same buffer, not lost.
  clear_log();
  s = parse_one("\toption user_domains_text '" + std::string(70000, 'd') + "'\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(text(s->user_domains_text), std::string(65535, 'd'));
  EXPECT_TRUE(logged("Section s: user_domains_text may be truncated (65535 bytes, max 65536)"));
}

TEST_F(SectionParserTest, DomainListReferencesFollowThePackageFile) {
  kestrelix("config section 'ads'\nconfig domain_list 'l1'\n\toption section 'ads'\n");
  EXPECT_TRUE(section_parse_from_uci("ads")->has_domain_list_refs);
  // The same size and second, another inode: the cache still notices.
  kestrelix("config section 'ads'\nconfig domain_list 'l1'\n\toption section 'adz'\n");
  EXPECT_FALSE(section_parse_from_uci("ads")->has_domain_list_refs);
}

TEST_F(SectionParserTest, DomainListCacheIsSafeAcrossThreads) {
  kestrelix("config section 'ads'\nconfig domain_list 'l1'\n\toption section 'ads'\n");
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        section_domain_list_refs_reset();
        section_record_ptr s = section_parse_from_uci("ads");
        hits += s && s->has_domain_list_refs;
      }
      kx_uci_free_context();
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(hits.load(), 80);
}

TEST_F(SectionParserTest, CatchAllWarningsAndLegacyGeoipGuard) {
  section_record_ptr s = parse_one("\toption catch_all '1'\n\toption dscp_enabled '1'\n\toption dscp_value '8'\n");
  EXPECT_TRUE(logged("Section s: catch_all ignored for this apply — DSCP sections cannot be catch-all"));
  s = parse_one("\toption connection_type 'block'\n\toption catch_all '1'\n\toption parental_control '1'\n"
                "\toption start_time '1:00'\n\toption stop_time '2:00'\n");
  EXPECT_TRUE(logged("catch_all ignored for this apply — parental-control block sections cannot be catch-all"));

  s = parse_one("\toption catch_all '1'\n\tlist geoip_codes 'cn'\n");
  EXPECT_FALSE(s->enabled);
  EXPECT_TRUE(logged("Section s: disabled for this apply — legacy geoip_codes are ignored and this section would "
                     "otherwise become catch-all"));
  s = parse_one("\toption catch_all '1'\n\tlist geoip_codes 'cn'\n\tlist user_domains 'x.example'\n");
  EXPECT_TRUE(s->enabled);
}

TEST_F(SectionParserTest, MixedInboundPort) {
  struct port_case {
    const char *value;
    uint32_t port;
  } cases[] = {{"1080", 1080}, {"0", 2080}, {"65535", 65535}, {"65536", 2080}, {"99999", 2080}, {"abc", 2080}};
  for (const auto &c : cases) {
    section_record_ptr s =
        parse_one(std::string("\toption enable_mixed_proxy '1'\n\toption mixed_port '") + c.value + "'\n");
    EXPECT_EQ(s->mixed_port, c.port) << c.value;
  }
  EXPECT_TRUE(logged("Section s: invalid mixed_port '65536', using 2080"));
  section_record_ptr s = parse_one("\toption mixed_port '1080'\n\tlist mixed_listen '192.168.1.1'\n");
  EXPECT_EQ(s->mixed_port, 0u);  // the inbound is off
  EXPECT_TRUE(s->mixed_listen.empty());
  s = parse_one("\toption connection_type 'block'\n\toption enable_mixed_proxy '1'\n");
  EXPECT_EQ(s->mixed_port, 0u);
}

TEST_F(SectionParserTest, UrltestLinksAreTrimmedAndLoggedRedacted) {
  section_record_ptr s = parse_one(
      "\toption connection_type 'urltest'\n"
      "\tlist urltest_proxy_links '  vless://0f9e8d7c-1111-2222-3333-444455556666@a.example:443?x=1#A B\r'\n"
      "\tlist urltest_proxy_links ''\n\tlist urltest_proxy_links '\ttrojan://s3cretpw@b.example:8443'\n"
      "\toption subscription_url 'https://sub.example/x'\n\toption tt_hostname 'tt.example'\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(strings(s->urltest_proxy_links),
            (std::vector<std::string>{"vless://0f9e8d7c-1111-2222-3333-444455556666@a.example:443?x=1#A B",
                                      "trojan://s3cretpw@b.example:8443"}));
  EXPECT_TRUE(logged("Section s: added urltest proxy link: vless://a.example:443"));
  EXPECT_TRUE(logged("Section s: total urltest_proxy_links=2"));
  EXPECT_FALSE(logged("0f9e8d7c"));
  EXPECT_FALSE(logged("s3cretpw"));
  // A URL-test section reads no proxy-source option.
  EXPECT_TRUE(s->subscription_url.empty());
  EXPECT_EQ(text(s->tt.tt_hostname), "<none>");
}

TEST_F(SectionParserTest, ProxySwitchedToUrltestReadsTheLinksOnce) {
  section_record_ptr s = parse_one("\toption proxy_config_type 'urltest'\n\toption urltest_mode 'fallback'\n"
                                   "\tlist urltest_proxy_links 'trojan://p@a.example:443'\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->connection_type, SECTION_TYPE_URLTEST);
  EXPECT_EQ(strings(s->urltest_proxy_links).size(), 1u);
  EXPECT_EQ(s->urltest_fallback_mode, 1);
}

TEST_F(SectionParserTest, VpnFallbackModeNeedsExtraInterfaces) {
  section_record_ptr s = parse_one("\toption connection_type 'vpn'\n\toption interface 'wg0'\n"
                                   "\toption urltest_mode 'fallback'\n");
  EXPECT_EQ(s->urltest_fallback_mode, 0);
  s = parse_one("\toption connection_type 'vpn'\n\toption interface 'wg0'\n\toption urltest_mode 'fallback'\n"
                "\toption extra_vpn_interfaces_enabled '1'\n\tlist extra_vpn_interfaces 'wg1 wg2'\n");
  EXPECT_EQ(s->urltest_fallback_mode, 1);
  EXPECT_EQ(strings(s->extra_vpn_interfaces), (std::vector<std::string>{"wg1", "wg2"}));

  s = parse_one("\toption connection_type 'vpn'\n\toption enabled '1'\n");
  EXPECT_FALSE(s);
}

TEST_F(SectionParserTest, ProxyOptionDefaultsAndStrictNumbers) {
  section_record_ptr s = parse_one("\toption transport 'grpc'\n\toption snell_version 'v4'\n"
                                   "\toption fptn_mtu_size '500'\n\toption proxy_config_type 'fptn'\n"
                                   "\toption openflux_max_uid '12x'\n\toption server_port ' 443 '\n"
                                   "\toption force_xray '1'\n\toption force_singbox '1'\n"
                                   "\toption sudoku_url 'sudoku://never.read'\n\tlist fptn_access_token 't1'\n"
                                   "\tlist fptn_access_token 't2'\n\toption fptn_state_file '/etc/shadow'\n"
                                   "\toption urltest_tolerance '7x'\n\toption fallback_probe_timeout '9s'\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(text(s->grpc_service_name), "TunService");
  EXPECT_TRUE(logged("Section s: gRPC without grpc_service_name, defaulting to TunService"));
  EXPECT_EQ(s->snell.snell_version, 0);
  EXPECT_EQ(s->fptn.fptn_mtu_size, 1420);
  EXPECT_EQ(s->openflux.openflux_max_uid, 0);
  EXPECT_EQ(s->server_port, 443);
  EXPECT_FALSE(s->force_xray);
  EXPECT_TRUE(s->force_singbox);
  EXPECT_TRUE(logged("Section s: force_singbox and force_xray are both enabled; ignoring force_xray"));
  EXPECT_EQ(text(s->sudoku.sudoku_url), "<none>");
  EXPECT_EQ(strings(s->fptn.fptn_access_token), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(text(s->fptn.fptn_state_file), "<none>");
  EXPECT_EQ(s->urltest_tolerance, 50);
  EXPECT_EQ(s->fallback_probe_timeout, 9);

  s = parse_one("\toption fptn_mtu_size '9000'\n\toption proxy_config_type 'fptn'\n\toption openflux_max_uid "
                "'-42'\n\toption fptn_state_file '/tmp/kestrelix/fptn.state'\n");
  EXPECT_EQ(s->fptn.fptn_mtu_size, 9000);
  EXPECT_EQ(s->openflux.openflux_max_uid, -42);
  EXPECT_EQ(text(s->fptn.fptn_state_file), "/tmp/kestrelix/fptn.state");
  EXPECT_EQ(s->snell.snell_version, 1);

  s = parse_one("\toption sudoku_manual '0'\n\toption sudoku_url '" + std::string(69631, 'u') + "'\n");
  EXPECT_EQ(text(s->sudoku.sudoku_url), "<none>");
  EXPECT_TRUE(logged("Section s: sudoku_url is too long or truncated"));
}

TEST_F(SectionParserTest, SubscriptionUrlsAndMimicry) {
  section_record_ptr s = parse_one("\toption proxy_config_type 'subscription'\n"
                                   "\toption subscription_url 'https://a.example/sub'\n"
                                   "\toption subscription_user_agent 'Happ'\n");
  EXPECT_EQ(strings(s->subscription_url), std::vector<std::string>{"https://a.example/sub"});
  EXPECT_EQ(text(s->subscription_user_agent), "<none>");  // mimicry off
  s = parse_one("\tlist subscription_url 'https://a.example/1 https://a.example/2'\n"
                "\toption subscription_mimicry_enabled '1'\n\toption subscription_user_agent 'Happ'\n"
                "\tlist subscription_include_tags 'DE'\n\tlist subscription_include_tags 'NL'\n"
                "\toption subscription_exclude_tags 'RU'\n");
  EXPECT_EQ(strings(s->subscription_url).size(), 2u);
  EXPECT_EQ(text(s->subscription_user_agent), "Happ");
  EXPECT_EQ(text(s->subscription_include_tags), "DE\nNL");
  EXPECT_EQ(text(s->subscription_exclude_tags), "RU");
}

TEST_F(SectionParserTest, FailoverOptionsOnlyWhenEnabled) {
  section_record_ptr s = parse_one("\toption failover_proxy 'trojan://p@b.example:443'\n");
  EXPECT_FALSE(s->failover_enabled);
  EXPECT_EQ(text(s->failover_proxy), "<none>");
  const std::string long_link = "vless://00000000-0000-0000-0000-000000000000@b.example:443?" + std::string(400, 'q');
  s = parse_one("\toption failover_enabled '1'\n\toption failover_proxy '" + long_link + "'\n"
                "\toption failover_check_interval '301'\n\toption failover_proxy_type 'fptn'\n"
                "\tlist failover_fptn_access_token 'ft'\n");
  EXPECT_TRUE(s->failover_configured);
  EXPECT_EQ(text(s->failover_proxy), long_link);  // a long link stays whole
  EXPECT_EQ(s->failover_check_interval, 5);
  EXPECT_EQ(strings(s->failover_fptn_access_token), std::vector<std::string>{"ft"});
  EXPECT_EQ(s->fptn.fptn_switch_tolerance, 500);
}

}  // namespace
