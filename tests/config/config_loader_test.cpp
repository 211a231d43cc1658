// The configuration loader on fixture packages: the realistic router against
// its golden dump, every default of an empty package, the range boundaries of
// the option tables, and every refusal with its log line and marker.
#include "config/config_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "alloc_refusal.h"
#include "config/apply_build.h"
#include "config/config_references.h"
#include "config/singbox_version.h"
#include "config_dump.h"
#include "config_test_env.h"
#include "core/json_helpers.h"
#include "core/netifd_devices.h"
#include "core/runtime_state.h"
#include "env_var_guard.h"
#include "log_capture.h"
#include "run_binary.h"

namespace {

using config_test::ConfigTest;
using config_test::strings;
using config_test::text;

class LoaderTest : public ConfigTest {};

// The realistic fixture loads into exactly the recorded record. Set
// KX_UPDATE_GOLDEN=1 to write the golden file after a deliberate change.
TEST_F(LoaderTest, RealisticRouterMatchesGoldenDump) {
  copy_fixture("realistic");
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config) << config_test::ConfigTest::all_log();
  if (getenv("KX_SHOW_LOG")) std::cout << all_log();
  json_ptr dump = config_test::config_dump(*config);
  std::string actual = json_object_to_json_string_ext(dump.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                                                                        JSON_C_TO_STRING_NOSLASHESCAPE);
  actual += "\n";
  const std::string golden = std::string(KX_SOURCE_DIR) + "/tests/fixtures/config/realistic.golden.json";
  if (getenv("KX_UPDATE_GOLDEN")) {
    std::ofstream(golden) << actual;
    GTEST_SKIP() << "golden file written";
  }
  EXPECT_EQ(actual, slurp(golden));
  EXPECT_EQ(marker(), "<none>");
}

