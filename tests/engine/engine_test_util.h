// Shared fixture of the engine tests: a temporary root for the fixed paths
// and UCI, and a PATH that holds either nothing (no sing-box installed) or a
// fresh copy of the sing-box stand-in (a new binary identity per test).
#pragma once

#include "core/environment.h"
#include "env_var_guard.h"
#include "platform/uci_test_fixture.h"
#include "proxy/proxy_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace engine_test {

class EngineEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // PATH holds a copy of the stand-in; returns its path.
  std::string install_singbox();
  // Rewrites kestrelix's UCI package (and drops the thread's cached copy).
  void write_uci(const std::string &text);

  uci_temp_tree tree;
  std::optional<env_fake_scope> env;
  std::string bin_dir;

 private:
  // PATH and the stand-in's switches, as the test found them.
  std::optional<env_var_guard> saved_env_;
};

const std::string &uuid();
ProxyConfigPtr parse(const std::string &link);
// A vmess link over ws+tls, the kind the built-in rules send to xray.
std::string vmess_ws_tls();

}  // namespace engine_test
