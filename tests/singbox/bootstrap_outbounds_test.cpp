// The bootstrap sing-box configurations: the standalone carrier document for
// a section (accepted by the stand-in's check), legacy manual and chained
// sections in it, the whitelist pool ordered by the member that worked last,
// and the whitelist runtime merged into the main document.
#include "config/apply_build.h"
#include "singbox/bootstrap_outbounds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config_loader.h"
#include "config/section_pools.h"
#include "config/section_record.h"
#include "config/section_utils.h"
#include "core/runtime_state.h"
#include "engine/engine_test_util.h"
#include "core/logger.h"
#include "log_capture.h"
#include "proxy/link_parser.h"
#include "singbox/section_proxy_runtime.h"
#include "singbox/singbox_check.h"
#include "xray/xray_bridge_runtime.h"
#include "tests/singbox/singbox_doc_reader.h"
#include "singbox/singbox_dns.h"

namespace fs = std::filesystem;

namespace {

const char kBase[] = R"(
config settings 'settings'
config engine 'engine'
	option dns_type 'udp'
	option dns_server '9.9.9.9'
)";

class BootstrapOutbounds : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    install_singbox();
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    singbox_bootstrap_snapshot_install(nullptr);
    log_capture_stop();
    EngineEnv::TearDown();
  }
  config_record_ptr load() {
    config_record_ptr config = config_load_from_uci();
    EXPECT_TRUE(config);
    if (!config) return config;
    results = apply_build(*config);
    for (auto [s, b] : sections_with_builds(*config, results))
      if (s && b.enabled) config_proxies_build_section_pool(s, b, subscription_transport{}, config.get());
    return config;
  }
  // The build beside a section of the configuration load() returned last.
  section_build &of(config_record *c, const section_record *s) { return *apply_build_section(results, *c, s); }
  apply_build results;  // what the apply builds for the configuration load() returned last
  static section_record *section(config_record *c, const std::string &name) {
    for (auto &s : c->sections)
      if (s->uci_name == name) return s.get();
    return nullptr;
  }
  // The stand-in's check of the document saved as one file.
  int check(json_object *doc, const std::string &name) {
    const std::string dir = tree.root + "/check-" + name;
    fs::create_directories(dir);
    std::ofstream(dir + "/config.json") << json_object_to_json_string(doc);
    return singbox_gen_check_config(dir.c_str(), name.c_str());
  }
  // A whitelist section with a pool of three members.
  static standalone_section_ptr whitelist_pool() {
    standalone_section_ptr stand_in = std::make_shared<standalone_section>();
    stand_in->section.reset(new section_record());
    section_record *s = stand_in->section.get();
    s->uci_name = "bootstrap-whitelist";
    s->enabled = true;
    s->connection_type = SECTION_TYPE_PROXY;
    s->proxy_config_type = std::string("subscription");
    std::vector<ProxyConfigPtr> pool;
    for (const char *link : {"trojan://pw@a.example.net:443?sni=a.example.net#A",
                             "trojan://pw@b.example.net:443?sni=b.example.net#B",
                             "trojan://pw@c.example.net:443?sni=c.example.net#C"})
      pool.push_back(proxy_parse_url_labeled(link, "bootstrap-whitelist"));
    config_proxies_set_section_pool(s, stand_in->build, std::move(pool));
    return stand_in;
  }
};

TEST_F(BootstrapOutbounds, StandaloneCarrierForASectionPassesTheCheck) {
  write_uci(std::string(kBase) + R"(
config section 's'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@s.example.net:443?sni=s.example.net#S'
)");
  config_record_ptr c = load();
  ASSERT_TRUE(c);
  json_ptr doc = singbox_sections_build_bootstrap_config(c.get(), results, section(c.get(), "s"), of(c.get(), section(c.get(), "s")), nullptr, 19999, false);
  ASSERT_TRUE(doc);
  json_object *in = find_tagged(doc.get(), "inbounds", "mixed-in");
  EXPECT_EQ(str(in, "listen"), "127.0.0.2");
  EXPECT_EQ(json_object_get_int(member(in, "listen_port")), 19999);
  EXPECT_EQ(str(member(doc.get(), "route"), "final"), "s__section");
  EXPECT_NE(find_tagged(doc.get(), "outbounds", "s__section"), nullptr);
  EXPECT_EQ(json_object_get_int64(member(find_tagged(doc.get(), "outbounds", "direct-out"), "routing_mark")), 0x20000);
  // The carrier serves the bootstrap DNS endpoint only while no main
  // sing-box owns it.
  EXPECT_NE(find_tagged(doc.get(), "inbounds", "bootstrap-runtime-dns-in"), nullptr);
  EXPECT_TRUE(logged("Bootstrap via section: route=s__section dns-main=direct-out bootstrap-dns=direct-out resolver="));
  EXPECT_EQ(check(doc.get(), "standalone"), 0);

  json_ptr beside = singbox_sections_build_bootstrap_config(c.get(), results, section(c.get(), "s"), of(c.get(), section(c.get(), "s")), nullptr, 20001, true);
  ASSERT_TRUE(beside);
  EXPECT_EQ(find_tagged(beside.get(), "inbounds", "bootstrap-runtime-dns-in"), nullptr);

  for (int port : {0, 65536})
    EXPECT_FALSE(singbox_sections_build_bootstrap_config(c.get(), results, section(c.get(), "s"), of(c.get(), section(c.get(), "s")), nullptr, port, false));
}