// Hostile values never reach a command, path or rule: each is refused with
// its warning and replaced by the default, and the only ubus call made is
// for the one valid interface name.
TEST_F(LoaderTest, HostilePackageIsCleaned) {
  copy_fixture("hostile");
  const std::string bin = tree.root + "/bin";
  std::filesystem::create_directories(bin);
  const std::string calls = tree.root + "/ubus.calls";
  tree.write(bin + "/ubus", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexit 1\n");
  chmod((bin + "/ubus").c_str(), 0755);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  config_record_ptr c = config_load_from_uci();
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(c) << all_log();

  EXPECT_EQ(slurp(calls), "call network.interface dump\n");
  EXPECT_EQ(text(c->dns.dns_server), "dns.adguard-dns.com");
  EXPECT_EQ(text(c->dns.bootstrap_dns_server), "77.88.8.8");
  EXPECT_EQ(text(c->xray_path), "/usr/bin/xray");
  EXPECT_EQ(text(c->trusttunnel_path), "/usr/bin/trusttunnel_client");
  EXPECT_EQ(text(c->naive_path), "/usr/bin/naive");
  EXPECT_EQ(text(c->custom_config_dir), "/etc/kestrelix/sing-box.d");
  EXPECT_EQ(text(c->yacd_path), "<none>");
  EXPECT_EQ(text(c->yacd_secret_key), "<none>");
  EXPECT_EQ(text(c->fptn_status_secret), "<none>");
  EXPECT_EQ(text(c->output_network_interface), "<none>");
  EXPECT_EQ(strings(c->source_network_interfaces), std::vector<std::string>{"lan"});
  EXPECT_EQ(text(c->testing_url), CONFIG_DEFAULT_TESTING_URL);
  EXPECT_EQ(c->clash_api_port, 9090);
  EXPECT_EQ(c->tproxy_mark, 0x10000u);
  EXPECT_EQ(text(c->desync_mark), "0x40000000");
  EXPECT_EQ(text(c->xray_fragment_length), "100-200");
  EXPECT_EQ(c->memory_max, 0u);
  EXPECT_EQ(c->singbox_startup_timeout, 30000u);
  const apply_build start(*c);  // what an apply of the record starts from
  EXPECT_EQ(strings(start.global.excluded_ips), std::vector<std::string>{});
  EXPECT_EQ(strings(start.global.excluded_domains), std::vector<std::string>{});
  for (const char *line : {"Invalid dns_server 'dns.example;reboot', using default",
                           "Invalid xray_path '/usr/bin/xray$(reboot)', using default",
                           "Invalid custom_config_dir '/etc/kestrelix/../../root', using default",
                           "Invalid yacd_secret_key, ignoring", "Invalid fptn_status_secret, ignoring",
                           "Invalid output_network_interface 'wan;reboot', ignoring",
                           "Invalid source_network_interfaces '$(reboot)', ignoring",
                           "Invalid source_network_interfaces '../../etc', ignoring",
                           "Invalid desync_mark '1;reboot', using default",
                           "Invalid engine.MemoryMax '99999999999999999999G', ignoring",
                           "global_excludes: skipping invalid ip entry: '10.0.0.1;reboot'"})
    EXPECT_TRUE(logged(line)) << line;
  EXPECT_FALSE(logged("key'; reboot"));  // a refused secret is not printed

  ASSERT_EQ(c->section_count(), 1);
  const section_record &s = *c->sections[0];
  EXPECT_EQ(text(s.fptn.fptn_state_file), "<none>");
  EXPECT_EQ(text(s.tls_spoof), "<none>");
  EXPECT_EQ(s.mixed_port, 2080u);
  EXPECT_FALSE(s.dscp_enabled);
  EXPECT_EQ(text(s.udp_mapping), "<none>");
  EXPECT_EQ(strings(c->invalid_sections_skipped), std::vector<std::string>{std::string(33, 'n')});
}

// Interface names resolve through the bus: this test runs the *InSandbox
// cases below in a private sandbox whose bus serves network.interface.*
// objects and netifd's dump of them.
TEST(InterfaceResolutionBus, ThroughTheBus) {
  run_result r = run_self_with_fixture_bus(
      {{"network.interface.wan", R"({"status": {"l3_device": "pppoe-wan", "device": "eth0.2"}})"},
       {"network.interface.lan", R"({"status": {"device": "br-lan"}})"},
       {"network.interface.odd", R"({"status": {"l3_device": "bad name!", "device": ""}})"}},
      "InterfaceResolution.*InSandbox");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out;
}

class InterfaceResolution : public ConfigTest {};

TEST_F(InterfaceResolution, InSandbox) {
  if (!getenv("KX_TEST_PRIVATE_BUS")) GTEST_SKIP() << "runs inside InterfaceResolutionBus.ThroughTheBus";
  package("network", "config interface 'guest'\n\toption device 'br-guest'\n"
                     "config interface 'odd'\n\toption ifname 'eth9'\n");
  netifd_devices netifd;
  auto resolve = [&](const char *option, const char *value) {
    return text(config_resolve_interface_device(option, value, netifd));
  };
  EXPECT_EQ(resolve("output_network_interface", "wan"), "pppoe-wan");
  EXPECT_TRUE(logged("Resolved output_network_interface wan -> pppoe-wan via ubus"));
  EXPECT_EQ(resolve("x", "lan"), "br-lan");
  EXPECT_EQ(resolve("x", "guest"), "br-guest");
  EXPECT_TRUE(logged("Resolved x guest -> br-guest via UCI device"));
  // The bus's answer is no interface name: the UCI ifname is used.
  EXPECT_EQ(resolve("x", "odd"), "eth9");
  // A name with a dot is not a UCI section: taken as it stands.
  EXPECT_EQ(resolve("x", "eth0.10"), "eth0.10");
  EXPECT_EQ(resolve("x", ""), "<none>");
}

// However many names the source interfaces list, and however often one
// repeats, a load asks the bus once, for every interface at once (the
// output interface included); each device is added once, in the order of
// its first name. Asked per name, `lan` written 64 times started 64 bus
// calls, 100 names 100.
TEST_F(InterfaceResolution, SourceInterfacesAskTheBusOncePerLoadInSandbox) {
  if (!getenv("KX_TEST_PRIVATE_BUS")) GTEST_SKIP() << "runs inside InterfaceResolutionBus.ThroughTheBus";
  const std::string bin = tree.root + "/bin", calls = tree.root + "/ubus.calls";
  std::filesystem::create_directories(bin);
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  tree.write(bin + "/ubus", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nPATH='" + path + "' exec ubus \"$@\"\n");
  chmod((bin + "/ubus").c_str(), 0755);
  const env_var_guard path_guard({"PATH"});
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  package("network", "config interface 'guest'\n\toption device 'br-guest'\n");
  std::string lan64, distinct;
  std::vector<std::string> want = {"pppoe-wan", "br-lan", "br-guest"};
  for (int i = 0; i < 64; ++i) lan64 += "\tlist source_network_interfaces 'lan'\n";
  for (const char *name : {"wan", "lan", "guest", "br-lan", "wan"})
    distinct += std::string("\tlist source_network_interfaces '") + name + "'\n";
  for (int i = 0; i < 96; ++i) {  // short names, as many as the option's 256 bytes hold
    const std::string name(1 + i / 62, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[i % 62]);
    distinct += "\tlist source_network_interfaces '" + name + "'\n";
    want.push_back(name);
  }
  struct row {
    const char *what;
    std::string options;
    std::vector<std::string> devices;
  } rows[] = {{"lan 64 times", lan64 + "\toption output_network_interface 'wan'\n", {"br-lan"}},
              {"100 names", distinct, want}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    package("kestrelix", "config settings 'settings'\nconfig engine 'engine'\n" + r.options);
    tree.write(calls, "");
    config_record_ptr c = config_load_from_uci();
    ASSERT_TRUE(c) << all_log();
    EXPECT_EQ(slurp(calls), "call network.interface dump\n");
    EXPECT_EQ(strings(c->source_network_interfaces), r.devices);
  }
}

TEST_F(LoaderTest, EmptyPackageGivesEveryDefault) {
  copy_fixture("empty");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->log_level), "warn");
  EXPECT_EQ(text(c->dns.dns_type), "doh");
  EXPECT_EQ(text(c->dns_strategy), "ipv4_only");
  EXPECT_EQ(text(c->dns.dns_server), "dns.adguard-dns.com");
  EXPECT_EQ(text(c->dns_runtime_fallback_strategy), "sequential");
  EXPECT_EQ(c->dns_runtime_fallback_timeout, 3);
  EXPECT_EQ(text(c->dns.bootstrap_dns_type), "udp");
  EXPECT_EQ(text(c->dns.bootstrap_dns_server), "77.88.8.8");
  EXPECT_FALSE(c->dns_override_active);
  EXPECT_EQ(c->dns.dns_rewrite_ttl, 60u);
  EXPECT_EQ(text(c->dns_main_outbound), "<none>");
  EXPECT_FALSE(c->clash_api_enabled);
  EXPECT_EQ(c->clash_api_port, 9090);
  EXPECT_EQ(text(c->yacd_secret_key), "<none>");
  EXPECT_EQ(text(c->clash_ui_panel), "yacd");
  EXPECT_EQ(c->tproxy_port, 2154u);
  EXPECT_EQ(text(c->udp_mapping), "endpoint_independent");
  EXPECT_EQ(text(c->udp_filtering), "endpoint_independent");
  EXPECT_EQ(c->tproxy_mark, 0x10000u);
  EXPECT_EQ(c->direct_mark, 0x20000u);
  EXPECT_EQ(c->bt_mark, 0x40000u);
  EXPECT_EQ(c->ctmark_dns, 0x10000u);
  EXPECT_EQ(c->ctmark_bt, 0x40000u);
  EXPECT_EQ(c->memory_max, 0u);
  EXPECT_EQ(text(c->tls_fragment_fallback_delay), "500ms");
  EXPECT_EQ(text(c->xray_fragment_packets), "tlshello");
  EXPECT_EQ(text(c->xray_fragment_length), "100-200");
  EXPECT_EQ(text(c->xray_fragment_interval), "10-20");
  EXPECT_TRUE(c->meta_force_cidr);
  EXPECT_TRUE(c->exclude_bittorrent);
  EXPECT_TRUE(c->exclude_ntp);
  EXPECT_FALSE(c->exclude_ipsec);
  EXPECT_TRUE(c->exclude_local_subnets);
  EXPECT_TRUE(c->dns_hijack);
  EXPECT_EQ(text(c->desync_mark), "0x40000000");
  EXPECT_TRUE(c->bootstrap_desync_bypass);
  EXPECT_EQ(strings(c->source_network_interfaces), std::vector<std::string>{"br-lan"});
  apply_build start(*c);  // what an apply of the record starts from
  for (const config_list *array :
       {&c->global_excluded_src_ips, &start.global.excluded_domains, &c->configured_excluded_domains,
        &start.global.excluded_ips, &c->configured_excluded_ips, &c->nft_excluded_ips,
        &start.global.excluded_geoip_cidrs, &c->excluded_lists, &c->excluded_geoip, &c->excluded_community_lists,
        &c->bad_interface_monitored_interfaces})
    EXPECT_EQ(strings(*array), std::vector<std::string>{});
  EXPECT_TRUE(c->enable_output_network_interface);
  EXPECT_EQ(text(c->output_network_interface), "<none>");
  EXPECT_TRUE(c->auto_fallback_two_stage);
  EXPECT_EQ(text(c->auto_fallback_source), "url");
  EXPECT_EQ(text(c->update_interval), "1d");
  EXPECT_EQ(text(c->whitelist_proxy), "<none>");
  EXPECT_FALSE(c->whitelist_proxy_is_opera);
  EXPECT_EQ(text(c->whitelist_bootstrap_dns_type), "udp");
  EXPECT_EQ(c->whitelist_probe_max, 100u);
  EXPECT_TRUE(c->enable_policy_routing);
  EXPECT_EQ(c->singbox_startup_timeout, 30000u);
  EXPECT_EQ(c->xray_startup_timeout, 10000u);
  EXPECT_EQ(c->trusttunnel_startup_timeout, 8000u);
  EXPECT_EQ(c->version_check_timeout, 31u);
  EXPECT_EQ(c->startup_direct_probe_timeout, 3u);
  EXPECT_EQ(c->foreign_singbox_stop_timeout, 5000u);
  EXPECT_EQ(c->bootstrap_port_free_timeout, 6000u);
  EXPECT_EQ(c->singbox_sighup_wait_timeout, 16000u);
  EXPECT_EQ(c->bootstrap_readiness_timeout, 30);
  EXPECT_EQ(text(c->xray_path), "/usr/bin/xray");
  EXPECT_EQ(text(c->trusttunnel_path), "/usr/bin/trusttunnel_client");
  EXPECT_EQ(text(c->openflux_path), "/usr/bin/universal-bypass-tool");
  EXPECT_EQ(c->openflux_startup_timeout, 8000u);
  EXPECT_EQ(text(c->naive_path), "/usr/bin/naive");
  EXPECT_EQ(c->naive_startup_timeout, 8000u);
  EXPECT_FALSE(start.global.ipv6_effective);
  EXPECT_EQ(text(c->custom_config_dir), "/etc/kestrelix/sing-box.d");
  EXPECT_TRUE(c->custom_inbound_tags.empty());
  EXPECT_EQ(c->subscription_timeout, 30000u);
  EXPECT_EQ(c->subscription_max_proxies, 100u);
  EXPECT_EQ(text(c->testing_url), CONFIG_DEFAULT_TESTING_URL);
  EXPECT_EQ(c->section_count(), 0);
  EXPECT_TRUE(c->invalid_sections_skipped.empty());
}

