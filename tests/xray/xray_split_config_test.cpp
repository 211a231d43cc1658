// The xray split configuration on hand-built sections whose proxies already
// hold bridge ports: files and order, fragments, chains, exclusions, and the
// debug copy when xray refuses.
#include "config/apply_build.h"
#include "xray/xray_split_config.h"

#include "engine/engine_test_util.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "xray/xray_bridge_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using engine_test::uuid;

std::string slurp_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ProxyConfigPtr raw_member(int port) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_TROJAN;
  p->name = "m" + std::to_string(port);
  p->extra->raw_xray_outbound = R"({"protocol":"trojan","settings":{"address":"example.com","port":443,"password":"pw"}})";
  p->xray_bridge_port = port;
  p->xray_bridge_state = XRAY_BRIDGE_ASSIGNED;
  return p;
}

ProxyConfigPtr forced_member(proxy_type_t type, int port) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = type;
  p->server = "example.com";
  p->port = 443;
  p->force_xray = true;
  if (type == PROXY_TYPE_VLESS) {
    p->uuid = uuid();
    p->security.value = "tls";
  } else {
    p->cipher.value = "aes-128-gcm";
    p->password = "pw";
  }
  p->xray_bridge_port = port;
  p->xray_bridge_state = XRAY_BRIDGE_ASSIGNED;
  return p;
}

class XraySplitConfig : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    xray_version_cache_set_path(std::string(KX_DOUBLES_BIN_DIR) + "/xray");
    config.reset(new config_record{});
    dir = tree.root + "/tmp/kestrelix/xray.d";
    base = xray_base_config_path(dir.c_str());
  }
  void TearDown() override {
    xray_version_cache_set_path("");
    EngineEnv::TearDown();
  }
  section_record *add_section(const std::string &name) {
    section_record_ptr s(new section_record{});
    s->uci_name = name;
    config->sections.push_back(std::move(s));
    build.sections.emplace_back();
    return config->sections.back().get();
  }
  // The build beside the section the fixture added last.
  section_build &last_build() { return build.sections.back(); }
  json_ptr file(const char *name) { return ::parse(slurp_file(dir + "/" + name).c_str()); }
  std::vector<std::string> tags(const char *file_name, const char *key) {
    std::vector<std::string> out;
    json_ptr doc = file(file_name);
    json_object *list = nullptr;
    json_object_object_get_ex(doc.get(), key, &list);
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
      json_object *tag = nullptr;
      json_object_object_get_ex(json_object_array_get_idx(list, i), "tag", &tag);
      out.push_back(json_object_get_string(tag));
    }
    return out;
  }
  // The type of every routing rule of the written routing file, in order
  // ("<none>" for a rule without one): older engines of the family refuse
  // a rule that is not of type "field".
  std::vector<std::string> rule_types() {
    std::vector<std::string> out;
    json_ptr doc = file("30-routing.json");
    json_object *routing = nullptr, *rules = nullptr;
    json_object_object_get_ex(doc.get(), "routing", &routing);
    json_object_object_get_ex(routing, "rules", &rules);
    for (size_t i = 0; i < json_object_array_length(rules); ++i) {
      json_object *type = nullptr;
      json_object_object_get_ex(json_object_array_get_idx(rules, i), "type", &type);
      out.push_back(type ? json_object_get_string(type) : "<none>");
    }
    return out;
  }
  config_record_ptr config;
  apply_build build;
  std::string dir, base;
};

