// The DNS block as the loader's records give it: goldens of the DNS file and
// the probe inbounds for a realistic and a hostile router, the defaults the
// block promises, and the rules' own edge cases.
#include "singbox/singbox_dns.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "config/apply_build.h"
#include "config/catch_all.h"
#include "core/bash_executor.h"
#include "core/singbox_binary.h"
#include "core/uci_access.h"
#include "cpu_cost.h"
#include "env_var_guard.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "platform/work_count.h"
#include "singbox/build_facts.h"
#include "singbox/list_dns_rules.h"
#include "singbox/singbox_dns_rules.h"
#include "singbox/split_config.h"
#include "tests/config/config_test_env.h"
#include "tests/core/net_test_env.h"
#include "tests/platform/ubus_test_util.h"

namespace {

std::string flat(json_object *value) {
  return json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The DNS part of a whole build, in the build's order, saved as split files.
std::string build_dns_files(const config_record &config, const std::string &dir) {
  json_ptr doc = sing_box_config_init();
  const apply_build build(config);
  const section_record *catch_all = config_find_catch_all_section(&config, build);
  bool no_fakeip = catch_all && apply_build_section(build, config, catch_all)->disable_fakeip;
  bool fakeip = config_fakeip_in_use(&config, build) != 0;
  EXPECT_EQ(singbox_dns_add_servers(doc.get(), &config, build, catch_all, no_fakeip), 1);
  sing_box_cm_add_direct_inbound(doc.get(), "dns-in", "127.0.0.42", 53);
  EXPECT_EQ(singbox_dns_add_health_inbounds(doc.get(), &config), 0);
  if (build.global.ipv6_effective) sing_box_cm_add_direct_inbound(doc.get(), "dns-in6", "::", 1053);
  sing_box_cm_add_direct_outbound(doc.get(), config.direct_mark);
  sing_box_cm_configure_route_full(doc.get(), "direct-out", true, nullptr, singbox_dns_main_server_tag(&config));
  singbox_dns_add_local_rules(doc.get(), &config, build, fakeip);
  EXPECT_EQ(singbox_dns_add_health_rules(doc.get(), &config), 0);
  EXPECT_EQ(singbox_dns_add_fallback_probes(doc.get()), 0);
  for (auto [s, b] : sections_with_builds(config, build))
    if (b.enabled && s != catch_all) section_add_dns_server(doc.get(), s, s->uci_name.c_str(), &config);
  singbox_dns_add_terminal_rules(doc.get(), &config, build, fakeip);
  json_object_object_add(doc.get(), "experimental", json_object_new_object());
  split_config_t *split = split_config_from_document(std::move(doc));
  EXPECT_EQ(split_config_save(split, dir.c_str()), 0);
  split_config_free(split);
  return dir;
}

void expect_golden(const std::string &file, const std::string &golden_name) {
  std::string actual = slurp(file);
  const std::string golden = std::string(KX_SOURCE_DIR) + "/tests/fixtures/singbox/" + golden_name;
  if (getenv("KX_UPDATE_GOLDEN")) {
    std::ofstream(golden) << actual;
    return;
  }
  EXPECT_EQ(actual, slurp(golden)) << golden_name;
}

class SingboxDnsTest : public config_test::ConfigTest {};

// KX_UPDATE_GOLDEN=1 writes the goldens after a deliberate change.
TEST_F(SingboxDnsTest, FixtureRoutersMatchTheirGoldens) {
  for (const char *fixture : {"realistic", "hostile"}) {
    copy_fixture(fixture);
    config_record_ptr config = config_load_from_uci();
    ASSERT_TRUE(config) << fixture;
    std::string dir = build_dns_files(*config, tree.root + "/" + fixture);
    expect_golden(dir + "/10-dns.json", std::string(fixture) + ".10-dns.json");
    expect_golden(dir + "/20-inbounds.json", std::string(fixture) + ".20-inbounds.json");
  }
}

TEST_F(SingboxDnsTest, DefaultsGiveDohResolvedByTheUdpBootstrap) {
  kestrelix("config settings 'settings'\nconfig engine 'engine'\n");
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config);
  json_ptr doc = sing_box_config_init();
  ASSERT_EQ(singbox_dns_add_servers(doc.get(), config.get(), apply_build(*config), nullptr, false), 1) << all_log();
  json_object *main = singbox_dns_find_server(doc.get(), "dns-main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(std::string(json_object_get_string(json_object_object_get(main, "type"))), "https");
  EXPECT_EQ(std::string(json_object_get_string(json_object_object_get(main, "path"))), "/dns-query");
  EXPECT_EQ(std::string(json_object_get_string(json_object_object_get(main, "domain_resolver"))), "bootstrap-dns");
  EXPECT_EQ(flat(singbox_dns_find_server(doc.get(), "bootstrap-dns")),
            R"({"type":"udp","tag":"bootstrap-dns","server":"77.88.8.8","server_port":53,"detour":"direct-out"})");
  for (const char *tag : {"bootstrap-health-direct", "dns-main-health-direct", "dns-original-main",
                          "dns-original-bootstrap"})
    EXPECT_NE(singbox_dns_find_server(doc.get(), tag), nullptr) << tag;
}

TEST_F(SingboxDnsTest, PlainDnsWithoutRecoveryHasOnlyItsOwnServers) {
  kestrelix("config settings 'settings'\n\toption dns_recovery_enabled '0'\n"
            "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '9.9.9.9'\n"
            "\toption dns_hijack '0'\n");
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config);
  json_ptr doc = sing_box_config_init();
  ASSERT_EQ(singbox_dns_add_servers(doc.get(), config.get(), apply_build(*config), nullptr, false), 1);
  ASSERT_EQ(singbox_dns_add_health_inbounds(doc.get(), config.get()), 0);
  ASSERT_EQ(singbox_dns_add_health_rules(doc.get(), config.get()), 0);
  json_object *dns = json_object_object_get(doc.get(), "dns");
  EXPECT_EQ(flat(json_object_object_get(dns, "servers")),
            R"([{"type":"udp","tag":"dns-main","server":"9.9.9.9","server_port":53,"detour":"direct-out"},)"
            R"({"type":"udp","tag":"dns-main-health-direct","server":"9.9.9.9","server_port":53,)"
            R"("detour":"direct-out"}])");
  EXPECT_EQ(flat(json_object_object_get(dns, "rules")),
            R"([{"inbound":"dns-health-main-in","disable_cache":true,"action":"route","server":"dns-main"},)"
            R"({"inbound":"dns-health-main-direct-in","disable_cache":true,"action":"route",)"
            R"("server":"dns-main-health-direct"}])");
}

// Each engine option set gives a DNS block that the stand-in of the matching
// sing-box version accepts without a word.
TEST_F(SingboxDnsTest, EngineOptionSetsPassTheEngineCheckSilently) {
  struct row {
    const char *name, *uci, *version;
    bool v114;
  } rows[] = {
      {"doh default", "config settings 'settings'\nconfig engine 'engine'\n", "1.14.0", true},
      {"udp without recovery",
       "config settings 'settings'\n\toption dns_recovery_enabled '0'\n"
       "config engine 'engine'\n\toption dns_type 'udp'\n\toption dns_server '1.1.1.1'\n",
       "1.14.0", true},
      {"runtime fallback 1.14",
       "config settings 'settings'\nconfig engine 'engine'\n\toption dns_runtime_fallback_enabled '1'\n",
       "1.14.0", true},
      {"runtime fallback 1.13",
       "config settings 'settings'\nconfig engine 'engine'\n\toption dns_runtime_fallback_enabled '1'\n",
       "1.13.0", false},
      {"selective ipv6",
       "config settings 'settings'\nconfig engine 'engine'\n"
       "config section 'v6'\n\toption connection_type 'vpn'\n\toption interface 'wg0'\n"
       "\toption ipv6_enabled '1'\n\toption catch_all '1'\n",
       "1.14.0", true},
  };
  std::string binary;
  ASSERT_EQ(singbox_binary_path(binary), 1);
  for (const row &r : rows) {
    kestrelix(r.uci);
    config_record_ptr config = config_load_from_uci();
    ASSERT_TRUE(config) << r.name;
    config->singbox_at_least_1_14 = r.v114;
    std::string dir = build_dns_files(*config, tree.root + "/" + std::to_string(&r - rows));
    setenv("KX_SINGBOX_VERSION", r.version, 1);
    // The fallback DNS type is an optional feature of the sing-box build.
    setenv("KX_SINGBOX_TAGS",
           "with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api,with_dns_fallback", 1);
    std::string output;
    int rc = command_run_argv_timeout({binary, "check", "-C", dir, "--disable-color"}, 30000, &output, 4096);
    unsetenv("KX_SINGBOX_VERSION");
    unsetenv("KX_SINGBOX_TAGS");
    EXPECT_EQ(rc, 0) << r.name << ": " << output;
    EXPECT_EQ(output, "") << r.name;
  }
}

// Domain sections of distinct names, some named again, then dnsmasq's
// address entries: each name once, in the order first met, for a few
// lookups apiece (the store's own included), where a search of the names
// kept per name takes n * n / 2.
TEST_F(SingboxDnsTest, LocalNamesAreKeptOnceEachForAFewLookupsApiece) {
  constexpr int kNames = 2000;
  std::string dhcp = "config dnsmasq\n\tlist address '/n7.lan/10.0.0.7'\n\tlist address '/extra.lan/10.0.0.8'\n";
  std::string want;
  int sections = 0;
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "n" + std::to_string(i) + ".lan";
    dhcp += "config domain\n\toption name '" + name + "'\n\toption ip '10.0.1.1'\n";
    if (i % 10 == 0) dhcp += "config domain\n\toption name 'n0.lan'\n\toption ip '10.0.1.2'\n";
    sections += i % 10 == 0 ? 2 : 1;
    want += (want.empty() ? "\"" : ",\"") + name + "\"";
  }
  package("dhcp", dhcp);
  kestrelix("config settings 'settings'\nconfig engine 'engine'\n");
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config);
  json_ptr suffixes(json_object_new_array()), names(json_object_new_array());
  const work_meter lookups(work_reader::text_lookup);
  EXPECT_EQ(singbox_dns_collect_local_domains(suffixes.get(), names.get(), config.get()), kNames + 1);
  EXPECT_LE(lookups.units(), 16u * sections);
  EXPECT_EQ(flat(names.get()), "[" + want + ",\"extra.lan\"]");
}