TEST_F(BootstrapOutbounds, WhitelistPoolStartsWithTheMemberThatWorkedLast) {
  write_uci(kBase);
  config_record_ptr c = load();
  ASSERT_TRUE(c);
  standalone_section_ptr wl = whitelist_pool();
  json_ptr first = singbox_sections_build_bootstrap_config(c.get(), results, wl->section.get(), wl->build, nullptr, 19999, false);
  ASSERT_TRUE(first);
  json_object *group = find_tagged(first.get(), "outbounds", "bootstrap-whitelist__section__auto");
  ASSERT_NE(group, nullptr) << json_object_to_json_string(first.get());
  const std::vector<std::string> members = strings_of(member(group, "outbounds"));
  ASSERT_EQ(members.size(), 3u);

  {
    // What the carrier's readiness gate stores for the member it verified.
    runtime_state_txn txn;
    ASSERT_TRUE(txn.ok());
    json_object *boot = json_object_new_object();
    json_object_object_add(boot, "whitelist_preferred_member", json_object_new_string(members[2].c_str()));
    json_object_object_add(txn.doc(), "bootstrap", boot);
    ASSERT_EQ(txn.save(), 0);
  }
  json_ptr again = singbox_sections_build_bootstrap_config(c.get(), results, wl->section.get(), wl->build, nullptr, 19999, false);
  ASSERT_TRUE(again);
  group = find_tagged(again.get(), "outbounds", "bootstrap-whitelist__section__auto");
  EXPECT_EQ(strings_of(member(group, "outbounds")), (std::vector<std::string>{members[2], members[0], members[1]}));
  EXPECT_TRUE(logged("Section bootstrap-whitelist bootstrap: preferred previous working member " + members[2]));
  EXPECT_EQ(check(again.get(), "whitelist"), 0);
}

TEST_F(BootstrapOutbounds, MergedWhitelistRuntime) {
  write_uci(kBase);
  config_record_ptr c = load();
  ASSERT_TRUE(c);
  static standalone_section_ptr snapshot;
  snapshot = whitelist_pool();
  singbox_bootstrap_snapshot_install([]() {
    singbox_bootstrap_snapshot s;
    s.active = true;
    s.mode = 2;
    s.section = "bootstrap-whitelist";
    s.whitelist_section = snapshot;
    return s;
  });
  json_ptr doc = sing_box_config_init();
  ASSERT_EQ(sing_box_cm_add_direct_outbound(doc.get(), 0x20000), 0);
  ASSERT_EQ(singbox_gen_add_merged_bootstrap_runtime(doc.get(), c.get(), results, {}), 0);
  json_object *selector = find_tagged(doc.get(), "outbounds", "bootstrap");
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(strings_of(member(selector, "outbounds")), std::vector<std::string>{"bootstrap-whitelist__section"});
  EXPECT_EQ(str(find_tagged(doc.get(), "inbounds", "bootstrap-in"), "listen"), "127.0.0.2");
  EXPECT_TRUE(logged("Merged bootstrap runtime is active on socks5://127.0.0.2:19999 (mode=whitelist)"));

  // Without its snapshot the whitelist runtime cannot be merged.
  snapshot.reset();
  json_ptr bare = sing_box_config_init();
  EXPECT_EQ(singbox_gen_add_merged_bootstrap_runtime(bare.get(), c.get(), results, {}), -1);
  EXPECT_TRUE(logged("Bootstrap runtime whitelist mode has no section snapshot"));
}

TEST_F(BootstrapOutbounds, LegacyManualSectionCarriesTheCarrier) {
  write_uci(std::string(kBase) + R"(
config section 'legacy'
	option connection_type 'proxy'
	option protocol 'trojan'
	option server 'l.example.net'
	option server_port '443'
	option password 'pw'
	option tls_enabled '1'
	option tls_sni 'l.example.net'
config section 'odd'
	option connection_type 'proxy'
	option protocol 'wireguard'
	option server 'o.example.net'
	option server_port '51820'
)");
  config_record_ptr c = load();
  ASSERT_TRUE(c);
  json_ptr doc = singbox_sections_build_bootstrap_config(c.get(), results, section(c.get(), "legacy"), of(c.get(), section(c.get(), "legacy")), nullptr, 19999, false);
  ASSERT_TRUE(doc);
  json_object *out = find_tagged(doc.get(), "outbounds", "legacy__section");
  ASSERT_NE(out, nullptr) << json_object_to_json_string(doc.get());
  EXPECT_EQ(str(out, "type"), "trojan");
  EXPECT_EQ(str(out, "server"), "l.example.net");
  EXPECT_EQ(str(member(out, "tls"), "server_name"), "l.example.net");
  EXPECT_EQ(str(member(doc.get(), "route"), "final"), "legacy__section");
  EXPECT_EQ(check(doc.get(), "legacy"), 0);

  EXPECT_FALSE(singbox_sections_build_bootstrap_config(c.get(), results, section(c.get(), "odd"), of(c.get(), section(c.get(), "odd")), nullptr, 19999, false));
  EXPECT_TRUE(logged("Section odd bootstrap: unsupported legacy protocol wireguard"));
  EXPECT_TRUE(logged("Bootstrap via section: failed to build dependency odd"));
}

