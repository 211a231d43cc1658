// The xray preparation of an apply: chain and failover proxies are parsed
// anew, an xray chain proxy gets its bridge port and its listener in the
// staged xray configuration, and refused chain or failover kinds get neither.
// Whether the bootstrap carrier needs xray comes from the live bootstrap
// runtime when its section lies outside the configuration, and only then.
#include "apply/helper_plan.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "apply/bootstrap_runtime.h"
#include "config/section_record.h"
#include "core/environment.h"
#include "engine/engine_test_util.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "singbox/xray_bridge_runtime.h"

namespace fs = std::filesystem;

namespace {

section_record_ptr url_section(const char *name, const char *host) {
  section_record_ptr s(new section_record{});
  s->uci_name = name;
  s->enabled = true;
  s->proxy_config_type = std::string("url");
  s->proxy_string = "trojan://pw@" + std::string(host) + ":443?sni=" + host + "#" + name;
  return s;
}

class HelperPlanXray : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    install_singbox();
    log_capture_start();
    config.reset(new config_record{});
    config->xray_path = std::string(KX_DOUBLES_BIN_DIR) + "/xray";
    stage = tree.root + "/tmp/kestrelix/stage";
    std::filesystem::create_directories(stage);
    plan.staged_xray_dir = stage + "/xray.d";
    plan.keep_temporary_bootstrap = true;
  }
  void TearDown() override {
    xray_version_cache_set_path("");
    log_capture_stop();
    EngineEnv::TearDown();
  }
  config_record_ptr config;
  helper_plan plan;
  std::string stage;
};

TEST_F(HelperPlanXray, XrayChainProxyGetsABridgeInTheStageAndRefusedKindsDoNot) {
  section_record_ptr chained = url_section("chained", "a.example.net");
  chained->chain_type = std::string("proxy");
  chained->chain_proxy_type = std::string("xray");
  chained->chain_outbound_json = std::string(
      R"({"protocol":"trojan","settings":{"servers":[{"address":"hop.example.net","port":443,"password":"pw"}]}})");
  section_record_ptr naive_chain = url_section("naivechain", "b.example.net");
  naive_chain->chain_type = std::string("proxy");
  naive_chain->chain_proxy = std::string("naive+https://user:pass@n.example.net:443#N");
  section_record_ptr mieru_failover = url_section("mierufail", "c.example.net");
  mieru_failover->failover_configured = mieru_failover->failover_enabled = true;
  mieru_failover->failover_proxy = std::string("mierus://u:pw@m.example.net?profile=prof&port=2000&protocol=TCP");
  config->sections.push_back(std::move(chained));
  config->sections.push_back(std::move(naive_chain));
  config->sections.push_back(std::move(mieru_failover));

  ASSERT_EQ(config_prepare_xray(config.get(), &plan), 0);

  const section_record &a = *config->sections[0];
  ASSERT_NE(a.chain_proxy_record, nullptr);
  EXPECT_EQ(a.chain_proxy_record->role, PROXY_ROLE_CHAIN);
  EXPECT_EQ(a.chain_proxy_record->xray_bridge_port, XRAY_BRIDGE_PORT_FIRST) << "the only xray-routed proxy";
  EXPECT_TRUE(proxy_xray_bridge_ready(a.chain_proxy_record.get()));
  EXPECT_TRUE(plan.xray_needed);
  EXPECT_EQ(plan.xray_next_port, static_cast<uint32_t>(XRAY_BRIDGE_PORT_FIRST + 1));
  const std::string inbounds = plan.staged_xray_dir + "/10-inbounds.json";
  ASSERT_TRUE(std::filesystem::exists(inbounds));
  EXPECT_NE(slurp(inbounds).find("\"in_20200\""), std::string::npos) << slurp(inbounds);
  EXPECT_NE(slurp(plan.staged_xray_dir + "/20-outbounds.json").find("hop.example.net"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tree.root + "/tmp/kestrelix/xray.d")) << "the live directory is untouched";

  const section_record &b = *config->sections[1];
  EXPECT_EQ(b.chain_proxy_record, nullptr);
  EXPECT_EQ(b.chain_state, 2);
  EXPECT_EQ(b.chain_cause.value_or(""), "chain_url_unsupported");
  EXPECT_EQ(logged_count("source=chain, section=naivechain, proxy=N: rejecting unsupported chain proxy type naive "
                         "(use a dedicated proxy_config_type=naive section instead)"),
            1);

  const section_record &c = *config->sections[2];
  EXPECT_EQ(c.failover_proxy_record, nullptr);
  EXPECT_EQ(
      logged_count("source=failover, section=mierufail, proxy=prof: rejecting unsupported failover proxy type mieru"), 1);
  for (const section_record_ptr &s : config->sections)
    for (const ProxyConfigPtr &p : s->parsed_proxies) EXPECT_EQ(p->xray_bridge_port, 0) << "members stay on sing-box";
}


class HelperPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/helper_plan_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_.emplace(root_, env_time::frozen);
    fs::create_directories(root_ + "/tmp/kestrelix");
    bootstrap_runtime_discard_all();
    bootstrap_runtime_install_route();
  }
  void TearDown() override {
    bootstrap_runtime_discard_all();
    bootstrap_route_install(nullptr);
    env_.reset();
    fs::remove_all(root_);
  }

  // A whitelist runtime whose carrier section (without proxies of its own
  // this time) the snapshot judged to need xray, or not.
  static void stage_whitelist_runtime(bool xray_planned) {
    bootstrap_runtime record;
    record.active = record.confirmed = true;
    record.mode = BOOTSTRAP_MODE_WHITELIST;
    record.section = "bootstrap-whitelist";
    record.xray_planned = xray_planned;
    auto snapshot = std::shared_ptr<section_record>(new section_record(), section_free);
    snapshot->uci_name = record.section;
    snapshot->enabled = true;
    record.section_snapshot = snapshot;
    bootstrap_runtime_stage_prepared(record, BOOTSTRAP_PREPARED_ACQUIRED);
  }

  std::string root_;
  std::optional<env_fake_scope> env_;
};

TEST_F(HelperPlanTest, BootstrapNeedsXrayFollowsTheLiveRuntimeOfAnOutsideCarrier) {
  const struct {
    bool xray_planned;
    bool carrier_in_config;
    bool needs;
  } cases[] = {
      {true, false, true},
      {false, false, false},
      // The configuration's own section: its proxies' ports decide, not the
      // runtime's earlier judgement.
      {true, true, false},
  };
  for (const auto &c : cases) {
    stage_whitelist_runtime(c.xray_planned);
    config_record_ptr config(new config_record());
    if (c.carrier_in_config) {
      section_record_ptr own(new section_record());
      own->uci_name = "bootstrap-whitelist";
      own->enabled = true;
      config->sections.push_back(std::move(own));
    }
    helper_plan plan;
    plan.keep_temporary_bootstrap = true;
    ASSERT_EQ(config_prepare_xray(config.get(), &plan), 0);
    EXPECT_EQ(plan.bootstrap_needs_xray, c.needs) << c.xray_planned << c.carrier_in_config;
    // Nothing carries the bridge it needs, so the bootstrap's xray failed.
    EXPECT_EQ(plan.bootstrap_xray_failed, c.needs);
    bootstrap_runtime_discard_all();
  }
}

}  // namespace
