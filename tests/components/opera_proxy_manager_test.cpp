// Opera proxy through the opkg stand-in and an init script written by the
// test: install, upgrade or nothing to do; the status word; a failing stop of
// a stopped service; no enable command for an enabled service.
#include "components/opera_proxy_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "components/installed_packages.h"
#include "components/package_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/package_test_env.h"

namespace {

class OperaProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.start(pkg_test::backend::opkg));
    log_capture_start();
  }
  void TearDown() override { log_capture_stop(); }
  // The init script: `status` prints `status_text`, `stop` exits with
  // `stop_status`, `enabled` with `enabled_status`; every call is recorded.
  void init_script(const std::string &status_text, int stop_status = 0, int enabled_status = 0) {
    std::string path = env.root + "/etc/init.d/opera-proxy";
    ASSERT_TRUE(pkg_test::write_text(
        path, "#!/bin/sh\necho \"$1\" >> '" + env.root + "/init-calls'\ncase \"$1\" in\n"
              "status) printf '%s' '" + status_text + "' ;;\nstop) exit " + std::to_string(stop_status) +
              " ;;\nenabled) exit " + std::to_string(enabled_status) + " ;;\nesac\nexit 0\n"));
    chmod(path.c_str(), 0755);
  }
  std::string init_calls() { return slurp(env.root + "/init-calls"); }

  pkg_test::package_env env;
};

TEST_F(OperaProxyTest, InstallUpgradeOrNothing) {
  env.offer({{"opera-proxy", "1.1-1"}});
  EXPECT_EQ(opera_proxy_install_or_update(), 0);
  EXPECT_EQ(env.count_calls("install opera-proxy"), 1);
  EXPECT_EQ(logged_count("Opera Proxy installed successfully"), 2);
  EXPECT_EQ(opera_proxy_check_installed(), 1);

  log_capture_clear();
  EXPECT_EQ(opera_proxy_install_or_update(), 0);
  EXPECT_TRUE(logged("Opera Proxy is already up to date"));
  EXPECT_EQ(env.count_calls("upgrade"), 0);

  env.offer({{"opera-proxy", "1.2-1"}});
  env.machine().set_wall_time(env_wall_time() + 2 * 3600);  // past the list-update throttle
  EXPECT_EQ(opera_proxy_install_or_update(), 0);
  EXPECT_TRUE(logged("Opera Proxy was upgraded"));
  EXPECT_EQ(env.count_calls("upgrade opera-proxy"), 1);
}

TEST_F(OperaProxyTest, NotInTheRepositories) {
  env.offer({});
  EXPECT_EQ(opera_proxy_install_or_update(), -1);
  EXPECT_TRUE(logged("Opera Proxy package is not available in repositories"));
  EXPECT_EQ(env.count_calls("install opera-proxy"), 0);
}

TEST_F(OperaProxyTest, TheFirstWordOfTheStatusDecides) {
  struct row {
    const char *output;
    int running;
  } rows[] = {
      {"running (pid 42)", 1}, {"\n\n  running", 1}, {"running:ok", 1}, {"Running", 0},
      {"not running", 0},      {"inactive", 0},      {"", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.output);
    init_script(r.output);
    EXPECT_EQ(opera_proxy_get_status(), r.running);
  }
}

TEST_F(OperaProxyTest, StopAndEnableOfAServiceAlreadyThere) {
  init_script("inactive", /*stop_status=*/1);
  EXPECT_EQ(opera_proxy_stop(), 0);
  EXPECT_TRUE(logged("Opera Proxy is already stopped despite non-zero stop result"));
  init_script("running", /*stop_status=*/1);
  EXPECT_EQ(opera_proxy_stop(), -1);

  init_script("running", 0, /*enabled_status=*/0);
  EXPECT_EQ(opera_proxy_enable(), 0);
  EXPECT_TRUE(logged("Opera Proxy is already enabled"));
  EXPECT_EQ(init_calls().find("enable\n"), std::string::npos);
  init_script("running", 0, /*enabled_status=*/1);
  EXPECT_EQ(opera_proxy_enable(), 0);
  EXPECT_NE(init_calls().find("enable\n"), std::string::npos);

  // Not installed: the monitor reports it without asking the service.
  EXPECT_EQ(opera_proxy_monitor_check(), 0);
  EXPECT_TRUE(logged("Opera Proxy is not installed"));
}

}  // namespace