// One engine or settings option set to a value; the field that results.
struct option_case {
  const char *section;
  const char *option;
  const char *value;
  const char *expected;  // the field as text
  const char *log;       // a line that must be logged, or nullptr
};

std::string field_text(const config_record &c, const char *option) {
  json_ptr dump = config_test::config_dump(c);
  std::string key = option;
  if (key == "MemoryMax") key = "memory_max";
  if (key == "MemoryHigh") key = "memory_high";
  if (key == "GOMEMLIMIT") key = "gomemlimit";
  if (key == "ulimit-v") key = "ulimit_v";
  json_object *v = nullptr;
  if (!json_object_object_get_ex(dump.get(), key.c_str(), &v)) return "<no field " + key + ">";
  if (!v) return "<none>";
  if (json_object_is_type(v, json_type_string)) return json_object_get_string(v);
  return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

TEST_F(LoaderTest, OptionBoundariesAndRefusedValues) {
  static const std::string k256(256, 's'), k257(257, 's');
  const option_case cases[] = {
      {"engine", "dns_type", "udp", "udp", nullptr},
      {"engine", "dns_type", "quic", "doh", "Invalid dns_type 'quic', using default 'doh'"},
      {"engine", "dns_strategy", "", "ipv4_only", nullptr},  // the store keeps no empty option
      {"engine", "dns_runtime_fallback_strategy", "parallel", "parallel", nullptr},
      {"engine", "dns_runtime_fallback_strategy", "random", "sequential",
       "Invalid dns_runtime_fallback_strategy 'random', using sequential"},
      {"engine", "dns_runtime_fallback_timeout", "1", "1", nullptr},
      {"engine", "dns_runtime_fallback_timeout", "30", "30", nullptr},
      {"engine", "dns_runtime_fallback_timeout", "31", "3", nullptr},
      {"engine", "dns_runtime_fallback_timeout", "0", "3", nullptr},
      {"engine", "bootstrap_dns_type", "tcp", "tcp", nullptr},
      {"engine", "bootstrap_dns_type", "dnscrypt", "udp", "Invalid bootstrap_dns_type 'dnscrypt', using udp"},
      {"engine", "bootstrap_dns_server", "9.9.9.9:5353", "9.9.9.9:5353", nullptr},
      {"engine", "bootstrap_dns_server", "dns.example", "77.88.8.8",
       "Invalid bootstrap_dns_server 'dns.example' (expected IPv4 or IPv4:port), using default"},
      {"engine", "dns_rewrite_ttl", "1", "1", nullptr},
      {"engine", "dns_rewrite_ttl", "0", "60", nullptr},
      {"engine", "dns_rewrite_ttl", "-5", "60", nullptr},
      {"engine", "dns_rewrite_ttl", "10s", "60", nullptr},
      {"engine", "clash_api_port", "1", "1", nullptr},
      {"engine", "clash_api_port", "65535", "65535", nullptr},
      {"engine", "clash_api_port", "65536", "9090", nullptr},
      {"engine", "clash_api_port", "0", "9090", nullptr},
      {"engine", "yacd_secret_key", k256.c_str(), nullptr, nullptr},
      {"engine", "yacd_secret_key", k257.c_str(), "<none>", "Invalid yacd_secret_key, ignoring"},
      {"engine", "yacd_secret_key", "a;rm -rf /", "<none>", "Invalid yacd_secret_key, ignoring"},
      {"engine", "fptn_status_secret", "s3cret", "s3cret", nullptr},
      {"engine", "fptn_status_secret", "bad$secret", "<none>", "Invalid fptn_status_secret, ignoring"},
      {"engine", "clash_ui_panel", "metacubexd", "yacd", "Invalid clash_ui_panel 'metacubexd', falling back to yacd"},
      {"engine", "yacd_path", "/etc/kestrelix/ui", "/etc/kestrelix/ui", nullptr},
      {"engine", "yacd_path", "/www/../etc/shadow", "<none>", "Invalid yacd_path '/www/../etc/shadow', using default"},
      {"engine", "udp_mapping", "address_and_port_dependent", "address_and_port_dependent", nullptr},
      {"engine", "udp_filtering", "full_cone", "endpoint_independent",
       "Invalid udp_filtering 'full_cone', using endpoint_independent"},
      {"engine", "udp_nat_max", "2147483647", "2147483647", nullptr},
      {"engine", "udp_nat_max", "-1", "0", nullptr},
      {"engine", "tproxy_mark", "0x8000", "32768", nullptr},
      {"engine", "tproxy_mark", "0x0", "65536", nullptr},
      {"engine", "tproxy_mark", "-5", "65536", nullptr},
      {"engine", "direct_mark", "010", "8", nullptr},
      {"engine", "bt_mark", "4096junk", "4096", nullptr},
      {"engine", "MemoryMax", "256M", "268435456", nullptr},
      {"engine", "MemoryMax", "512MiB", "536870912", nullptr},
      {"engine", "MemoryMax", "1.5G", "0", "Invalid engine.MemoryMax '1.5G', ignoring"},
      {"engine", "memory_max", "1k", "1024", nullptr},
      {"engine", "memory_high", "2G", "2147483648", nullptr},
      {"engine", "MemoryHigh", "99999999999999999999", "0", "Invalid engine.MemoryHigh '99999999999999999999', ignoring"},
      {"engine", "ulimit_v", "2048b", "2", nullptr},
      {"engine", "ulimit_v", "1m", "1024", nullptr},
      {"engine", "ulimit_v", "12x", "0", "Invalid engine.ulimit_v '12x', ignoring"},
      {"engine", "GOMEMLIMIT", "0", "0", nullptr},
      {"engine", "gomemlimit", "64mib", "67108864", nullptr},
      {"engine", "tls_fragment_fallback_delay", "1h2m3.5s", "1h2m3.5s", nullptr},
      {"engine", "tls_fragment_fallback_delay", "5.ms", "500ms",
       "Invalid engine.tls_fragment_fallback_delay '5.ms', using default 500ms"},
      {"engine", "xray_fragment_packets", "tlshello", "tlshello", nullptr},
      {"engine", "xray_fragment_packets", "1-3", "1-3", nullptr},
      {"engine", "xray_fragment_packets", "0-3", "tlshello",
       "Invalid engine.xray_fragment_packets '0-3', using default tlshello"},
      {"engine", "xray_fragment_length", "200-100", "100-200",
       "Invalid engine.xray_fragment_length '200-100', using default 100-200"},
      {"engine", "xray_fragment_length", "5-", "100-200", "Invalid engine.xray_fragment_length '5-', using default 100-200"},
      {"engine", "xray_fragment_interval", "0", "0", nullptr},
      {"engine", "desync_mark", "0x1000", "0x1000", "Desync mark: 0x1000"},
      {"engine", "desync_mark", "-1", "0x40000000", "Invalid desync_mark '-1', using default"},
      {"engine", "desync_mark", "12ab", "0x40000000", "Invalid desync_mark '12ab', using default"},
      {"engine", "singbox_startup_timeout", "60", "60000", nullptr},
      {"engine", "singbox_startup_timeout", "15000", "15000",
       "engine.singbox_startup_timeout=15000 uses legacy millisecond UCI format, interpreting as 15000ms"},
      {"engine", "singbox_startup_timeout", "4", "30000",
       "engine.singbox_startup_timeout=4 out of range [5..300]s, using default 30s"},
      {"engine", "singbox_startup_timeout", "fast", "30000",
       "engine.singbox_startup_timeout=fast not a number, using default 30s"},
      {"engine", "bootstrap_port_free_timeout", "500", "500", "uses legacy millisecond UCI format"},
      {"engine", "naive_startup_timeout", "31", "8000", "engine.naive_startup_timeout=31 out of range [1..30]s"},
      {"engine", "version_check_timeout", "61", "31", "version_check_timeout=61 out of range [3..60], using default 31"},
      {"engine", "version_check_timeout", "3", "3", nullptr},
      {"engine", "startup_direct_probe_timeout", "x", "3", "startup_direct_probe_timeout=x not a number, using default 3"},
      {"engine", "bootstrap_readiness_timeout", "10", "10", nullptr},
      {"engine", "xray_path", "/opt/xray/xray", "/opt/xray/xray", nullptr},
      {"engine", "xray_path", "/usr/bin/xray;reboot", "/usr/bin/xray",
       "Invalid xray_path '/usr/bin/xray;reboot', using default"},
      {"engine", "naive_path", "$(reboot)", "/usr/bin/naive", "Invalid naive_path '$(reboot)', using default"},
      {"engine", "custom_config_dir", "/tmp/kestrelix/custom", "/tmp/kestrelix/custom", nullptr},
      {"engine", "custom_config_dir", "/root", "/etc/kestrelix/sing-box.d",
       "Invalid custom_config_dir '/root', using default"},
      {"engine", "enable_policy_routing", "false", "true", nullptr},
      {"engine", "enable_policy_routing", "0", "false", nullptr},
      {"engine", "subscription_max_proxies", "5", "100", nullptr},
      {"engine", "subscription_max_proxies", "600", "100", nullptr},
      {"engine", "subscription_max_proxies", "10", "10", nullptr},
      {"engine", "subscription_max_proxies", "500", "500", nullptr},
      {"engine", "subscription_timeout", "120", "120000", nullptr},
      {"engine", "testing_url", "ftp://probe.example/", CONFIG_DEFAULT_TESTING_URL,
       "Invalid testing_url 'ftp://probe.example', using default"},
      {"engine", "testing_url", "https://probe.example/gen_204", "https://probe.example/gen_204",
       "Testing URL: https://probe.example"},
      {"engine", "log_level", "", "warn", nullptr},
      {"settings", "whitelist_probe_max", "0", "1", nullptr},
      {"settings", "whitelist_probe_max", "1000", "300", nullptr},
      {"settings", "whitelist_probe_max", "300", "300", nullptr},
      {"settings", "whitelist_probe_max", "many", "100", nullptr},
      {"settings", "whitelist_bootstrap_dns_type", "doq", "doq", nullptr},
      {"settings", "whitelist_bootstrap_dns_type", "x", "udp",
       "Invalid settings.whitelist_bootstrap_dns_type 'x', using udp"},
      {"settings", "whitelist_bootstrap_dns_server", "1.2.3.4:99999", "<none>",
       "Invalid settings.whitelist_bootstrap_dns_server '1.2.3.4:99999' (expected IPv4 or IPv4:port), using default"},
      {"settings", "auto_fallback_source", "section", "section", nullptr},
      {"settings", "auto_fallback_source", "SECTION", "url", nullptr},
      {"settings", "auto_fallback_two_stage", "no", "true", nullptr},
      {"settings", "update_interval", "6h", "6h", nullptr},
  };
  for (const auto &c : cases) {
    std::string value = c.value;
    kestrelix(std::string("config ") + c.section + " '" + c.section + "'\n\toption " + c.option + " '" + value + "'\n");
    clear_log();
    config_record_ptr config = config_load_from_uci();
    ASSERT_TRUE(config) << c.option << "=" << value;
    std::string expected = c.expected ? c.expected : value;
    EXPECT_EQ(field_text(*config, c.option), expected) << c.section << "." << c.option << "=" << value;
    if (c.log) {
      EXPECT_TRUE(logged(c.log)) << c.option << "=" << value << "\n" << all_log();
    }
  }
}

TEST_F(LoaderTest, PlainDnsWithHostNameFailsTheLoad) {
  kestrelix("config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server 'dns.google'\n");
  EXPECT_FALSE(config_load_from_uci());
  EXPECT_TRUE(logged("Invalid dns_server 'dns.google' for dns_type=udp (plain DNS requires IPv4 or IPv4:port)"));
  EXPECT_EQ(marker(), "invalid_plain_dns_server");

  // A later good load clears the marker.
  kestrelix("config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '1.1.1.1:53'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->dns.dns_server), "1.1.1.1:53");
  EXPECT_EQ(text(c->dns.bootstrap_dns_server), "<none>");  // plain type: no bootstrap default
  EXPECT_EQ(marker(), "<none>");
}

TEST_F(LoaderTest, EncryptedDnsServerThatIsNoHostFallsBackToTheDefault) {
  kestrelix("config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'dns google'\n"
            "\toption bootstrap_dns_server 'nope'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->dns.dns_server), "dns.adguard-dns.com");
  EXPECT_TRUE(logged("Invalid dns_server 'dns google', using default 'dns.adguard-dns.com' for dns_type=doh"));
  EXPECT_EQ(text(c->dns.bootstrap_dns_server), "77.88.8.8");

  kestrelix("config engine 'engine'\n\toption dns_type 'udp'\n\toption bootstrap_dns_server 'nope'\n");
  clear_log();
  c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->dns.bootstrap_dns_server), "<none>");
  EXPECT_FALSE(logged("Invalid bootstrap_dns_server"));
}

TEST_F(LoaderTest, SectionWithPlainDnsHostNameFailsTheLoad) {
  kestrelix("config section 'a'\n\toption dns_type 'tcp'\n\toption dns_server 'resolver.example'\n");
  EXPECT_FALSE(config_load_from_uci());
  EXPECT_TRUE(logged("Invalid a: dns_type=tcp requires IPv4 or IPv4:port dns_server, got 'resolver.example'"));
  EXPECT_EQ(marker(), "invalid_plain_dns_server");
}

TEST_F(LoaderTest, InvalidFailoverFailsTheLoad) {
  kestrelix("config section 'a'\n\toption proxy_config_type 'url'\n"
            "\toption proxy_string 'trojan://pw@a.example:443'\n\toption failover_enabled '1'\n");
  EXPECT_FALSE(config_load_from_uci());
  EXPECT_TRUE(logged("Section a: invalid failover config: failover target is not configured"));
  EXPECT_EQ(marker(), "invalid_failover_config");
}

TEST_F(LoaderTest, DuplicateTargetsFailTheLoadWithTheirCount) {
  kestrelix("config section 'a'\n\tlist user_domains 'example.com'\n\tlist user_subnets '10.0.0.0/8'\n"
            "config section 'b'\n\tlist user_domains 'Example.COM'\n\tlist user_subnets '10.0.0.0/8'\n");
  EXPECT_FALSE(config_load_from_uci());
  EXPECT_TRUE(logged("Found 2 duplicate target(s) between sections, aborting"));
  EXPECT_EQ(marker(), "duplicate=2");

  // Restricted to different devices, the same targets are fine.
  kestrelix("config section 'a'\n\tlist user_domains 'example.com'\n\tlist list_source_ips '192.0.2.1'\n"
            "config section 'b'\n\tlist user_domains 'example.com'\n\tlist list_source_ips '192.0.2.2'\n");
  ASSERT_TRUE(config_load_from_uci());
  EXPECT_EQ(marker(), "<none>");
}

TEST_F(LoaderTest, BadSectionsAreSkippedAndListed) {
  const std::string long_name(33, 'n');
  kestrelix("config section 'good'\n"
            "config section '" + long_name + "'\n"
            "config section 'vpn_no_iface'\n\toption connection_type 'vpn'\n"
            "config section 'off'\n\toption enabled '0'\n"
            "config section '" + std::string(32, 'm') + "'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->section_count(), 2);
  EXPECT_EQ(strings(c->invalid_sections_skipped), (std::vector<std::string>{long_name, "vpn_no_iface"}));
  EXPECT_TRUE(logged("Section '" + long_name +
                     "' uci_name exceeds 32 chars (would cause nft set name collisions); skipping"));
  EXPECT_TRUE(logged("Section vpn_no_iface: VPN requires interface"));
  EXPECT_TRUE(logged("Section vpn_no_iface skipped due to UCI parse/validation failure"));
  EXPECT_TRUE(logged("Section off skipped (enabled=0)"));
}

// A package the store cannot read is no empty configuration: applying
// defaults without sections would tear the whole runtime down.
TEST_F(LoaderTest, UnreadablePackageFailsTheLoad) {
  kestrelix("config section 'bad-name'\n\toption enabled '1'\n");
  EXPECT_FALSE(config_load_from_uci());
  EXPECT_TRUE(logged("Failed to load UCI package kestrelix"));

  // A missing package is an empty one.
  std::filesystem::remove(tree.conf("kestrelix"));
  kx_uci_free_context();
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->section_count(), 0);
}

// A section whose options the memory cannot hold is skipped with its reason
// and the rest of the configuration loads; a package the memory cannot read
// at all (with no earlier load of it to answer from) fails the load with the
// loader's error, never the process.
TEST_F(LoaderTest, ASectionMemoryCannotHoldIsSkippedAndTheOthersLoad) {
  constexpr int kSubnets = 100000;
  std::string text =
      "config section 'small'\n\toption connection_type 'vpn'\n\toption interface 'wg0'\n"
      "\tlist user_domains 'video.example'\n"
      "config section 'big'\n\toption connection_type 'vpn'\n\toption interface 'wg1'\n";
  for (int i = 0; i < kSubnets; ++i)
    text += "\tlist user_subnets 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  kestrelix(text);
  {
    alloc_refusal_scope scope(text.size() / 2);
    EXPECT_FALSE(config_load_from_uci());
    EXPECT_TRUE(logged("Memory allocation failed"));
  }
  kx_uci_free_context();
  // The file can be read, the list's buffer (one string a subnet) cannot.
  const size_t limit = text.size() + 65536;
  ASSERT_GT(sizeof(std::string) * kSubnets, limit);
  {
    alloc_refusal_scope scope(limit);
    config_record_ptr c = config_load_from_uci();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->section_count(), 1);
    EXPECT_EQ(c->sections[0]->uci_name, "small");
    EXPECT_EQ(strings(c->invalid_sections_skipped), (std::vector<std::string>{"big"}));
    EXPECT_TRUE(logged("Failed to allocate user_subnets array"));
    EXPECT_TRUE(logged("Section big skipped due to UCI parse/validation failure"));
  }
  // With the memory there, the same package loads whole: the refused read
  // was not kept for it.
  kx_uci_free_context();
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->section_count(), 2);
  EXPECT_TRUE(c->invalid_sections_skipped.empty());

  // The engine's options have no section to skip: one the memory cannot
  // hold fails the load.
  std::string engine = "config engine 'engine'\n";
  for (int i = 0; i < kSubnets; ++i) engine += "\tlist excluded_lists x\n";
  kestrelix(engine);
  alloc_refusal_scope scope(engine.size() + 65536);
  EXPECT_FALSE(config_load_from_uci());
  EXPECT_TRUE(logged("Failed to allocate excluded_lists array"));
}

