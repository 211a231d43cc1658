// The whole sing-box configuration on fixture routers: split goldens that the
// sing-box stand-in accepts with every list rule set present, the routing
// mark on every outbound that leaves the router, the Clash API exposure, and
// the section groups, tags and degrade paths on small documents.
#include "singbox/config_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "config/config_loader.h"
#include "config/section_pools.h"
#include "config/section_utils.h"
#include "core/json_helpers.h"
#include "core/uci_access.h"
#include "engine/config_check_cache.h"
#include "engine/engine_test_util.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "proxy/link_parser.h"
#include "singbox/singbox_check.h"
#include "singbox/split_config.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json_object *member(json_object *o, const char *key) {
  json_object *v = nullptr;
  return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

std::string str(json_object *o, const char *key) {
  json_object *v = member(o, key);
  return v ? json_object_get_string(v) : "";
}

json_object *find_tagged(json_object *doc, const char *array, const std::string &tag) {
  json_object *items = member(doc, array);
  for (size_t i = 0; items && i < json_object_array_length(items); ++i)
    if (str(json_object_array_get_idx(items, i), "tag") == tag) return json_object_array_get_idx(items, i);
  return nullptr;
}

std::vector<std::string> strings_of(json_object *array) {
  std::vector<std::string> out;
  for (size_t i = 0; array && i < json_object_array_length(array); ++i)
    out.push_back(json_object_get_string(json_object_array_get_idx(array, i)));
  return out;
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
    if (!config) return config;
    // What the pool stage of an apply does for sources that need no network.
    for (section_record_ptr &s : config->sections) {
      if (!s || !s->enabled) continue;
      if (s->connection_type == SECTION_TYPE_URLTEST) config_proxies_build_urltest_pool(s.get());
      else if (s->connection_type == SECTION_TYPE_PROXY && !section_is_subscription_pool(s.get()))
        config_proxies_build_single_source(s.get(), config.get());
      if (text_set(s->failover_proxy) && !text_is(s->failover_proxy_type, "subscription")) {
        s->failover_proxy_record = proxy_parse_url_labeled(s->failover_proxy->c_str(), s->uci_name.c_str());
        if (s->failover_proxy_record) s->failover_proxy_record->role = PROXY_ROLE_FAILOVER;
      }
    }
    return config;
  }
  // Downloaded community lists, as the lists stage leaves them.
  void present_community_lists(const std::vector<std::string> &names) {
    const std::string dir = tree.root + "/tmp/kestrelix/rulesets";
    fs::create_directories(dir);
    for (const std::string &name : names)
      std::ofstream(dir + "/" + name + "_domains.json") << R"({")" << name << R"(":[")" << name << R"(.example"]})";
  }
  static void give_pool(section_record *s, const std::vector<std::string> &links) {
    std::vector<ProxyConfigPtr> pool;
    for (const std::string &link : links) pool.push_back(proxy_parse_url_labeled(link, s->uci_name.c_str()));
    config_proxies_set_section_pool(s, std::move(pool));
  }
  static section_record *section(config_record *c, const std::string &name) {
    for (section_record_ptr &s : c->sections)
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

json_ptr build(config_record *config) { return config_build_singbox(config, nullptr); }

TEST_F(ConfigBuild, RealisticRouterMatchesGoldenAndPassesCheck) {
  present_community_lists({"youtube", "netflix", "steam", "tiktok"});
  config_record_ptr c = load_fixture("realistic");
  ASSERT_TRUE(c);
  give_pool(section(c.get(), "work"),
            {"vless://" + engine_test::uuid() + "@de1.example.com:443?security=tls&sni=de1.example.com#DE",
             "trojan://pw@de2.example.com:443?sni=de2.example.com#DE",
             "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@nl3.example.net:8388"});
  section(c.get(), "office")->tproxy_port = 2160;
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

}  // namespace