TEST_F(XraySplitConfig, ThreeMembersGiveThreeBridgesInOrderAndXrayAccepts) {
  add_section("main");
  for (int port : {20200, 20201, 20202}) last_build().parsed_proxies.push_back(raw_member(port));
  config->log_level = "debug";
  ASSERT_EQ(xray_generate_split_config(config.get(), build, dir.c_str(), base.c_str()), 0);
  for (const char *name : {"00-log.json", "10-inbounds.json", "20-outbounds.json", "30-routing.json"})
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + name)) << name;
  EXPECT_EQ(compact(file("00-log.json").get()), R"({"log":{"loglevel":"none"}})");
  EXPECT_EQ(tags("10-inbounds.json", "inbounds"), (std::vector<std::string>{"in_20200", "in_20201", "in_20202"}));
  EXPECT_EQ(tags("20-outbounds.json", "outbounds"), (std::vector<std::string>{"out_20200", "out_20201", "out_20202"}));
  json_ptr routing = file("30-routing.json");
  EXPECT_EQ(compact(routing.get()).find(R"({"type":"field","inboundTag":["in_20201"],"outboundTag":"out_20201"})") !=
                std::string::npos,
            true);
  EXPECT_EQ(rule_types(), (std::vector<std::string>{"field", "field", "field"}));
  for (ProxyConfigPtr &p : last_build().parsed_proxies) EXPECT_EQ(p->xray_bridge_state, XRAY_BRIDGE_EMITTED);
  EXPECT_EQ(slurp_file(base), "{}\n");
}

