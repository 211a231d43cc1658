// The whole sing-box configuration on fixture routers: split goldens that the
// sing-box stand-in accepts with every list rule set present, the routing
// mark on every outbound that leaves the router, the Clash API exposure, and
// the section groups, tags and degrade paths on small documents.
#include "config/apply_build.h"
#include "singbox/config_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "config/config_loader.h"
#include "config/section_pools.h"
#include "config/section_utils.h"
#include "config/singbox_version.h"
#include "config/status_cache.h"
#include "core/json_helpers.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "engine/config_check_cache.h"
#include "engine/runtime_probes.h"
#include "engine/engine_test_util.h"
#include "lists/list_names.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "proxy/link_parser.h"
#include "singbox/bootstrap_outbounds.h"
#include "singbox/chain_detours.h"
#include "singbox/singbox_check.h"
#include "tests/singbox/singbox_doc_reader.h"
#include "singbox/singbox_fallback.h"
#include "singbox/split_config.h"
#include "singbox/split_config_stage.h"
#include "xray/xray_bridge_runtime.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_loopback(const std::string &server) { return server.rfind("127.", 0) == 0 || server == "::1" || server == "localhost"; }

class ConfigBuild : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    singbox = install_singbox();
    log_capture_start();
  }
  void TearDown() override {
    log_capture_stop();
    EngineEnv::TearDown();
  }

  config_record_ptr load_fixture(const std::string &dir) {
    for (const auto &entry : fs::directory_iterator(std::string(KX_SOURCE_DIR) + "/tests/fixtures/config/" + dir))
      fs::copy_file(entry.path(), tree.conf(entry.path().filename().string()), fs::copy_options::overwrite_existing);
    kx_uci_free_context();
    return load();
  }
  config_record_ptr load() {
    config_record_ptr config = config_load_from_uci();
    EXPECT_TRUE(config);
    if (config) start_build(config.get());
    return config;
  }
  // A new apply's build for the configuration, as far as the pool stage.
  void start_build(config_record *config) {
    results = apply_build(*config);
    results_config.clear();
    for (const auto &s : config->sections) results_config.push_back(s.get());
    // What the pool stage of an apply does for sources that need no network.
    for (auto [s, b] : sections_with_builds(*config, results)) {
      if (!s || !b.enabled) continue;
      if (s->connection_type == SECTION_TYPE_URLTEST) config_proxies_build_urltest_pool(s, b);
      else if (s->connection_type == SECTION_TYPE_PROXY && !section_is_subscription_pool(s, b))
        config_proxies_build_single_source(s, b, config);
      if (text_set(s->failover_proxy) && !text_is(s->failover_proxy_type, "subscription")) {
        b.failover_proxy_record = proxy_parse_url_labeled(s->failover_proxy->c_str(), s->uci_name.c_str());
        if (b.failover_proxy_record) b.failover_proxy_record->role = PROXY_ROLE_FAILOVER;
      }
    }
  }
  // Downloaded community lists, as the lists stage leaves them.
  void present_community_lists(const std::vector<std::string> &names) {
    const std::string dir = tree.root + "/tmp/kestrelix/rulesets";
    fs::create_directories(dir);
    for (const std::string &name : names)
      std::ofstream(dir + "/" + name + "_domains.json") << R"({")" << name << R"(":[")" << name << R"(.example"]})";
  }
  void give_pool(section_record *s, const std::vector<std::string> &links) {
    std::vector<ProxyConfigPtr> pool;
    for (const std::string &link : links) pool.push_back(proxy_parse_url_labeled(link, s->uci_name.c_str()));
    config_proxies_set_section_pool(s, of(s), std::move(pool));
  }
  // The build beside a section of the configuration load() returned last.
  section_build &of(const section_record *s) {
    for (size_t i = 0; i < results_config.size(); ++i)
      if (results_config[i] == s) return results.sections[i];
    ADD_FAILURE() << "section outside the loaded configuration";
    return results.sections.front();
  }
  json_ptr build(config_record *config) { return config_build_singbox(config, results, nullptr); }
  apply_build results;  // what the apply builds for the configuration load() returned last
  std::vector<const section_record *> results_config;
  static section_record *section(config_record *c, const std::string &name) {
    for (auto &s : c->sections)
      if (s->uci_name == name) return s.get();
    return nullptr;
  }

  // The split files of the document in a directory of the tree.
  std::string save_split(json_ptr doc, const std::string &name) {
    const std::string dir = tree.root + "/split-" + name;
    fs::create_directories(dir);
    split_config_t *split = split_config_from_document(std::move(doc));
    EXPECT_NE(split, nullptr);
    EXPECT_EQ(split_config_save(split, dir.c_str()), 0);
    split_config_free(split);
    // Router paths, as the files name them outside the test's private root.
    for (const auto &entry : fs::directory_iterator(dir)) {
      std::string text = read_file(entry.path());
      for (size_t at; (at = text.find(tree.root)) != std::string::npos;) text.erase(at, tree.root.size());
      std::ofstream(entry.path()) << text;
    }
    return dir;
  }

  // The stand-in checks a copy whose local rule sets exist (created empty
  // where the lists were never downloaded) under the test's own tree.
  int check_split(const std::string &dir) {
    const std::string copy = dir + "-check";
    fs::remove_all(copy);
    fs::copy(dir, copy);
    for (const auto &entry : fs::directory_iterator(copy)) {
      json_ptr file = json_parse_object_strict(read_file(entry.path()));
      json_object *sets = member(member(file.get(), "route"), "rule_set");
      if (!sets) continue;
      for (size_t i = 0; i < json_object_array_length(sets); ++i) {
        json_object *set = json_object_array_get_idx(sets, i);
        if (str(set, "type") != "local") continue;
        const std::string built = tree.root + str(set, "path");
        const std::string moved = tree.root + "/rulesets-present" + str(set, "path");
        if (fs::exists(built) && !fs::exists(moved)) {
          fs::create_directories(fs::path(moved).parent_path());
          fs::copy_file(built, moved);
        } else if (!fs::exists(moved)) {
          fs::create_directories(fs::path(moved).parent_path());
          std::ofstream(moved) << (str(set, "format") == "binary" ? "" : R"({"version":3,"rules":[]})");
        }
        json_object_object_add(set, "path", json_object_new_string(moved.c_str()));
      }
      std::ofstream(entry.path()) << json_object_to_json_string_ext(file.get(), JSON_C_TO_STRING_PRETTY);
    }
    return singbox_gen_check_config_with(singbox.c_str(), copy.c_str(), "test");
  }

  // Compares the split files with the golden directory (KX_UPDATE_GOLDEN=1
  // rewrites it after a deliberate change).
  void expect_golden(const std::string &dir, const std::string &golden_name) {
    const std::string golden = std::string(KX_SOURCE_DIR) + "/tests/fixtures/singbox/" + golden_name;
    if (getenv("KX_UPDATE_GOLDEN")) {
      fs::remove_all(golden);
      fs::create_directories(golden);
      for (const auto &entry : fs::directory_iterator(dir)) fs::copy_file(entry.path(), golden / entry.path().filename());
      return;
    }
    std::vector<std::string> want, have;
    for (const auto &e : fs::directory_iterator(golden)) want.push_back(e.path().filename());
    for (const auto &e : fs::directory_iterator(dir)) have.push_back(e.path().filename());
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    ASSERT_EQ(have, want);
    for (const std::string &f : want) EXPECT_EQ(read_file(dir + "/" + f), read_file(golden + "/" + f)) << f;
  }

  std::string singbox;
};