// Many pools of two interfaces, and all three rules that read the local
// names (the local step, the excluded sources, the fully routed client):
// the bus is asked once in the build, for every interface at once, and the
// pools' reverse zone is the one their device's address gives.
TEST_F(SingboxDnsTest, EachPoolInterfaceIsAskedForOncePerBuild) {
  const std::string calls = tree.root + "/ubus.calls";
  const std::string bin = tree.root + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // The platform's command without the interfaces' objects: each pool's
  // device comes from the network package.
  tree.write(bin + "/ubus", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\necho 'Command failed: Not found' >&2\nexit 4\n");
  ASSERT_EQ(chmod((bin + "/ubus").c_str(), 0755), 0);
  const env_var_guard path_guard({"PATH"});
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  package("network", "config interface 'lan'\n\toption device 'lo'\nconfig interface 'guest'\n\toption device 'lo'\n");
  std::string dhcp = "config dhcp 'wan'\n\toption interface 'wan'\n\toption ignore '1'\n";
  for (int i = 0; i < 20; ++i)
    for (const char *iface : {"lan", "guest"})
      dhcp += std::string("config dhcp '") + iface + std::to_string(i) + "'\n\toption interface '" + iface + "'\n";
  package("dhcp", dhcp);
  kestrelix("config settings 'settings'\nconfig engine 'engine'\n\toption dns_hijack '1'\n"
            "\tlist global_excluded_src_ips '192.168.1.50'\n"
            "config section 'fr'\n\toption connection_type 'proxy'\n\toption proxy_config_type 'url'\n"
            "\toption proxy_string 'trojan://a@a.example.net:443?sni=a.example.net#A'\n"
            "\tlist fully_routed_ips '192.0.2.10'\n");
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config);
  const apply_build build(*config);
  ASSERT_TRUE(list_dns_rules_has_fully_routed_ips(config.get(), build));
  json_ptr doc = sing_box_config_init();
  ASSERT_TRUE(singbox_dns_add_local_rules(doc.get(), config.get(), build, false));
  EXPECT_EQ(slurp(calls), "call network.interface dump\n");
  const std::string rules = flat(json_object_object_get(json_object_object_get(doc.get(), "dns"), "rules"));
  size_t zones = 0;
  for (size_t at = rules.find("\"domain_suffix\":[\".127.in-addr.arpa\"]"); at != std::string::npos;
       at = rules.find("\"domain_suffix\":[\".127.in-addr.arpa\"]", at + 1))
    ++zones;
  EXPECT_EQ(zones, 3u) << rules;
}