TEST_F(LoaderTest, DanglingSectionReferencesAreCleared) {
  kestrelix("config engine 'engine'\n\toption dns_main_via_outbound '1'\n\toption dns_main_outbound 'blk'\n"
            "\toption dns_bootstrap_via_outbound '1'\n\toption dns_bootstrap_outbound 'p'\n"
            "config settings 'settings'\n\toption auto_fallback_section 'off'\n"
            "\toption download_lists_via_proxy_section ''\n"
            "config section 'p'\n"
            "config section 'blk'\n\toption connection_type 'block'\n"
            "config section 'off'\n\toption enabled '0'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->dns_main_outbound), "<none>");
  EXPECT_TRUE(logged("engine.dns_main_outbound='blk' does not reference an enabled non-block section, clearing"));
  EXPECT_EQ(text(c->dns_bootstrap_outbound), "p");
  EXPECT_EQ(text(c->auto_fallback_section), "<none>");
  EXPECT_TRUE(logged("settings.auto_fallback_section='off' does not reference an enabled non-block section"));
  EXPECT_EQ(text(c->download_lists_via_proxy_section), "<none>");
  EXPECT_FALSE(logged("settings.download_lists_via_proxy_section="));
}

TEST_F(LoaderTest, DontTouchDhcpYieldsToDirectDns) {
  kestrelix("config engine 'engine'\n\toption use_kestrelix_dns_directly '1'\n\toption dont_touch_dhcp '1'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->dont_touch_dhcp);
  EXPECT_TRUE(logged("use_kestrelix_dns_directly=1 overrides dont_touch_dhcp=1"));
}

TEST_F(LoaderTest, GeoipAndCommunityListTokensAreCleaned) {
  kestrelix("config engine 'engine'\n\tlist excluded_geoip 'RU'\n\tlist excluded_geoip 'Germany'\n"
            "\tlist excluded_geoip 'Atlantis'\n\tlist excluded_community_lists 'News.Sites'\n"
            "\tlist excluded_community_lists 'ru-blocked_2'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(strings(c->excluded_geoip), (std::vector<std::string>{"ru", "germany"}));
  EXPECT_EQ(strings(c->excluded_community_lists), (std::vector<std::string>{"news_sites", "ru-blocked_2"}));
}

TEST_F(LoaderTest, MonitoredInterfacesSkipWarpAndPruneStaleState) {
  {
    runtime_state_txn txn;
    ASSERT_TRUE(txn.ok());
    json_ptr doc = json_parse_strict(R"({"ips":{"wg0":["10.0.0.2"],"old0":["10.9.9.9"]},"other":1})");
    json_object_object_add(txn.doc(), "interfaces", doc.release());
    ASSERT_EQ(txn.save(), 0);
  }
  kestrelix("config settings 'settings'\n\toption enable_bad_interface_monitoring '1'\n"
            "\tlist bad_interface_monitored_interfaces 'wg0'\n\tlist bad_interface_monitored_interfaces 'awg10'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(strings(c->bad_interface_monitored_interfaces), std::vector<std::string>{"wg0"});
  EXPECT_TRUE(logged("Skipping awg10 in generic monitored interfaces; dedicated WARP health handles it"));
  EXPECT_TRUE(logged("Monitored Interfaces check enabled: 1 interfaces"));
  {
    runtime_state_txn txn;
    ASSERT_TRUE(txn.ok());
    EXPECT_EQ(json_to_text(runtime_state_interfaces(false)), R"({"ips":{"wg0":["10.0.0.2"]},"other":1})");
  }
  // Monitoring off: nothing is kept, and an emptied "interfaces" goes away.
  {
    runtime_state_txn txn;
    json_object_object_del(runtime_state_interfaces(false), "other");
    txn.save();
  }
  kestrelix("config settings 'settings'\n\toption enable_bad_interface_monitoring '0'\n");
  ASSERT_TRUE(config_load_from_uci());
  runtime_state_txn txn;
  EXPECT_EQ(runtime_state_interfaces(false), nullptr);
}

TEST_F(LoaderTest, CustomInboundTagsFromUciAndFragments) {
  const std::string dir = "/tmp/kestrelix/custom-" + std::to_string(getpid()) + "-" +
                          std::to_string(reinterpret_cast<uintptr_t>(this));
  std::filesystem::create_directories(dir);
  tree.write(dir + "/10-extra.json",
             R"({"inbounds":[{"tag":"socks-in"},{"tag":"tproxy-in"},{"tag":"tproxy-in6"},{"tag":"web-in"}]})");
  tree.write(dir + "/not-added.json", R"({"inbounds":[{"tag":"hidden-in"}]})");
  tree.write(dir + "/broken.json", "{not json");
  tree.write(dir + "/.json", R"({"inbounds":[{"tag":"dot-in"}]})");
  tree.write(dir + "/20-dup.json", R"({"inbounds":[{"tag":"socks-in"}]})");
  kestrelix("config engine 'engine'\n\toption custom_config_dir '" + dir + "'\n\tlist custom_inbound_tags 'web-in'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  std::vector<std::string> tags = strings(c->custom_inbound_tags);
  std::sort(tags.begin() + 1, tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"web-in", "socks-in"}));
  EXPECT_TRUE(logged("Custom config skip auto-detect: not-added.json (not-add prefix)"));
  std::filesystem::remove_all(dir);
}

TEST_F(LoaderTest, OperaProxyFillsAnEmptyWhitelistSource) {
  const std::string script = tree.root + "/etc/init.d/opera-proxy";
  std::filesystem::create_directories(tree.root + "/etc/init.d");
  tree.write(script, "#!/bin/sh\n");
  chmod(script.c_str(), 0755);
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->whitelist_proxy), "http://127.0.0.1:18080");
  EXPECT_TRUE(c->whitelist_proxy_is_opera);

  kestrelix("config settings 'settings'\n\toption auto_fallback_source 'section'\n");
  c = config_load_from_uci();
  EXPECT_EQ(text(c->whitelist_proxy), "<none>");
  EXPECT_FALSE(c->whitelist_proxy_is_opera);
}

TEST_F(LoaderTest, WhitelistSourceWithoutACarrierIsRefusedOnce) {
  kestrelix("config settings 'settings'\n\toption whitelist_proxy 'wireguard://secret@host:51820'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  EXPECT_EQ(text(c->whitelist_proxy), "<none>");
  EXPECT_TRUE(logged("Unsupported settings.whitelist_proxy scheme wireguard://; whitelist bootstrap disabled"));
  EXPECT_FALSE(logged("secret"));

  kestrelix("config settings 'settings'\n\toption whitelist_proxy 'vless://id@host:443'\n");
  c = config_load_from_uci();
  EXPECT_EQ(text(c->whitelist_proxy), "vless://id@host:443");
}

TEST_F(LoaderTest, GlobalExcludesKeepValidEntriesAndCopies) {
  kestrelix("config engine 'engine'\n"
            "\tlist excluded_domains 'regexp:'\n\tlist excluded_domains 'full:.'\n\tlist excluded_domains 'ok.example'\n"
            "\tlist excluded_ips_text '10.0.0.0/8 # lan'\n\tlist excluded_ips_text '; note'\n"
            "\tlist excluded_ips_text '300.1.1.1'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  const apply_build start(*c);  // what an apply of the record starts from
  EXPECT_EQ(strings(start.global.excluded_domains), std::vector<std::string>{"ok.example"});
  EXPECT_EQ(strings(c->configured_excluded_domains), std::vector<std::string>{"ok.example"});
  EXPECT_EQ(strings(start.global.excluded_ips), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(strings(c->nft_excluded_ips), std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(config_test::ConfigTest::count_logged("global_excludes: skipping invalid domain entry"), 2);
  EXPECT_TRUE(logged("global_excludes: skipping invalid ip entry: '300.1.1.1'"));
  EXPECT_FALSE(logged("'note'"));
  EXPECT_TRUE(logged("Global excludes: 3 invalid entries skipped (see WARN above)"));
}

TEST_F(LoaderTest, DnsRecoveryOverrideKeepsTheConfiguredPairs) {
  kestrelix("config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'dns.google'\n");
  config_record_ptr c = config_load_from_uci();
  ASSERT_TRUE(c);
  config_dns_effective effective;
  config_apply_dns_override(c.get(), effective);
  EXPECT_FALSE(c->dns_override_active);

  effective.main_type = "udp";
  effective.main_server = "8.8.4.4";
  effective.main_replaced = true;
  config_apply_dns_override(c.get(), effective);
  EXPECT_TRUE(c->dns_override_active);
  EXPECT_TRUE(c->dns_override_main);
  EXPECT_FALSE(c->dns_override_bootstrap);
  EXPECT_EQ(text(c->dns.dns_type), "udp");
  EXPECT_EQ(text(c->dns.dns_server), "8.8.4.4");
  EXPECT_EQ(text(c->configured_dns_type), "doh");
  EXPECT_EQ(text(c->configured_dns_server), "dns.google");
  EXPECT_EQ(text(c->configured_bootstrap_dns_server), "77.88.8.8");
  EXPECT_TRUE(logged("Applied temporary DNS Recovery runtime override: main=yes bootstrap=no"));
}

// Route tls_spoof is written only for a 1.14 engine whose binary the probe
// found to decode it; the probe is not asked for an older engine, and no
// installed probe reads as "not accepted".
TEST_F(LoaderTest, TlsSpoofNeedsTheEngineToDecodeIt) {
  static bool answer = false;
  static int asked = 0;
  struct row {
    const char *version;
    bool install, accepts, want;
    int asks;
  } rows[] = {
      {"1.14.0", true, true, true, 1},   {"1.14.0", true, false, false, 1},
      {"1.13.9", true, true, false, 0},  {"1.14.0", false, true, false, 0},
  };
  kestrelix("config engine 'engine'\n");
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.version) + (r.install ? " probe " : " no probe ") + (r.accepts ? "yes" : "no"));
    answer = r.accepts;
    asked = 0;
    sing_box_version_update(r.version);
    sing_box_install_tls_spoof_probe(r.install ? +[] { return ++asked, answer; } : nullptr);
    config_record_ptr c = config_load_from_uci();
    sing_box_install_tls_spoof_probe(nullptr);
    sing_box_version_update(nullptr);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->singbox_tls_spoof, r.want);
    EXPECT_EQ(asked, r.asks);
  }
}

}  // namespace