// Every outbound that leaves the router for a remote server or through an
// interface carries the proxy mark (or a section's desync mark), so the
// interception rules never take sing-box's own traffic back in.
void expect_routing_marks(json_object *doc, int64_t desync_mark) {
  json_object *outbounds = member(doc, "outbounds");
  ASSERT_NE(outbounds, nullptr);
  for (size_t i = 0; i < json_object_array_length(outbounds); ++i) {
    json_object *o = json_object_array_get_idx(outbounds, i);
    const std::string server = str(o, "server");
    const bool leaves = (!server.empty() && !is_loopback(server)) || member(o, "bind_interface");
    if (!leaves || str(o, "tag").rfind("direct-", 0) == 0) continue;
    json_object *mark = member(o, "routing_mark");
    ASSERT_NE(mark, nullptr) << str(o, "tag");
    const int64_t value = json_object_get_int64(mark);
    EXPECT_TRUE(value == 0x40000000 || value == desync_mark) << str(o, "tag") << " " << value;
  }
}


TEST_F(ConfigBuild, RealisticRouterMatchesGoldenAndPassesCheck) {
  present_community_lists({"youtube", "netflix", "steam", "tiktok"});
  config_record_ptr c = load_fixture("realistic");
  ASSERT_TRUE(c);
  give_pool(section(c.get(), "work"),
            {"vless://" + engine_test::uuid() + "@de1.example.com:443?security=tls&sni=de1.example.com#DE",
             "trojan://pw@de2.example.com:443?sni=de2.example.com#DE",
             "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@nl3.example.net:8388"});
  of(section(c.get(), "office")).tproxy_port = 2160;
  json_ptr doc = build(c.get());
  ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
  expect_routing_marks(doc.get(), 0x20000000);

  json_object *api = member(member(doc.get(), "experimental"), "clash_api");
  EXPECT_EQ(str(api, "external_controller"), "0.0.0.0:9091");
  EXPECT_EQ(str(api, "secret"), "Router-Secret_2024");

  json_object *office = find_tagged(doc.get(), "outbounds", "office__section");
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(str(office, "type"), "selector");
  json_object *work = find_tagged(doc.get(), "outbounds", "work__section__auto");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(strings_of(member(work, "outbounds")), (std::vector<std::string>{"DE", "DE-2", "work-2"}));

  const std::string dir = save_split(std::move(doc), "realistic");
  expect_golden(dir, "realistic");
  EXPECT_EQ(check_split(dir), 0) << ::testing::PrintToString(logged_lines());
}

// Hostile values never reach the document: the build still gives a document
// the stand-in accepts.
TEST_F(ConfigBuild, HostileRouterMatchesGoldenAndPassesCheck) {
  config_record_ptr c = load_fixture("hostile");
  ASSERT_TRUE(c);
  json_ptr doc = build(c.get());
  ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
  expect_routing_marks(doc.get(), 0x40000000);
  const std::string dir = save_split(std::move(doc), "hostile");
  expect_golden(dir, "hostile");
  EXPECT_EQ(check_split(dir), 0) << ::testing::PrintToString(logged_lines());
}

const char kEngineBase[] = R"(
config settings 'settings'
config engine 'engine'
	option dns_type 'udp'
	option dns_server '9.9.9.9'
)";

// Small routers: a block catch-all (no block outbound: a final reject rule),
// a mixed proxy with credentials, a VPN chain, on 1.13 and 1.14 engines.
TEST_F(ConfigBuild, SmallRoutersMatchGoldensAndPassCheck) {
  struct row {
    const char *name;
    const char *uci;
    bool v114;
  };
  const row rows[] = {
      {"block-catch-all", R"(
config section 'ads'
	option connection_type 'block'
	list user_domains 'ads.example'
config section 'rest'
	option connection_type 'block'
	option catch_all '1'
)", false},
      {"mixed-proxy", R"(
config section 'm'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@m.example.net:443?sni=m.example.net#M'
	option enable_mixed_proxy '1'
	option mixed_port '2080'
	option mixed_username 'user'
	option mixed_password 'pass'
	list mixed_listen '0.0.0.0'
	list mixed_listen '192.0.2.10'
	list user_domains 'm.example'
)", true},
      {"vpn-chain", R"(
config section 'c'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'vless://b831381d-6324-4d53-ad4f-8cda48b30811@c.example.com:443?security=tls&sni=c.example.com#C'
	option chain_type 'vpn'
	option chain_interface 'wg1'
	list user_domains 'c.example'
)", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    write_uci(std::string(kEngineBase) + r.uci);
    config_record_ptr c = load();
    ASSERT_TRUE(c);
    c->singbox_at_least_1_14 = r.v114;
    json_ptr doc = build(c.get());
    ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
    expect_routing_marks(doc.get(), 0x40000000);
    EXPECT_EQ(find_tagged(doc.get(), "outbounds", "block-out"), nullptr);
    const std::string dir = save_split(std::move(doc), r.name);
    expect_golden(dir, r.name);
    EXPECT_EQ(check_split(dir), 0) << ::testing::PrintToString(logged_lines());
  }
}