// The platform's bus as netifd fills it: each pool's device is the one the
// one dump of every interface gives (the layer-3 device, else the device of
// an interface that is down), not the network package's; an interface the
// dump does not know falls back to the package. Each device has a network
// of its own, so the zones tell which device each pool was given.
TEST_F(SingboxDnsTest, PoolDevicesComeFromOneDumpOfEveryInterface) {
  net_test::veth_peer up(171), down(172), unknown(173), stale(174);
  ASSERT_TRUE(up.ok && down.ok && unknown.ok && stale.ok);
  ubus_test_broker broker;
  ASSERT_TRUE(broker.start());
  const std::string fixtures = tree.root + "/fixtures", bin = tree.root + "/bin", calls = tree.root + "/ubus.calls";
  ASSERT_EQ(mkdir(fixtures.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  tree.write(fixtures + "/network.interface.lan.json", R"({"status": {"up": true, "l3_device": ")" + up.local +
                                                           R"(", "device": ")" + stale.local + R"("}})");
  tree.write(fixtures + "/network.interface.guest.json",
             R"({"status": {"up": false, "device": ")" + down.local + R"("}})");
  const std::string ready = tree.root + "/fixtures.out";
  const pid_t server = ubus_test_spawn({ubus_test_double("ubus_fixtures"), "-s", broker.sock, fixtures}, ready);
  ASSERT_GT(server, 0);
  for (int i = 0; i < 500 && slurp(ready).rfind("ready", 0) != 0; ++i) usleep(10000);
  ASSERT_EQ(slurp(ready).rfind("ready", 0), 0u);
  tree.write(bin + "/ubus", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexec '" + ubus_test_double("ubus") +
                                "' -s '" + broker.sock + "' \"$@\"\n");
  ASSERT_EQ(chmod((bin + "/ubus").c_str(), 0755), 0);
  const env_var_guard path_guard({"PATH"});
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  package("network", "config interface 'lan'\n\toption device '" + stale.local + "'\nconfig interface 'other'\n"
                     "\toption device '" + unknown.local + "'\n");
  package("dhcp", "config dhcp 'lan'\n\toption interface 'lan'\nconfig dhcp 'guest'\n\toption interface 'guest'\n"
                  "config dhcp 'other'\n\toption interface 'other'\n");
  kestrelix("config settings 'settings'\nconfig engine 'engine'\n\tlist source_network_interfaces 'nosuch0'\n");
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config);
  tree.write(calls, "");
  json_ptr suffixes(json_object_new_array());
  singbox_dns_collect_lan_ptr_suffixes(suffixes.get(), config.get());
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  EXPECT_EQ(flat(suffixes.get()),
            R"([".0.171.10.in-addr.arpa",".0.172.10.in-addr.arpa",".0.173.10.in-addr.arpa"])");
  EXPECT_EQ(slurp(calls), "call network.interface dump\n");
}

