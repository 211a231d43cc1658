// Settings every invocation reads before its command runs.
#include "daemon/startup_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/environment.h"
#include "core/logger.h"
#include "core/uci_access.h"
#include "dns/dnsmasq_control.h"

namespace {

TEST(StartupSettings, LogLevelNames) {
  const std::pair<const char *, int> cases[] = {{"debug", 7}, {"info", 6},  {"warn", 4},
                                                {"error", 3}, {"DEBUG", 6}, {"", 6},
                                                {"warning", 6}};
  for (const auto &[text, level] : cases) EXPECT_EQ(startup_log_level_from_text(text), level) << text;
}

class StartupSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kx-startup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "/etc/config' '" + dir_ + "/tmp/.uci'").c_str()), 0);
    env_.emplace(dir_);
  }
  void TearDown() override {
    kx_uci_free_context();
    env_.reset();
    logger_shutdown();
    ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
  void write_settings(const std::string &options) {
    kx_uci_free_context();
    std::ofstream(dir_ + "/etc/config/kestrelix") << "config settings 'settings'\n" << options;
  }
  std::string dir_;
  std::optional<env_fake_scope> env_;
};

TEST_F(StartupSettingsFile, LevelTraceAndDnsmasqTimeout) {
  dnsmasq_service_timeout = 15;
  write_settings("\toption log_level 'debug'\n\toption show_trace_logs '1'\n\toption timeout_dnsmasq_restart '300'\n");
  startup_settings_apply();
  EXPECT_EQ(logger_get_level(), LOG_LEVEL_DEBUG);
  EXPECT_TRUE(logger_trace_enabled());
  EXPECT_EQ(dnsmasq_service_timeout, 300);

  for (const char *bad : {"4", "301", "12s", ""}) {
    write_settings(std::string("\toption timeout_dnsmasq_restart '") + bad + "'\n");
    startup_settings_apply();
    EXPECT_EQ(dnsmasq_service_timeout, 300) << bad;
    EXPECT_EQ(logger_get_level(), LOG_LEVEL_INFO);
    EXPECT_FALSE(logger_trace_enabled());
  }
}

}  // namespace