// The Clash API listens on the router only, unless the dashboard opens it to
// the network; then never without a secret (made once, kept in UCI, never
// logged).
TEST_F(ConfigBuild, ClashApiExposure) {
  const std::string base = std::string(kEngineBase) + "\toption clash_api_enabled '1'\n\toption clash_api_port '9091'\n";
  write_uci(base);
  config_record_ptr c = load();
  json_ptr doc = build(c.get());
  json_object *api = member(member(doc.get(), "experimental"), "clash_api");
  EXPECT_EQ(str(api, "external_controller"), "127.0.0.1:9091");
  EXPECT_EQ(member(api, "secret"), nullptr);

  write_uci(base + "\toption enable_yacd '1'\n");
  c = load();
  doc = build(c.get());
  api = member(member(doc.get(), "experimental"), "clash_api");
  EXPECT_EQ(str(api, "external_controller"), "0.0.0.0:9091");
  const std::string secret = str(api, "secret");
  ASSERT_EQ(secret.size(), 32u);
  std::string stored;
  kx_uci_free_context();
  ASSERT_EQ(kx_uci_get("kestrelix", "engine", "yacd_secret_key", stored), 0);
  EXPECT_EQ(stored, secret);
  // The generated secret is the build's; the loaded record keeps what it read.
  EXPECT_EQ(results.global.clash_api_secret, std::optional<std::string>(secret));
  EXPECT_FALSE(c->yacd_secret_key);
  for (const std::string &line : logged_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  c = load();  // the stored secret is used from now on
  doc = build(c.get());
  EXPECT_EQ(str(member(member(doc.get(), "experimental"), "clash_api"), "secret"), secret);
}

// A VPN section with the Clash API is a switchable selector over its
// interface member; pool members with equal or no names get unique tags.
TEST_F(ConfigBuild, VpnSelectorAndPoolMemberTags) {
  write_uci(std::string(kEngineBase) + R"(	option clash_api_enabled '1'
config section 'office'
	option connection_type 'vpn'
	option interface 'wg0'
	list user_subnets '172.16.0.0/12'
config section 's'
	option connection_type 'proxy'
	option proxy_config_type 'subscription'
	list subscription_url 'https://sub.example.com/s'
	list user_domains 's.example'
)");
  config_record_ptr c = load();
  give_pool(section(c.get(), "s"), {"trojan://a@a.example.net:443?sni=a.example.net#DE",
                                    "trojan://b@b.example.net:443?sni=b.example.net#DE",
                                    "trojan://c@c.example.net:443?sni=c.example.net",
                                    "trojan://d@d.example.net:443?sni=d.example.net#bootstrap"});
  json_ptr doc = build(c.get());
  ASSERT_TRUE(doc);
  json_object *selector = find_tagged(doc.get(), "outbounds", "office__section");
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(str(selector, "type"), "selector");
  EXPECT_EQ(strings_of(member(selector, "outbounds")), std::vector<std::string>{"office-vpn-wg0"});
  json_object *wg0 = find_tagged(doc.get(), "outbounds", "office-vpn-wg0");
  EXPECT_EQ(str(wg0, "bind_interface"), "wg0");
  EXPECT_EQ(json_object_get_int64(member(wg0, "routing_mark")), 1073741824);
  EXPECT_EQ(strings_of(member(find_tagged(doc.get(), "outbounds", "s__section__auto"), "outbounds")),
            (std::vector<std::string>{"DE", "DE-2", "s-2", "bootstrap-2"}));
}

// The status of a group names what runs behind it: the interface of each
// VPN member (in each VPN branch), the names of a URL test's members (the
// first of them also names the section), the selector the fallback monitor
// keeps on a live member, and whether a URL test picks the member.
TEST_F(ConfigBuild, GroupStatusNamesItsMembers) {
  const char *const absent = nullptr;
  const struct {
    const char *what;
    const char *uci;
    std::vector<std::pair<const char *, const char *>> keys;  // key, compact JSON or absent
  } rows[] = {
      {"a VPN selector for the Clash API", R"(	option clash_api_enabled '1'
config section 'v'
	option connection_type 'vpn'
	option interface 'wg0'
	list user_subnets '172.16.0.0/12'
)",
       {{"vpn_runtime_interfaces_by_tag", R"({"v-vpn-wg0":"wg0"})"},
        {"outbound_tags", R"(["v-vpn-wg0"])"},
        {"wrapper_tag", R"("v__section")"},
        {"has_urltest", absent}}},
      {"a VPN URL test over extra interfaces", R"(
config section 'v'
	option connection_type 'vpn'
	option interface 'wg0'
	option extra_vpn_interfaces_enabled '1'
	list extra_vpn_interfaces 'wg1'
	list extra_vpn_interfaces 'wg2'
	list user_subnets '172.16.0.0/12'
)",
       {{"vpn_runtime_interfaces_by_tag", R"({"v-vpn-wg0":"wg0","v-vpn-wg1":"wg1","v-vpn-wg2":"wg2"})"},
        {"primary_outbound_tag", R"("v-vpn-wg0")"},
        {"has_urltest", "true"},
        {"urltest_fallback_runtime_configured", absent}}},
      {"a VPN fallback selector over extra interfaces", R"(
config section 'v'
	option connection_type 'vpn'
	option interface 'wg0'
	option extra_vpn_interfaces_enabled '1'
	list extra_vpn_interfaces 'wg1'
	option urltest_mode 'fallback'
	list user_subnets '172.16.0.0/12'
)",
       {{"vpn_runtime_interfaces_by_tag", R"({"v-vpn-wg0":"wg0","v-vpn-wg1":"wg1"})"},
        {"urltest_fallback_runtime_selector_tags", R"(["v__section"])"},
        {"has_urltest", absent}}},
      {"a URL test over links", R"(
config section 'u'
	option connection_type 'proxy'
	option proxy_config_type 'urltest'
	list urltest_proxy_links 'trojan://a@a.example.net:443?sni=a.example.net#Alpha'
	list urltest_proxy_links 'trojan://b@b.example.net:443?sni=b.example.net'
	list user_domains 'u.example'
)",
       {{"applied_urltest_proxy_names", R"(["Alpha","b.example.net"])"},
        {"applied_display_name", R"("Alpha")"},
        {"has_urltest", "true"}}},
      {"a URL test over extra interfaces only", R"(
config section 'u'
	option connection_type 'proxy'
	option proxy_config_type 'urltest'
	option urltest_extra_vpn_interfaces_enabled '1'
	list urltest_extra_vpn_interfaces 'wg5'
	list user_domains 'u.example'
)",
       {{"applied_urltest_proxy_names", R"(["wg5"])"}, {"applied_display_name", R"("wg5")"}}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    write_uci(std::string(kEngineBase) + r.uci);
    config_record_ptr c = load();
    ASSERT_TRUE(c);
    ASSERT_TRUE(build(c.get())) << ::testing::PrintToString(logged_lines());
    const std::string status = read_file(status_cache_path());
    json_ptr doc = parse(status.c_str());
    json_object *entry = status_doc_section(doc.get(), c->sections.front()->uci_name.c_str());
    ASSERT_NE(entry, nullptr) << status;
    for (const auto &[key, want] : r.keys) {
      json_object *value = nullptr;
      const bool present = json_object_object_get_ex(entry, key, &value);
      if (!want)
        EXPECT_FALSE(present) << key << " in " << status;
      else
        EXPECT_EQ(present ? compact(value) : "(absent)", want) << key;
    }
  }
}

// A block section's status counts what it blocks: each mixed list by the
// count file its download wrote, each community list by the entries of its
// domain file, the listed domains and subnets, and the lines of the domain
// and subnet texts that are neither blank nor comments. Lists not on disk
// count nothing, and a section with nothing counted shows no count.
TEST_F(ConfigBuild, BlockSectionsCountTheirTargets) {
  write_uci(std::string(kEngineBase) + R"(
config section 'kids'
	option connection_type 'block'
	option parental_control '1'
	option start_time '08:00'
	option stop_time '20:00'
	list user_lists 'https://lists.example/ads.txt'
	list user_lists 'https://lists.example/none.txt'
	list community_lists 'video'
	list community_lists 'absent'
	list user_domains 'a.example'
	list user_domains 'b.example'
	list user_subnets '10.0.0.0/8'
config section 'ads'
	option connection_type 'block'
	list user_domains 'ads.example'
	list user_lists 'https://lists.example/ads.txt'
config section 'quiet'
	option connection_type 'block'
	option parental_control '1'
	option start_time '08:00'
	option stop_time '20:00'
	list user_lists 'https://lists.example/none.txt'
config section 'all'
	option connection_type 'block'
	option parental_control '1'
	option start_time '08:00'
	option stop_time '20:00'
)");
  const std::string dir = tree.root + "/tmp/kestrelix/rulesets";
  fs::create_directories(dir);
  const auto count_file = [&](const char *section) {
    return dir + "/" + build_list_tag("remote-mixed", section, "https://lists.example/ads.txt") + ".count";
  };
  std::ofstream(count_file("kids")) << "40\n";
  std::ofstream(count_file("ads")) << "7\n";
  std::ofstream(dir + "/video_domains.json") << R"({"a":["x.example","y.example"],"b":["z.example"],"version":2})";
  config_record_ptr c = load();
  ASSERT_TRUE(c);
  section(c.get(), "kids")->user_domains_text = "x.example\n  # a comment\n\n\t y.example\r\n";
  section(c.get(), "kids")->user_subnets_text = "192.0.2.0/24\n#198.51.100.0/24\n";
  ASSERT_TRUE(build(c.get())) << ::testing::PrintToString(logged_lines());
  const std::string status = read_file(status_cache_path());
  json_ptr doc = parse(status.c_str());
  const struct {
    const char *section;
    int count;  // 0: no count shown
  } rows[] = {{"kids", 40 + 3 + 2 + 1 + 2 + 1}, {"ads", 7 + 1}, {"quiet", 0}, {"all", 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.section);
    json_object *entry = status_doc_section(doc.get(), r.section);
    ASSERT_NE(entry, nullptr) << status;
    json_object *count = nullptr;
    if (r.count == 0)
      EXPECT_FALSE(json_object_object_get_ex(entry, "blocked_count", &count)) << status;
    else
      EXPECT_EQ(json_object_get_int(json_object_object_get(entry, "blocked_count")), r.count) << status;
  }
}