// A chained section's carrier dials through its second hop like the main
// runtime does; members that cannot take a detour stay as they are.
TEST_F(BootstrapOutbounds, ChainedSectionsInTheCarrier) {
  const std::string hop = R"({"type":"socks","tag":"x","server":"hop.example.net","server_port":1080})";
  write_uci(std::string(kBase) + R"(
config section 'json'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@a.example.net:443?sni=a.example.net#A'
	option chain_type 'proxy'
	option chain_proxy_type 'outbound'
	option chain_outbound_json ')" + hop + R"('
config section 'link'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@b.example.net:443?sni=b.example.net#B'
	option chain_type 'proxy'
	option chain_proxy_type 'url'
	option chain_proxy 'trojan://pw@hop.example.net:443?sni=hop.example.net#H'
config section 'vpn'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@c.example.net:443?sni=c.example.net#C'
	option chain_type 'vpn'
	option chain_interface 'wg0'
config section 'nowhere'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@d.example.net:443?sni=d.example.net#D'
	option chain_type 'vpn'
config section 'local'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'socks5://127.0.0.1:1080#L'
	option chain_type 'proxy'
	option chain_proxy_type 'outbound'
	option chain_outbound_json ')" + hop + R"('
config section 'bridged'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@e.example.net:443?sni=e.example.net#E'
	option chain_type 'proxy'
	option chain_proxy_type 'outbound'
	option chain_outbound_json ')" + hop + R"('
)");
  config_record_ptr c = load();
  ASSERT_TRUE(c);
  // What the apply's xray preparation leaves: the parsed chain proxy and its
  // prepared outbound, and a member already running on an xray bridge.
  section_record *link = section(c.get(), "link");
  ASSERT_NE(link, nullptr);
  section_proxy_runtime_prepare_chain_proxy(link, of(c.get(), link));
  section_proxy_runtime_prepare_chain_artifacts(link, of(c.get(), link));
  section_record *bridged = section(c.get(), "bridged");
  ASSERT_NE(bridged, nullptr);
  ASSERT_EQ(of(c.get(), bridged).parsed_proxies.size(), 1u);
  ProxyConfig *on_xray = of(c.get(), bridged).parsed_proxies[0].get();
  on_xray->force_xray = true;
  on_xray->xray_bridge_port = 20200;
  on_xray->xray_bridge_state = XRAY_BRIDGE_EMITTED;

  struct row {
    const char *name;
    bool built;
    const char *detour_type;  // the second hop's type, nullptr: no second hop
    bool member_detour;       // the section's outbound dials through it
    const char *line;         // a line the row must log
  } rows[] = {
      {"json", true, "socks", true, nullptr},
      {"link", true, "trojan", true, nullptr},
      {"vpn", true, "direct", true, nullptr},
      {"nowhere", false, nullptr, false, "Section nowhere bootstrap: failed to add chain outbound"},
      {"local", true, nullptr, false, "Section local bootstrap: leaving 1 local loopback outbound(s) unchained"},
      {"bridged", true, nullptr, false,
       "Section bridged bootstrap: skipping sing-box chain detour because xray owns all chain-eligible runtime "
       "outbounds"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture_clear();
    json_ptr doc = singbox_sections_build_bootstrap_config(c.get(), results, section(c.get(), r.name), of(c.get(), section(c.get(), r.name)), nullptr, 19999, false);
    if (r.line) {
      EXPECT_TRUE(logged(r.line));
    }
    if (!r.built) {
      EXPECT_FALSE(doc);
      EXPECT_TRUE(logged(std::string("Bootstrap via section: failed to build dependency ") + r.name));
      continue;
    }
    ASSERT_TRUE(doc);
    const std::string detour = std::string("detour_") + r.name;
    json_object *second = find_tagged(doc.get(), "outbounds", detour);
    json_object *main = find_tagged(doc.get(), "outbounds", std::string(r.name) + "__section");
    ASSERT_NE(main, nullptr);
    if (r.detour_type) {
      ASSERT_NE(second, nullptr) << json_object_to_json_string(doc.get());
      EXPECT_EQ(str(second, "type"), r.detour_type);
      if (std::string(r.detour_type) == "direct") {
        EXPECT_EQ(str(second, "bind_interface"), "wg0");
      }
    } else {
      EXPECT_EQ(second, nullptr) << json_object_to_json_string(doc.get());
    }
    EXPECT_EQ(str(main, "detour"), r.member_detour ? detour : "");
    EXPECT_EQ(check(doc.get(), r.name), 0);
  }
}

}  // namespace
