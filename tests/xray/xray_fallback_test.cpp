// The per-proxy xray fallback: what xray refuses alone loses its bridge (or
// its chain artifact) and leaves a private debug copy; what passed once is
// not run again.
#include "config/apply_build.h"
#include "xray/xray_fallback.h"

#include "engine/engine_test_util.h"
#include "log_capture.h"
#include "xray/xray_bridge_runtime.h"
#include "xray/xray_split_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace {

ProxyConfigPtr raw_member(int port, const char *stream = nullptr) {
  ProxyConfigPtr p = proxy_config_new();
  p->type = PROXY_TYPE_TROJAN;
  p->name = "m" + std::to_string(port);
  p->extra->raw_xray_outbound = std::string(R"({"protocol":"trojan","settings":{"address":"example.com","port":443,)") +
                         R"("password":"pw"})" + (stream ? std::string(",\"streamSettings\":") + stream : "") + "}";
  p->xray_bridge_port = port;
  p->xray_bridge_state = XRAY_BRIDGE_NOT_READY;
  return p;
}

class XrayFallback : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    xray_version_cache_set_path(std::string(KX_DOUBLES_BIN_DIR) + "/xray");
    calls = tree.root + "/xray-calls";
    setenv("KX_XRAY_CALLS", calls.c_str(), 1);
    config.reset(new config_record{});
    section_record_ptr s(new section_record{});
    s->uci_name = "main";
    config->sections.push_back(std::move(s));
    section = config->sections.back().get();
    build = apply_build(*config);
  }
  void TearDown() override {
    unsetenv("KX_XRAY_CALLS");
    xray_version_cache_set_path("");
    EngineEnv::TearDown();
  }
  int xray_runs() {
    std::ifstream in(calls);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string calls;
  config_record_ptr config;
  apply_build build;
  section_record *section = nullptr;
  section_build &section_build_of() { return build.sections.back(); }
};

TEST_F(XrayFallback, RefusedProxyLosesItsBridgeAndLeavesAPrivateCopy) {
  section_build_of().parsed_proxies.push_back(raw_member(20200));
  section_build_of().parsed_proxies.push_back(raw_member(20201, R"({"network":"quic"})"));
  log_capture_start();
  EXPECT_EQ(xray_fallback_check_section(section, section_build_of(), config.get(), build), 1);
  EXPECT_EQ(logged_count("- disabled by xray per-proxy fallback"), 1);
  log_capture_stop();
  EXPECT_EQ(section_build_of().parsed_proxies[0]->xray_bridge_port, 20200);
  EXPECT_EQ(section_build_of().parsed_proxies[1]->xray_bridge_port, 0);
  const std::string debug = tree.root + "/tmp/kestrelix/xray_failed_proxy";
  struct stat st{};
  for (const char *name : {"20-outbounds.json", "xray-validation-output.log"}) {
    ASSERT_EQ(stat((debug + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // The next generation carries only the proxy xray accepted.
  const std::string dir = tree.root + "/tmp/kestrelix/xray.d";
  EXPECT_EQ(xray_generate_split_config(config.get(), build, dir.c_str(), xray_base_config_path(dir.c_str()).c_str()), 0);

  // The accepted text is remembered: testing it again runs no xray.
  int before = xray_runs();
  section_build_of().parsed_proxies.resize(1);
  EXPECT_EQ(xray_fallback_check_section(section, section_build_of(), config.get(), build), 1);
  EXPECT_EQ(xray_runs(), before);
}

TEST_F(XrayFallback, RefusedChainArtifactIsDropped) {
  section->chain_type = "proxy";
  section_build_of().chain_xray_outbound.reset(json_tokener_parse(R"({"tag":"x","protocol":"vless2"})"));
  section_build_of().parsed_proxies.push_back(raw_member(20300));
  EXPECT_EQ(xray_fallback_check_section(section, section_build_of(), config.get(), build), 1);
  EXPECT_EQ(section_build_of().chain_xray_outbound, nullptr);
  EXPECT_EQ(section_build_of().chain_xray_status, 2);
  EXPECT_STREQ(section_build_of().chain_xray_reason, "chain_xray_emit_invalid");
}

TEST_F(XrayFallback, WithoutXrayEveryProxyIsDropped) {
  xray_version_cache_set_path(tree.root + "/no-xray");
  section_build_of().parsed_proxies.push_back(raw_member(20400));
  log_capture_start();
  EXPECT_EQ(xray_fallback_check_section(section, section_build_of(), config.get(), build), 0);
  EXPECT_TRUE(logged("xray_runtime_binary_missing"));
  log_capture_stop();
  EXPECT_EQ(section_build_of().parsed_proxies[0]->xray_bridge_port, 0);
}

}  // namespace