// A client fully routed by two sections stays with the first; the other
// sections exclude it as a source. The build settles that, every build
// again from the loaded lists, so a rebuild gives the same document.
TEST_F(ConfigBuild, FullyRoutedClientsAreSettledInTheBuild) {
  write_uci(std::string(kEngineBase) + R"(
config section 'a'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://a@a.example.net:443?sni=a.example.net#A'
	list fully_routed_ips '192.0.2.10'
config section 'b'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://b@b.example.net:443?sni=b.example.net#B'
	list fully_routed_ips '192.0.2.10'
	list fully_routed_ips '192.0.2.20'
)");
  config_record_ptr c = load();
  section_record *a = section(c.get(), "a");
  section_record *b = section(c.get(), "b");
  json_ptr first = build(c.get());
  ASSERT_TRUE(first);
  EXPECT_EQ(of(b).fully_routed_ips, config_list{"192.0.2.20"});
  EXPECT_EQ(of(a).excluded_source_ips, config_list{"192.0.2.20"});
  EXPECT_EQ(of(b).excluded_source_ips, config_list{"192.0.2.10"});
  EXPECT_EQ(logged_count("Duplicate fully_routed IP 192.0.2.10 in sections a and b"), 1);
  EXPECT_EQ(b->fully_routed_ips, (config_list{"192.0.2.10", "192.0.2.20"}));
  EXPECT_TRUE(a->excluded_source_ips.empty());

  const std::string text = json_object_to_json_string_ext(first.get(), JSON_C_TO_STRING_PLAIN);
  start_build(c.get());
  json_ptr again = build(c.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(json_object_to_json_string_ext(again.get(), JSON_C_TO_STRING_PLAIN), text);
}

// The engine's excluded lists join the global excludes each whole, an exact
// name exact; one that cannot be read (never downloaded, cut short) is left
// out whole with an ERR naming it, never read as an empty list.
TEST_F(ConfigBuild, GlobalExcludedListsJoinWholeOrAreNamed) {
  write_uci(std::string(kEngineBase) + R"(
config section 'a'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://a@a.example.net:443?sni=a.example.net#A'
)");
  config_record_ptr c = load();
  fs::create_directories(tree.root + "/etc/kestrelix");
  std::ofstream(tree.root + "/etc/kestrelix/excl.json")
      << R"({"version":3,"rules":[{"domain_suffix":["suffix.example"],"domain":["exact.example"],"ip_cidr":["192.0.2.0/24"]}]})";
  std::ofstream(tree.root + "/etc/kestrelix/cut.json")
      << R"({"version":3,"rules":[{"domain_suffix":["cut.example"],"ip_cidr":["198.51.100.0/24"])";
  const char *gone = "https://lists.example/gone.lst";
  c->excluded_lists = {"/etc/kestrelix/excl.json", "/etc/kestrelix/cut.json", gone};
  start_build(c.get());
  json_ptr doc = build(c.get());
  ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
  EXPECT_EQ(results.global.excluded_domains, (config_list{"suffix.example", "full:exact.example"}));
  EXPECT_EQ(results.global.excluded_ips, config_list{"192.0.2.0/24"});
  EXPECT_EQ(read_file(tree.root + "/tmp/kestrelix/rulesets/global-exclude-domains.json"),
            R"({"version":1,"rules":[{"domain_suffix":["suffix.example"]},{"domain":["exact.example"]}]})");
  EXPECT_TRUE(logged("Global excluded list /etc/kestrelix/cut.json left out: no rule set of it can be read whole"));
  EXPECT_TRUE(logged("Global excluded list /tmp/kestrelix/rulesets/global-excluded-" + list_name_from_url(gone) +
                     ".json left out: no rule set of it can be read whole"));
}

// A chain that cannot be built removes its section cleanly: its rules,
// inbounds and outbounds go, while the shared sniff and BitTorrent rules keep
// the other section's inbound.
TEST_F(ConfigBuild, ChainFailureDegradesOnlyItsSection) {
  write_uci(std::string(kEngineBase) + R"(
config section 's'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@s.example.net:443?sni=s.example.net#S'
	option chain_type 'proxy'
	option chain_proxy_type 'url'
	option chain_proxy 'naive+https://u:p@n.example.net:443#N'
	option per_section_tproxy '1'
	list user_domains 's.example'
config section 't'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@t.example.net:443?sni=t.example.net#T'
	option per_section_tproxy '1'
	list user_domains 't.example'
)");
  config_record_ptr c = load();
  section_record *s = section(c.get(), "s");
  of(s).chain_proxy_record = proxy_parse_url_labeled(s->chain_proxy->c_str(), "s");
  ASSERT_TRUE(of(s).chain_proxy_record);
  of(s).tproxy_port = 2160;
  of(section(c.get(), "t")).tproxy_port = 2161;
  json_ptr doc = build(c.get());
  ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
  int route_lines = 0;
  for (const std::string &line : logged_lines())
    if (line.find("Section s: removed ") != std::string::npos &&
        line.find(" route rule(s) after chain failure") != std::string::npos)
      ++route_lines;
  EXPECT_EQ(route_lines, 1);
  EXPECT_TRUE(logged("Section s degraded after chain failure: failed to create chain outbound, section disabled for "
                     "this apply"));
  EXPECT_EQ(of(s).chain_state, 2);
  const std::string text = json_object_to_json_string(doc.get());
  EXPECT_EQ(text.find("s__section"), std::string::npos);
  EXPECT_EQ(text.find("tproxy-s\""), std::string::npos);
  json_object *rules = member(member(doc.get(), "route"), "rules");
  EXPECT_EQ(strings_of(member(json_object_array_get_idx(rules, 0), "inbound")),
            (std::vector<std::string>{"tproxy-in", "tproxy-t"}));
  bool bittorrent = false;
  for (size_t i = 0; i < json_object_array_length(rules); ++i) {
    json_object *rule = json_object_array_get_idx(rules, i);
    if (str(rule, "protocol") != "bittorrent") continue;
    bittorrent = true;
    EXPECT_EQ(strings_of(member(rule, "inbound")), (std::vector<std::string>{"tproxy-in", "tproxy-t"}));
  }
  EXPECT_TRUE(bittorrent);
  ASSERT_NE(find_tagged(doc.get(), "outbounds", "t__section"), nullptr);
  EXPECT_EQ(check_split(save_split(std::move(doc), "chain-failure")), 0);
}

// The same failure on the terminal catch-all abandons the build.
TEST_F(ConfigBuild, ChainFailureOfCatchAllAbortsBuild) {
  write_uci(std::string(kEngineBase) + R"(
config section 's'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@s.example.net:443?sni=s.example.net#S'
	option chain_type 'vpn'
	option catch_all '1'
)");
  config_record_ptr c = load();
  EXPECT_FALSE(build(c.get()));
  EXPECT_TRUE(logged("Section s: failed to create catch-all chain outbound; apply aborted and rollback to baseline"));
}

// A catch-all that is the route's final must be able to run: a helper
// program it needs and that is not installed aborts the build.
TEST_F(ConfigBuild, CatchAllNeedsItsHelperProgram) {
  const std::string xray = "/opt/kx/xray";
  write_uci(std::string(kEngineBase) + "\toption xray_path '" + xray + R"('
config section 'x'
	option connection_type 'proxy'
	option proxy_config_type 'xray'
	option outbound_json '{"protocol":"trojan","settings":{"servers":[{"address":"x.example.net","port":443,"password":"pw"}]}}'
	option catch_all '1'
)");
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "missing");
    if (installed) {
      fs::create_directories(tree.root + "/opt/kx");
      std::ofstream(tree.root + xray) << "#!/bin/sh\n";
      fs::permissions(tree.root + xray, fs::perms::owner_all);
    }
    log_capture_clear();
    config_record_ptr c = load();
    section_record *x = section(c.get(), "x");
    ASSERT_EQ(of(x).parsed_proxies.size(), 1u);
    of(x).parsed_proxies[0]->xray_bridge_port = 20200;
    of(x).parsed_proxies[0]->xray_bridge_state = XRAY_BRIDGE_EMITTED;
    json_ptr doc = build(c.get());
    EXPECT_EQ(doc != nullptr, installed) << ::testing::PrintToString(logged_lines());
    EXPECT_EQ(logged("Section x: catch-all helper binary " + xray +
                     " is not installed; apply aborted and rollback to baseline"),
              !installed);
  }
}

