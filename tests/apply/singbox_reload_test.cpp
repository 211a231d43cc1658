// Taking a rebuilt configuration live against the running stand-in: a
// route-only change is hot-reloaded with SIGHUP (same pid), an inbound change
// restarts the engine (new pid, new port).
#include "apply/singbox_reload.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "apply/singbox_part_fingerprints.h"
#include "apply/singbox_process.h"
#include "core/environment.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "log_capture.h"
#include "tests/core/net_test_env.h"

namespace fs = std::filesystem;

namespace {

void spit(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

std::string inbounds(int port) {
  return R"({"inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.2", "listen_port": )" + std::to_string(port) +
         "}]}";
}

std::string route(const char *final_tag) {
  return std::string(R"({"outbounds": [{"type": "direct", "tag": "a"}, {"type": "direct", "tag": "b"}], "route": {"final": ")") +
         final_tag + "\"}}";
}

class SingboxReloadTest : public ::testing::Test {
 protected:
  std::string root;
  std::optional<env_fake_scope> env;
  config_record config;

  void SetUp() override {
    ASSERT_TRUE(net_test::enter_private_netns());
    char tmpl[] = "/tmp/kx-sbreload-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    spit(root + "/etc/config/kestrelix", "config settings 'settings'\n");
    fs::create_directories(root + "/tmp/.uci");
    env.emplace(root);
    kx_uci_free_context();
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    singbox_stop(1000);
    log_capture_stop();
    kx_uci_free_context();
    env.reset();
    fs::remove_all(root);
  }
  std::string part(const char *name) const { return root + "/tmp/kestrelix/sing-box.d/" + name; }
};

TEST_F(SingboxReloadTest, RouteChangeIsHotReloadedAndInboundChangeRestarts) {
  config.tproxy_port = 17600;
  config.singbox_startup_timeout = 20000;
  config.singbox_sighup_wait_timeout = 20000;
  spit(part("20-inbounds.json"), inbounds(17600));
  spit(part("40-route.json"), route("a"));
  const int pid = launch_singbox(&config);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_for_process_and_port(pid, 17600, 20000), 0);

  const std::string dir = root + SINGBOX_CONFIG_DIR;
  singbox_part_crcs live = singbox_part_crcs_take(dir.c_str());
  spit(part("40-route.json"), route("b"));
  ASSERT_EQ(config_reload_compare_parts(&config, dir.c_str(), live, {}, 0), 0);
  EXPECT_EQ(singbox_reload_runtime(config, false), SINGBOX_RELOAD_APPLIED);
  EXPECT_EQ(singbox_get_pid(), pid);
  EXPECT_TRUE(logged("sing-box hot-reloaded via SIGHUP"));

  live = singbox_part_crcs_take(dir.c_str());
  spit(part("20-inbounds.json"), inbounds(17601));
  ASSERT_EQ(config_reload_compare_parts(&config, dir.c_str(), live, {}, 0), 1);
  config.tproxy_port = 17601;
  EXPECT_EQ(singbox_reload_runtime(config, true), SINGBOX_RELOAD_APPLIED);
  const int restarted = singbox_get_pid();
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, pid);
  EXPECT_TRUE(tcp_port_listening(nullptr, 17601));
  EXPECT_FALSE(tcp_port_listening(nullptr, 17600));
  EXPECT_TRUE(logged("sing-box restarted successfully"));
}

TEST_F(SingboxReloadTest, HotReloadWithoutARunningEngineFailsWithoutRollback) {
  config.tproxy_port = 17602;
  EXPECT_EQ(singbox_send_sighup(), 0);
  EXPECT_EQ(singbox_reload_runtime(config, false), SINGBOX_RELOAD_SIGHUP_FAILED);
  EXPECT_TRUE(logged("sing-box SIGHUP failed, port not ready"));
}

TEST_F(SingboxReloadTest, RestartThatNeverListensFails) {
  config.tproxy_port = 17603;
  config.singbox_startup_timeout = 1000;
  spit(part("20-inbounds.json"), inbounds(17603));
  setenv("KX_SINGBOX_NO_LISTEN", "1", 1);
  EXPECT_EQ(singbox_reload_runtime(config, true), SINGBOX_RELOAD_RESTART_FAILED);
  unsetenv("KX_SINGBOX_NO_LISTEN");
  EXPECT_TRUE(logged("sing-box reload: full restart failed"));
}

}  // namespace