TEST_F(XraySplitConfig, FragmentWrapsTlsMembersOnly) {
  config->xray_fragment = true;
  add_section("frag");
  last_build().parsed_proxies.push_back(forced_member(PROXY_TYPE_VLESS, 20300));
  last_build().parsed_proxies.push_back(forced_member(PROXY_TYPE_SHADOWSOCKS, 20301));
  ASSERT_EQ(xray_generate_split_config(config.get(), build, dir.c_str(), base.c_str()), 0);
  EXPECT_EQ(tags("20-outbounds.json", "outbounds"),
            (std::vector<std::string>{"out_20300", "frag_out_20300", "out_20301"}));
  std::string text = compact(file("20-outbounds.json").get());
  EXPECT_NE(text.find(R"("sockopt":{"mark":1073741824,"dialerProxy":"frag_out_20300"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fragment":{"packets":"tlshello","length":"100-200","interval":"10-20"})"), std::string::npos);
}

TEST_F(XraySplitConfig, VpnChainRoutesMembersThroughIt) {
  section_record *s = add_section("vpnc");
  s->chain_type = "vpn";
  s->chain_interface = "wg0";
  s->desync_bypass = false;
  last_build().parsed_proxies.push_back(raw_member(20400));
  last_build().parsed_proxies.push_back(raw_member(20401));
  ASSERT_EQ(xray_generate_split_config(config.get(), build, dir.c_str(), base.c_str()), 0);
  std::string text = compact(file("20-outbounds.json").get());
  EXPECT_NE(text.find(R"({"tag":"chain_vpnc","protocol":"freedom","streamSettings":{"sockopt":{"interface":"wg0"}}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("tag":"out_20400","streamSettings":{"sockopt":{"dialerProxy":"chain_vpnc"}})"),
            std::string::npos)
      << text;
}

TEST_F(XraySplitConfig, MissingChainArtifactExcludesMembers) {
  section_record *s = add_section("urlc");
  s->chain_type = "proxy";
  last_build().chain_xray_status = 2;
  last_build().parsed_proxies.push_back(raw_member(20500));
  last_build().parsed_proxies.push_back(raw_member(20501));
  log_capture_start();
  EXPECT_EQ(xray_generate_split_config(config.get(), build, dir.c_str(), base.c_str()), 0);
  EXPECT_TRUE(logged("Section urlc: 2 xray-routed main member(s) excluded from pool"));
  EXPECT_TRUE(logged("No valid xray proxy candidates after generator-owned emit"));
  log_capture_stop();
  for (ProxyConfigPtr &p : last_build().parsed_proxies) {
    EXPECT_EQ(p->xray_bridge_port, 0);
    EXPECT_EQ(p->xray_bridge_state, XRAY_BRIDGE_NOT_READY);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/10-inbounds.json"));
}

TEST_F(XraySplitConfig, RefusalKeepsAPrivateDebugCopy) {
  add_section("bad");
  ProxyConfigPtr p = raw_member(20600);
  p->extra->raw_xray_outbound = R"({"protocol":"trojan","settings":{},"streamSettings":{"network":"quic"}})";
  last_build().parsed_proxies.push_back(std::move(p));
  log_capture_start();
  EXPECT_EQ(xray_generate_split_config(config.get(), build, dir.c_str(), base.c_str()), -1);
  EXPECT_TRUE(logged("Xray full config validation failed after generator-owned emit"));
  EXPECT_TRUE(logged("Xray full config output: Failed to start:"));
  log_capture_stop();
  const std::string debug = tree.root + "/tmp/kestrelix/xray_failed_full";
  struct stat st{};
  ASSERT_EQ(stat(debug.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char *name : {"20-outbounds.json", "xray-validation-output.log"}) {
    ASSERT_EQ(stat((debug + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// The one-proxy bridge configuration takes its fragment options from the
// engine options (an invalid one falls back to its default) and is accepted
// by xray as written.
TEST_F(XraySplitConfig, BridgeConfigForOneProxyIsAcceptedByXray) {
  write_uci("config engine 'engine'\n\toption xray_fragment '1'\n\toption xray_fragment_packets '1-3'\n"
            "\toption xray_fragment_length '0-5'\n\toption xray_fragment_interval '0'\n");
  ProxyConfigPtr p = forced_member(PROXY_TYPE_VLESS, 21081);
  const std::string one = tree.root + "/tmp/kx-bridge-one";
  ASSERT_EQ(xray_write_bridge_config(p.get(), one.c_str(), "__test_bridge__"), 0);
  struct stat st{};
  ASSERT_EQ(stat(one.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  dir = one;
  EXPECT_EQ(compact(file("00-log.json").get()), R"({"log":{"loglevel":"none"}})");
  EXPECT_EQ(tags("10-inbounds.json", "inbounds"), (std::vector<std::string>{"in_21081"}));
  EXPECT_EQ(tags("20-outbounds.json", "outbounds"), (std::vector<std::string>{"out_21081", "frag_out_21081"}));
  std::string text = compact(file("20-outbounds.json").get());
  // Unmarked: the sockopt holds only the fragment hop.
  EXPECT_NE(text.find(R"("sockopt":{"dialerProxy":"frag_out_21081"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fragment":{"packets":"1-3","length":"100-200","interval":"0"})"), std::string::npos) << text;
  EXPECT_EQ(compact(file("30-routing.json").get()),
            R"({"routing":{"rules":[{"type":"field","inboundTag":["in_21081"],"outboundTag":"out_21081"}]}})");
  EXPECT_EQ(rule_types(), (std::vector<std::string>{"field"}));
  ASSERT_EQ(xray_write_base_config(base.c_str()), 0);
  std::string output;
  EXPECT_EQ(xray_run_test(std::string(KX_DOUBLES_BIN_DIR) + "/xray", base, one, &output), 0) << output;
  EXPECT_NE(output.find("Configuration OK."), std::string::npos) << output;
}

TEST_F(XraySplitConfig, BridgeConfigFailsWithoutPortOrOutbound) {
  const std::string one = tree.root + "/tmp/kx-bridge-bad";
  ProxyConfigPtr no_port = forced_member(PROXY_TYPE_VLESS, 21082);
  no_port->xray_bridge_port = 0;
  EXPECT_NE(xray_write_bridge_config(no_port.get(), one.c_str(), "t"), 0);
  // Skipping certificate checks without a pin is refused by the emitter.
  ProxyConfigPtr refused = forced_member(PROXY_TYPE_VLESS, 21083);
  refused->insecure = true;
  EXPECT_NE(xray_write_bridge_config(refused.get(), one.c_str(), "t"), 0);
  EXPECT_FALSE(std::filesystem::exists(one + "/20-outbounds.json"));
}

}  // namespace