// The stage step writes the whole configuration as split files and has the
// installed sing-box check them.
TEST_F(ConfigBuild, StageStepWritesCheckedSplitFiles) {
  write_uci(std::string(kEngineBase) + R"(
config section 'm'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@m.example.net:443?sni=m.example.net#M'
	option catch_all '1'
)");
  config_record_ptr c = load();
  const std::string stage = tree.root + "/stage";
  ASSERT_EQ(generate_split_config(c.get(), results, stage.c_str(), "/tmp/kestrelix/rulesets"), 1)
      << ::testing::PrintToString(logged_lines());
  EXPECT_TRUE(fs::exists(stage + "/30-outbounds.json"));
  EXPECT_TRUE(logged("Built sing-box configuration"));
}

ProxyConfigPtr raw_proxy(const std::string &name, bool refused) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_SOCKS5;
  p->name = name;
  p->server = name + ".example.net";
  p->port = 1080;
  p->extra->raw_singbox_outbound = R"({"type":"socks","server":")" + name + R"(.example.net","server_port":1080)" +
                            (refused ? R"(,"no_such_field":1})" : "}");
  return p;
}

// Refused pool members are dropped one by one: the next member moves into
// the refused one's position and is checked under the same tag.
TEST_F(ConfigBuild, PerProxyFallbackDropsRefusedPoolMembers) {
  write_uci(std::string(kEngineBase) + R"(
config section 's'
	option connection_type 'proxy'
	option proxy_config_type 'subscription'
	list subscription_url 'https://sub.example.com/s'
)");
  config_record_ptr c = load();
  section_record *s = section(c.get(), "s");
  std::vector<ProxyConfigPtr> pool;
  pool.push_back(raw_proxy("p1", false));
  pool.push_back(raw_proxy("p2", true));
  pool.push_back(raw_proxy("p3", true));
  pool.push_back(raw_proxy("p4", false));
  config_proxies_set_section_pool(s, of(s), std::move(pool));
  int checked = -1, removed = -1;
  EXPECT_EQ(singbox_section_per_proxy_fallback(s, of(s), &checked, &removed), 1);
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(removed, 2);
  ASSERT_EQ(of(s).parsed_proxies.size(), 2u);
  EXPECT_EQ(of(s).parsed_proxies[0]->name, "p1");
  EXPECT_EQ(of(s).parsed_proxies[1]->name, "p4");
  EXPECT_EQ(logged_count("disabled by sing-box per-proxy fallback"), 2);
  EXPECT_EQ(singbox_section_per_proxy_fallback(s, of(s), &checked, &removed), 0);
  EXPECT_EQ(removed, 0);
}

// A single-URL section whose proxy is refused is left without its source for
// the rest of the apply, so the next build fails it instead of parsing the
// link again; the configuration keeps the link for the next apply.
TEST_F(ConfigBuild, PerProxyFallbackClearsTheSourceOfAnEmptiedSection) {
  write_uci(std::string(kEngineBase) + R"(
config section 's'
	option connection_type 'proxy'
	option proxy_config_type 'sudoku'
	option proxy_string 'x'
	list user_domains 's.example'
)");
  config_record_ptr c = load();
  section_record *s = section(c.get(), "s");
  std::vector<ProxyConfigPtr> pool;
  pool.push_back(raw_proxy("p1", true));
  config_proxies_set_section_pool(s, of(s), std::move(pool));
  int checked = 0, removed = 0;
  EXPECT_EQ(singbox_section_per_proxy_fallback(s, of(s), &checked, &removed), 1);
  EXPECT_FALSE(section_own_link(s, of(s)).has_value());
  EXPECT_EQ(s->proxy_string, "x");
  const apply_build next(*c);
  const section_build *next_s = apply_build_section(next, *c, s);
  ASSERT_NE(next_s, nullptr);
  EXPECT_EQ(section_own_link(s, *next_s), "x");
  log_capture_clear();
  json_ptr doc = build(c.get());
  ASSERT_TRUE(doc);
  EXPECT_TRUE(logged("Section s: proxy source not specified (type=sudoku)"));
  EXPECT_EQ(find_tagged(doc.get(), "outbounds", "s__section"), nullptr);
}

// In the fallback mode a failover section's pools are plain selectors: the
// status document must hand them to the fallback monitor, or nothing keeps
// them on a live member.
TEST_F(ConfigBuild, FailoverPoolsInFallbackModeAreRecordedForTheFallbackMonitor) {
  write_uci(std::string(kEngineBase) + R"(
config section 'v'
	option connection_type 'vpn'
	option interface 'wg0'
	option extra_vpn_interfaces_enabled '1'
	list extra_vpn_interfaces 'wg1'
	option urltest_mode 'fallback'
	option failover_enabled '1'
	option failover_proxy_type 'outbound'
	option failover_outbound_json '{"type":"direct"}'
	list user_domains 'v.example'
)");
  config_record_ptr c = load();
  ASSERT_EQ(section(c.get(), "v")->urltest_fallback_mode, 1);
  json_ptr doc = build(c.get());
  ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
  EXPECT_EQ(find_tagged(doc.get(), "outbounds", "v__main__auto"), nullptr);
  const std::string status = read_file(status_cache_path());
  json_ptr status_doc = parse(status.c_str());
  json_object *entry = status_doc_section(status_doc.get(), "v");
  ASSERT_NE(entry, nullptr) << status;
  EXPECT_EQ(strings_of(member(entry, "urltest_fallback_runtime_selector_tags")), std::vector<std::string>{"v__main"})
      << status;
}