// Pools that each name an interface of their own, against as many pools of
// the same size that all name one, netifd's dump listing every one of them
// in name order: each interface's device and each device's address are
// found in what one dump of the bus and one read of the kernel's addresses
// gave, a few lookups each, and no pool starts a process. Asked per
// interface name, each pool started `ubus`; looked up by a scan of the
// dump, each pool of its own read half of it (the others its first entry).
TEST_F(SingboxDnsTest, PoolsOfDistinctInterfacesCostWhatPoolsOfOneCost) {
  constexpr int kPools = 10000;
  const std::string calls = tree.root + "/ubus.calls", bin = tree.root + "/bin", dump = tree.root + "/dump.json";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  auto listed = [](int i) { return "w" + std::to_string(100000 + i); };
  std::string interfaces;
  for (int i = 0; i < kPools; ++i)
    interfaces += std::string(i ? "," : "") + R"({"interface":")" + listed(i) + R"(","up":true,"l3_device":"lo"})";
  tree.write(dump, R"({"interface":[)" + interfaces + "]}\n");
  // The platform's command as netifd answers it: the dump, and no object
  // of its own for any interface.
  tree.write(bin + "/ubus", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n"
                            "[ \"$*\" = 'call network.interface dump' ] && exec cat '" + dump + "'\n"
                            "echo 'Command failed: Not found' >&2\nexit 4\n");
  ASSERT_EQ(chmod((bin + "/ubus").c_str(), 0755), 0);
  const env_var_guard path_guard({"PATH"});
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  auto pools = [&](bool distinct) {
    std::string dhcp;
    for (int i = 0; i < kPools; ++i)
      dhcp += "config dhcp 'p" + std::to_string(100000 + i) + "'\n\toption interface '" +
              listed(distinct ? i : 0) + "'\n";
    return dhcp;
  };
  const std::string crafted = pools(true), benign = pools(false);
  ASSERT_EQ(crafted.size(), benign.size());
  kestrelix("config settings 'settings'\nconfig engine 'engine'\n");
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config);
  auto collect = [&](const std::string &dhcp, cpu_clock *clock) {
    package("dhcp", dhcp);
    // The package is read before the clock starts: its parse costs the same for both.
    std::string loaded;
    EXPECT_EQ(kx_uci_get("dhcp", "p100000", "interface", loaded), 0);
    if (clock) clock->restart();
    json_ptr suffixes(json_object_new_array());
    singbox_dns_collect_lan_ptr_suffixes(suffixes.get(), config.get());
    return flat(suffixes.get());
  };
  const work_meter lookups(work_reader::text_lookup);
  EXPECT_EQ(collect(crafted, nullptr), "[\".127.in-addr.arpa\"]");
  EXPECT_LE(lookups.units(), 32u * kPools) << lookups.units();
  EXPECT_EQ(slurp(calls), "call network.interface dump\n");
  EXPECT_EQ(collect(benign, nullptr), "[\".127.in-addr.arpa\"]");
  const double ratio = cpu_cost_ratio([&](cpu_clock &clock) { collect(crafted, &clock); },
                                      [&](cpu_clock &clock) { collect(benign, &clock); });
  EXPECT_LE(ratio, CPU_COST_RATIO_MAX);
}

TEST(SingboxDnsRules, ReverseZonesOfPrivateNetworksOnly) {
  struct row {
    const char *address, *netmask, *want;
  } rows[] = {
      {"192.168.1.1", "255.255.255.0", ".1.168.192.in-addr.arpa"},
      {"10.1.2.3", "255.0.0.0", ".10.in-addr.arpa"},
      {"172.20.5.1", "255.255.0.0", ".20.172.in-addr.arpa"},
      {"172.32.0.1", "255.255.0.0", nullptr},
      {"8.8.8.8", "255.255.255.0", nullptr},
      {"192.168.1.1", "0.255.255.255", nullptr},
  };
  for (const row &r : rows) {
    json_ptr suffixes(json_object_new_array());
    singbox_dns_add_ptr_suffix(suffixes.get(), r.address, r.netmask, "br-lan");
    singbox_dns_add_ptr_suffix(suffixes.get(), r.address, r.netmask, "second pool, same subnet");
    EXPECT_EQ(flat(suffixes.get()), r.want ? std::string("[\"") + r.want + "\"]" : "[]") << r.address;
  }
}

}  // namespace