// While a bootstrap runtime runs through a section, the daemon's own traffic
// leaves through that section's main route (not its failover selector), and
// the status document shows it (without the section's credentials); a
// section that failed its build cannot carry it.
TEST_F(ConfigBuild, MergedBootstrapViaSection) {
  singbox_bootstrap_snapshot_install([]() {
    singbox_bootstrap_snapshot s;
    s.active = true;
    s.mode = 1;
    s.section = "s";
    return s;
  });
  status_cache_hooks status_hooks;
  status_hooks.bootstrap_snapshot = [](status_bootstrap_snapshot *out) {
    out->mode = 1;
    out->proxy_url = "s";
    out->selected_section = "s";
    return true;
  };
  status_cache_install_hooks(status_hooks);
  write_uci(std::string(kEngineBase) + R"(
config section 's'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'trojan://pw@s.example.net:443?sni=s.example.net#S'
	option failover_enabled '1'
	option failover_proxy_type 'url'
	option failover_proxy 'trojan://pw@b.example.net:443?sni=b.example.net#B'
	list user_domains 's.example'
)");
  config_record_ptr c = load();
  json_ptr doc = build(c.get());
  ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
  json_object *selector = find_tagged(doc.get(), "outbounds", "bootstrap");
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(strings_of(member(selector, "outbounds")), std::vector<std::string>{"s__main"});
  EXPECT_EQ(str(find_tagged(doc.get(), "inbounds", "bootstrap-in"), "listen"), "127.0.0.2");
  EXPECT_TRUE(logged("Merged bootstrap runtime is active on socks5://127.0.0.2:19999 (mode=via_section)"));
  EXPECT_EQ(check_split(save_split(std::move(doc), "bootstrap")), 0);
  const std::string status = read_file(status_cache_path());
  json_ptr status_doc = parse(status.c_str());
  json_object *entry = status_doc_section(status_doc.get(), "bootstrap");
  ASSERT_NE(entry, nullptr) << status;
  EXPECT_STREQ(status_doc_get_string(status_doc.get(), "bootstrap", "bootstrap_mode"), "via_section");
  EXPECT_STREQ(status_doc_get_string(status_doc.get(), "bootstrap", "bootstrap_selected_section"), "s");
  EXPECT_STREQ(status_doc_get_string(status_doc.get(), "bootstrap", "primary_outbound_tag"), "bootstrap");
  EXPECT_EQ(status.find("pw@"), std::string::npos) << status;

  section(c.get(), "s")->proxy_string.reset();
  of(section(c.get(), "s")).parsed_proxies.clear();
  log_capture_clear();
  EXPECT_FALSE(build(c.get()));
  EXPECT_TRUE(logged("Bootstrap runtime selected section s was not built into current runtime"));
  singbox_bootstrap_snapshot_install(nullptr);
  status_cache_install_hooks({});
}

// The UDP NAT options of the TProxy inbounds go only to a 1.14 engine whose
// binary takes them; otherwise each value the owner set beyond the default
// is named once per apply, however often the apply builds.
TEST_F(ConfigBuild, UdpNatOptionsFollowTheVersionAndTheBinary) {
  const struct {
    bool v114;
    const char *tags;  // nullptr: the upstream build
    bool written;
  } rows[] = {{true, nullptr, false}, {false, "with_udp_nat", false}, {true, "with_udp_nat", true}};
  write_uci(std::string(kEngineBase) + "\toption udp_mapping 'address_dependent'\n\toption udp_nat_max '512'\n" +
            "config section 'own'\n\toption connection_type 'vpn'\n\toption interface 'wg0'\n\tlist user_domains 'own.example'\n"
            "\toption udp_filtering 'address_dependent'\n");
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.v114 ? "1.14 " : "1.13 ") + (r.tags ? r.tags : "upstream"));
    if (r.tags) setenv("KX_SINGBOX_TAGS", r.tags, 1);
    else unsetenv("KX_SINGBOX_TAGS");
    install_singbox();  // a new binary: the probe asks again
    config_record_ptr c = load();
    ASSERT_TRUE(c);
    c->singbox_at_least_1_14 = r.v114;
    of(section(c.get(), "own")).tproxy_port = 2170;
    log_capture_clear();
    for (int build_round = 0; build_round < 2; ++build_round) {
      json_ptr doc = build(c.get());
      ASSERT_TRUE(doc);
      json_object *main = find_tagged(doc.get(), "inbounds", "tproxy-in");
      json_object *own = find_tagged(doc.get(), "inbounds", "tproxy-own");
      ASSERT_TRUE(main && own);
      EXPECT_EQ(str(main, "udp_mapping"), r.written ? "address_dependent" : "");
      EXPECT_EQ(str(own, "udp_filtering"), r.written ? "address_dependent" : "");
      EXPECT_EQ(member(own, "udp_nat_max") != nullptr, r.written);
    }
    std::vector<std::string> warned;
    for (const captured_log_line &line : logged_entries())
      if (line.text.find("the installed sing-box does not accept UDP NAT options") != std::string::npos)
        warned.push_back((line.priority == LOG_LEVEL_WARN ? "warn " : "other ") + line.text);
    const std::string why = ", the installed sing-box does not accept UDP NAT options on TProxy inbounds";
    const std::vector<std::string> want = {
        "warn [singbox_gen] Engine: ignoring udp_mapping 'address_dependent'" + why,
        "warn [singbox_gen] Engine: ignoring udp_nat_max '512'" + why,
        "warn [singbox_gen] Section own: ignoring udp_filtering 'address_dependent'" + why};
    EXPECT_EQ(warned, r.written ? std::vector<std::string>{} : want);
  }
  unsetenv("KX_SINGBOX_TAGS");
}

// ---- the members the generator writes --------------------------------------

// The widest router the generator can be asked for: the realistic router
// with IPv6, the optimistic DNS cache and its runtime fallback, TLS record
// fragments, DNS hijacking and a section per remaining DNS type and proxy
// kind; the office VPN has its own TProxy inbounds with UDP NAT values of
// its own.
const char kWidestExtra[] = R"(
config section 'quic'
	option name 'QUIC proxies'
	option connection_type 'urltest'
	list urltest_proxy_links 'tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@tu.example.net:443?sni=tu.example.net&congestion_control=bbr#TU'
	list urltest_proxy_links 'vmess://eyJ2IjoiMiIsInBzIjoiVk0iLCJhZGQiOiJ2bS5leGFtcGxlLm5ldCIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjAiLCJuZXQiOiJ3cyIsInBhdGgiOiIvdm0iLCJ0bHMiOiJ0bHMiLCJzbmkiOiJ2bS5leGFtcGxlLm5ldCJ9'
	list urltest_proxy_links 'vless://b831381d-6324-4d53-ad4f-8cda48b30811@re.example.net:443?security=reality&sni=www.example.com&fp=chrome&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=grpc&serviceName=gr#RE'
	option urltest_check_interval '3m'
	option dns_type 'doq'
	list urltest_proxy_links 'hysteria2://hy@hy.example.net:443?sni=hy.example.net#HY'
	option dns_server 'dns.adguard-dns.com'
	list user_domains 'quic.example'
config section 'h3dns'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'socks5://192.0.2.30:1080#S5'
	option dns_type 'h3'
	option dns_server 'dns.example.net'
	option disable_fakeip '1'
	list community_lists 'discord'
	list user_subnets '198.51.100.0/24'
config section 'tcpdns'
	option connection_type 'proxy'
	option proxy_config_type 'url'
	option proxy_string 'ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@ss.example.net:8388#SS'
	option dns_type 'tcp'
	option dns_server '9.9.9.10'
	list user_domains 'tcp.example'
)";

const char kEngineWidest[] =
    "\toption ipv6_enabled '1'\n\toption dns_optimistic_cache '1'\n\toption dns_runtime_fallback_enabled '1'\n"
    "\toption tls_record_fragment '1'\n\toption dns_hijack '1'\n";

// Every build tag the stand-in knows: each member of another build decodes.
const char kEveryTag[] =
    "with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_acme,with_clash_api,with_hysteria2_realm,"
    "with_disable_chrome_parrot,with_vless_encryption,with_dns_optimistic,with_network_type,with_tls_spoof,"
    "with_dns_evaluate,with_http_clients,with_certificate_providers,with_dns_fallback,with_mieru,with_snell,"
    "with_sudoku,with_xhttp,with_mkcp,with_udp_nat";

// The path of every member of a document: object keys joined by ".", array
// elements as "[]". Keys of a map whose keys are data are not members.
void collect_members(json_object *o, const std::string &at, std::set<std::string> &out) {
  static const std::set<std::string> kDataKeyed = {"outbounds[].transport.headers", "outbounds[].headers"};
  if (json_object_is_type(o, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(o); ++i)
      collect_members(json_object_array_get_idx(o, i), at + "[]", out);
    return;
  }
  if (!json_object_is_type(o, json_type_object)) return;
  json_object_object_foreach(o, key, value) {
    const std::string path = at.empty() ? std::string(key) : at + "." + key;
    out.insert(path);
    // The kind of an inbound, outbound, DNS server or rule is a member of its own.
    if ((!strcmp(key, "type") || !strcmp(key, "action")) && json_object_is_type(value, json_type_string))
      out.insert(path + "=" + json_object_get_string(value));
    if (!kDataKeyed.count(path)) collect_members(value, path, out);
  }
}

class ConfigMembers : public ConfigBuild {
 protected:
  void SetUp() override {
    ConfigBuild::SetUp();
    sing_box_version_update("1.14.0");
    sing_box_install_tls_spoof_probe([] { return singbox_runtime_accepts(SINGBOX_MEMBER_ROUTE_TLS_SPOOF) == 1; });
  }
  void TearDown() override {
    sing_box_install_tls_spoof_probe(nullptr);
    sing_box_version_update("");
    unsetenv("KX_SINGBOX_TAGS");
    ConfigBuild::TearDown();
  }
  // The widest router's document, built against the installed stand-in.
  json_ptr build_widest() {
    present_community_lists({"youtube", "netflix", "steam", "tiktok", "discord"});
    load_fixture("realistic");
    std::string uci = read_file(tree.conf("kestrelix")) + kWidestExtra;
    uci.insert(uci.find("config engine 'engine'\n") + std::strlen("config engine 'engine'\n"), kEngineWidest);
    write_uci(uci);
    config_record_ptr c = load();
    if (!c) return nullptr;
    config = std::move(c);
    section_record *office = section(config.get(), "office");
    give_pool(section(config.get(), "work"),
              {"vless://" + engine_test::uuid() + "@de1.example.com:443?security=tls&sni=de1.example.com#DE",
               "trojan://pw@de2.example.com:443?sni=de2.example.com#DE"});
    of(office).tproxy_port = 2160;
    return build(config.get());
  }
  config_record_ptr config;
};

// What decides each member the generator can write (paths as
// collect_members gives them): "upstream" where every 1.14 binary decodes it,
// else the probe of the installed binary that must have accepted it first:
// "member <m>" for singbox_runtime_accepts(SINGBOX_MEMBER_<M>), "caps <flag>"
// for the flag of the measured capability set (without it the proxy goes to
// xray or is refused).
const std::map<std::string, std::string> kMembers = {
    {"dns", "upstream"},
    {"dns.final", "upstream"},
    {"dns.optimistic", "member dns_optimistic"},
    {"dns.rules", "upstream"},
    {"dns.rules[].action", "upstream"},
    {"dns.rules[].action=evaluate", "member dns_evaluate"},
    {"dns.rules[].action=reject", "upstream"},
    {"dns.rules[].action=route", "upstream"},
    {"dns.rules[].disable_cache", "upstream"},
    {"dns.rules[].domain", "upstream"},
    {"dns.rules[].domain_suffix", "upstream"},
    {"dns.rules[].inbound", "upstream"},
    {"dns.rules[].match_response", "member dns_evaluate"},
    {"dns.rules[].no_drop", "upstream"},
    {"dns.rules[].query_type", "upstream"},
    {"dns.rules[].rewrite_ttl", "upstream"},
    {"dns.rules[].rule_set", "upstream"},
    {"dns.rules[].server", "upstream"},
    {"dns.rules[].source_ip_cidr", "upstream"},
    {"dns.servers", "upstream"},
    {"dns.servers[].detour", "upstream"},
    {"dns.servers[].domain_resolver", "upstream"},
    {"dns.servers[].inet4_range", "upstream"},
    {"dns.servers[].inet6_range", "upstream"},
    {"dns.servers[].path", "upstream"},
    {"dns.servers[].server", "upstream"},
    {"dns.servers[].server_port", "upstream"},
    {"dns.servers[].servers", "member dns_fallback_server"},
    {"dns.servers[].strategy", "member dns_fallback_server"},
    {"dns.servers[].tag", "upstream"},
    {"dns.servers[].timeout", "member dns_fallback_server"},
    {"dns.servers[].type", "upstream"},
    {"dns.servers[].type=fakeip", "upstream"},
    {"dns.servers[].type=fallback", "member dns_fallback_server"},
    {"dns.servers[].type=h3", "upstream"},
    {"dns.servers[].type=https", "upstream"},
    {"dns.servers[].type=quic", "upstream"},
    {"dns.servers[].type=tcp", "upstream"},
    {"dns.servers[].type=tls", "upstream"},
    {"dns.servers[].type=udp", "upstream"},
    {"dns.strategy", "upstream"},
    {"experimental", "upstream"},
    {"experimental.cache_file", "upstream"},
    {"experimental.cache_file.enabled", "upstream"},
    {"experimental.cache_file.path", "upstream"},
    {"experimental.cache_file.store_dns", "member cache_store_dns"},
    {"experimental.cache_file.store_fakeip", "upstream"},
    {"experimental.clash_api", "upstream"},
    {"experimental.clash_api.external_controller", "upstream"},
    {"experimental.clash_api.external_ui", "upstream"},
    {"experimental.clash_api.external_ui_download_detour", "upstream"},
    {"experimental.clash_api.external_ui_download_url", "upstream"},
    {"experimental.clash_api.secret", "upstream"},
    {"inbounds", "upstream"},
    {"inbounds[].listen", "upstream"},
    {"inbounds[].listen_port", "upstream"},
    {"inbounds[].tag", "upstream"},
    {"inbounds[].type", "upstream"},
    {"inbounds[].type=direct", "upstream"},
    {"inbounds[].type=mixed", "upstream"},
    {"inbounds[].type=tproxy", "upstream"},
    {"inbounds[].udp_filtering", "member tproxy_udp_nat"},
    {"inbounds[].udp_mapping", "member tproxy_udp_nat"},
    {"inbounds[].udp_nat_max", "member tproxy_udp_nat"},
    {"log", "upstream"},
    {"log.level", "upstream"},
    {"log.timestamp", "upstream"},
    {"outbounds", "upstream"},
    {"outbounds[].bind_interface", "upstream"},
    {"outbounds[].congestion_control", "upstream"},
    {"outbounds[].default", "upstream"},
    {"outbounds[].disable_chrome_parrot", "caps hysteria2_chrome_parrot"},
    {"outbounds[].domain_resolver", "upstream"},
    {"outbounds[].encryption", "caps native_vless_encryption"},
    {"outbounds[].interval", "upstream"},
    {"outbounds[].method", "upstream"},
    {"outbounds[].outbounds", "upstream"},
    {"outbounds[].password", "upstream"},
    {"outbounds[].realm", "caps native_hysteria2_realm"},
    {"outbounds[].routing_mark", "upstream"},
    {"outbounds[].server", "upstream"},
    {"outbounds[].server_port", "upstream"},
    {"outbounds[].tag", "upstream"},
    {"outbounds[].tls", "upstream"},
    {"outbounds[].tls.enabled", "upstream"},
    {"outbounds[].tls.fragment", "upstream"},
    {"outbounds[].tls.fragment_fallback_delay", "upstream"},
    {"outbounds[].tls.reality", "upstream"},
    {"outbounds[].tls.reality.enabled", "upstream"},
    {"outbounds[].tls.reality.public_key", "upstream"},
    {"outbounds[].tls.reality.short_id", "upstream"},
    {"outbounds[].tls.record_fragment", "upstream"},
    {"outbounds[].tls.server_name", "upstream"},
    {"outbounds[].tls.utls", "upstream"},
    {"outbounds[].tls.utls.enabled", "upstream"},
    {"outbounds[].tls.utls.fingerprint", "upstream"},
    {"outbounds[].tolerance", "upstream"},
    {"outbounds[].transport", "upstream"},
    {"outbounds[].transport.path", "upstream"},
    {"outbounds[].transport.service_name", "upstream"},
    {"outbounds[].transport.type", "upstream"},
    {"outbounds[].transport.type=grpc", "upstream"},
    {"outbounds[].transport.type=mkcp", "caps native_mkcp"},
    {"outbounds[].transport.type=ws", "upstream"},
    {"outbounds[].transport.type=xhttp", "caps native_xhttp"},
    {"outbounds[].type", "upstream"},
    {"outbounds[].type=direct", "upstream"},
    {"outbounds[].type=hysteria2", "upstream"},
    {"outbounds[].type=mieru", "caps native_mieru"},
    {"outbounds[].type=selector", "upstream"},
    {"outbounds[].type=shadowsocks", "upstream"},
    {"outbounds[].type=snell", "caps native_snell"},
    {"outbounds[].type=socks", "upstream"},
    {"outbounds[].type=sudoku", "caps native_sudoku"},
    {"outbounds[].type=trojan", "upstream"},
    {"outbounds[].type=tuic", "caps native_tuic"},
    {"outbounds[].type=urltest", "upstream"},
    {"outbounds[].type=vless", "upstream"},
    {"outbounds[].url", "upstream"},
    {"outbounds[].uuid", "upstream"},
    {"outbounds[].version", "upstream"},
    {"route", "upstream"},
    {"route.default_domain_resolver", "upstream"},
    {"route.default_interface", "upstream"},
    {"route.final", "upstream"},
    {"route.rule_set", "upstream"},
    {"route.rule_set[].format", "upstream"},
    {"route.rule_set[].path", "upstream"},
    {"route.rule_set[].rules", "upstream"},
    {"route.rule_set[].rules[].domain_suffix", "upstream"},
    {"route.rule_set[].rules[].ip_cidr", "upstream"},
    {"route.rule_set[].tag", "upstream"},
    {"route.rule_set[].type", "upstream"},
    {"route.rule_set[].type=inline", "upstream"},
    {"route.rule_set[].type=local", "upstream"},
    {"route.rules", "upstream"},
    {"route.rules[].action", "upstream"},
    {"route.rules[].action=hijack-dns", "upstream"},
    {"route.rules[].action=reject", "upstream"},
    {"route.rules[].action=sniff", "upstream"},
    {"route.rules[].domain", "upstream"},
    {"route.rules[].inbound", "upstream"},
    {"route.rules[].ip_cidr", "upstream"},
    {"route.rules[].mode", "upstream"},
    {"route.rules[].outbound", "upstream"},
    {"route.rules[].override_address", "upstream"},
    {"route.rules[].protocol", "upstream"},
    {"route.rules[].rule_set", "upstream"},
    {"route.rules[].rules", "upstream"},
    {"route.rules[].rules[].inbound", "upstream"},
    {"route.rules[].rules[].invert", "upstream"},
    {"route.rules[].rules[].rule_set", "upstream"},
    {"route.rules[].rules[].source_ip_cidr", "upstream"},
    {"route.rules[].tls_spoof", "member route_tls_spoof"},
    {"route.rules[].tls_spoof_method", "member route_tls_spoof"},
    {"route.rules[].type", "upstream"},
    {"route.rules[].type=logical", "upstream"},
};

// The members that an upstream 1.14 binary refuses, as its option structs
// have them (the engines' fact sheet): each one is written only behind a
// probe.
const std::set<std::string> kNotUpstream = {
    "inbounds[].udp_mapping",
    "inbounds[].udp_filtering",
    "inbounds[].udp_nat_max",
    "route.rules[].network_type",
    "route.rules[].fallback_network_type",
    "route.rules[].tls_spoof",
    "route.rules[].tls_spoof_method",
    "dns.optimistic",
    "dns.timeout",
    "dns.rules[].timeout",
    "dns.rules[].disable_optimistic_cache",
    "dns.rules[].action=evaluate",
    "dns.rules[].action=respond",
    "dns.servers[].type=mdns",
    "dns.servers[].type=openconnect",
    "dns.servers[].type=openvpn",
    "experimental.cache_file.store_dns",
    "outbounds[].realm",
    "outbounds[].encryption",
};

// Built against a stand-in that decodes every member of every build, the
// document holds only members of the table, and each member an upstream
// binary refuses is one the table puts behind a probe.
TEST_F(ConfigMembers, EveryWrittenMemberIsUpstreamOrBehindAProbe) {
  setenv("KX_SINGBOX_TAGS", kEveryTag, 1);
  json_ptr doc = build_widest();
  ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
  std::set<std::string> written;
  collect_members(doc.get(), "", written);
  for (const std::string &m : written) {
    auto row = kMembers.find(m);
    EXPECT_NE(row, kMembers.end()) << "member without a row: " << m;
  }
  for (const auto &[member, decided_by] : kMembers) {
    if (kNotUpstream.count(member)) {
      EXPECT_NE(decided_by, "upstream") << member;
    }
  }
  EXPECT_TRUE(written.count("inbounds[].udp_mapping")) << "the build with every tag writes the UDP NAT options";
  EXPECT_EQ(check_split(save_split(std::move(doc), "widest-every-tag")), 0) << ::testing::PrintToString(logged_lines());
}

// An upstream 1.14 binary takes the widest configuration the generator can
// make as it stands: no member is refused at its check.
TEST_F(ConfigMembers, TheWidestConfigurationPassesAnUpstreamCheck) {
  json_ptr doc = build_widest();
  ASSERT_TRUE(doc) << ::testing::PrintToString(logged_lines());
  std::set<std::string> written;
  collect_members(doc.get(), "", written);
  for (const std::string &m : written) EXPECT_FALSE(kNotUpstream.count(m)) << m;
  const std::string dir = save_split(std::move(doc), "widest-upstream");
  EXPECT_EQ(check_split(dir), 0) << ::testing::PrintToString(logged_lines());
}

}  // namespace
