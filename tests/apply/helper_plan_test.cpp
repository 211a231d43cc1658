// The xray preparation of an apply: chain and failover proxies are parsed
// anew, an xray chain proxy gets its bridge port and its listener in the
// staged xray configuration, and refused chain or failover kinds get neither.
// Whether the bootstrap carrier needs xray comes from the live bootstrap
// runtime when its section lies outside the configuration, and only then.
#include "apply/helper_prepare.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apply/bootstrap_runtime.h"
#include "config/apply_build.h"
#include "config/section_record.h"
#include "core/environment.h"
#include "engine/engine_test_util.h"
#include "engine/route_orchestrator.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "singbox/section_proxy_runtime.h"
#include "xray/xray_bridge_runtime.h"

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

  apply_build build(*config);
  ASSERT_EQ(config_prepare_xray(config.get(), build, &plan), 0);

  const section_build &a = build.sections[0];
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

  const section_build &b = build.sections[1];
  EXPECT_EQ(b.chain_proxy_record, nullptr);
  EXPECT_EQ(b.chain_state, 2);
  EXPECT_EQ(b.chain_cause.value_or(""), "chain_url_unsupported");
  EXPECT_EQ(logged_count("source=chain, section=naivechain, proxy=N: rejecting unsupported chain proxy type naive "
                         "(use a dedicated proxy_config_type=naive section instead)"),
            1);

  const section_build &c = build.sections[2];
  EXPECT_EQ(c.failover_proxy_record, nullptr);
  EXPECT_EQ(
      logged_count("source=failover, section=mierufail, proxy=prof: rejecting unsupported failover proxy type mieru"), 1);
  for (const section_build &sb : build.sections)
    for (const ProxyConfigPtr &p : sb.parsed_proxies) EXPECT_EQ(p->xray_bridge_port, 0) << "members stay on sing-box";
}


// Sections as the proxy parse leaves them (pools, chain and failover records
// set by hand) against the flag: a declared xray source with nothing on xray
// to show for it. Links are decided by the orchestrator as they stand.
TEST_F(HelperPlanXray, XraySourcesUnresolvedTable) {
  const std::string xray_link = engine_test::vmess_ws_tls();
  const std::string singbox_link = "socks5://u:p@s.example.net:1080#S";
  const std::string broken_link = "vmess://not-a-link";
  const std::string xray_json =
      R"({"protocol":"trojan","settings":{"servers":[{"address":"x.example.net","port":443,"password":"pw"}]}})";
  OrchestratorDecision probe;
  ASSERT_EQ(proxy_orchestrator_decide_link(xray_link, &probe), 1);
  ASSERT_EQ(probe.selection.final_route, ROUTE_XRAY);
  ASSERT_EQ(proxy_orchestrator_decide_link(singbox_link, &probe), 1);
  ASSERT_EQ(probe.selection.final_route, ROUTE_SINGBOX);
  ASSERT_EQ(proxy_orchestrator_decide_link(broken_link, &probe), 0);

  auto pool_of = [](section_build &b, const std::string &link, bool force_singbox = false) {
    ProxyConfigPtr p = engine_test::parse(link);
    p->force_singbox = force_singbox;
    b.parsed_proxies.push_back(std::move(p));
  };
  auto links = [](std::initializer_list<std::string> items) { return config_list(items); };
  auto chain = [](section_record &s, const char *type, const std::string &source) {
    s.chain_type = std::string("proxy");
    if (type) s.chain_proxy_type = std::string(type);
    (type && strcmp(type, "xray") == 0 ? s.chain_outbound_json : s.chain_proxy) = source;
  };
  auto failover = [](section_record &s, const char *type, const std::string &source) {
    s.failover_configured = s.failover_enabled = true;
    if (type) s.failover_proxy_type = std::string(type);
    (type && strcmp(type, "xray") == 0 ? s.failover_outbound_json : s.failover_proxy) = source;
  };
  struct row {
    const char *what;
    std::function<void(section_record &, section_build &)> setup;
    bool unresolved;
  };
  const std::vector<row> rows = {
      {"xray link with its proxy on xray", [&](section_record &s, section_build &b) {
         s.proxy_string = xray_link;
         pool_of(b, xray_link);
       }, false},
      {"xray link whose proxy was forced to sing-box", [&](section_record &s, section_build &b) {
         s.proxy_string = xray_link;
         pool_of(b, xray_link, true);
       }, true},
      {"xray link that gave no proxy", [&](section_record &s, section_build &b) { s.proxy_string = xray_link; }, true},
      {"sing-box link that gave no proxy", [&](section_record &s, section_build &b) { s.proxy_string = singbox_link; }, false},
      {"unparsable link", [&](section_record &s, section_build &b) { s.proxy_string = broken_link; }, false},
      {"URL-test links, only the sing-box one in the pool", [&](section_record &s, section_build &b) {
         s.urltest_proxy_links = links({broken_link, singbox_link, xray_link});
         pool_of(b, singbox_link);
       }, true},
      {"URL-test links all for sing-box", [&](section_record &s, section_build &b) {
         s.urltest_proxy_links = links({singbox_link, broken_link});
       }, false},
      {"extra subscription link for xray", [&](section_record &s, section_build &b) {
         s.proxy_config_type = std::string("subscription");
         s.subscription_extra_proxy_links = links({xray_link});
         pool_of(b, singbox_link);
       }, true},
      {"disabled section does not count", [&](section_record &s, section_build &b) {
         b.enabled = false;
         s.proxy_string = xray_link;
       }, false},
      {"failed subscription URL, nothing on xray", [&](section_record &s, section_build &b) {
         b.enabled = false;  // emptied and switched off by the pool builder, yet it counts
         s.proxy_config_type = std::string("subscription");
         s.subscription_url = links({"https://sub.example.net/a", "https://sub.example.net/b"});
         b.subscription_had_failures = true;
         pool_of(b, singbox_link);
       }, true},
      {"failed subscription URL with a proxy on xray", [&](section_record &s, section_build &b) {
         s.proxy_config_type = std::string("subscription");
         s.subscription_url = links({"https://sub.example.net/a"});
         b.subscription_had_failures = true;
         pool_of(b, xray_link);
       }, false},
      {"subscription without failures", [&](section_record &s, section_build &b) {
         s.proxy_config_type = std::string("subscription");
         s.subscription_url = links({"https://sub.example.net/a"});
         pool_of(b, singbox_link);
       }, false},
      {"xray outbound that gave no proxy", [&](section_record &s, section_build &b) {
         s.proxy_config_type = std::string("xray");
         s.outbound_json = xray_json;
       }, true},
      {"chain link for xray without a chain proxy", [&](section_record &s, section_build &b) { chain(s, "url", xray_link); }, true},
      {"chain link of no declared type", [&](section_record &s, section_build &b) { chain(s, nullptr, xray_link); }, true},
      {"chain link for xray with its chain proxy", [&](section_record &s, section_build &b) {
         chain(s, "url", xray_link);
         b.chain_proxy_record = engine_test::parse(xray_link);
       }, false},
      {"chain link for sing-box without a chain proxy", [&](section_record &s, section_build &b) { chain(s, "url", singbox_link); },
       false},
      {"chain link of another chain kind", [&](section_record &s, section_build &b) {
         chain(s, "url", xray_link);
         s.chain_type = std::string("interface");
       }, false},
      {"xray chain outbound without a chain proxy", [&](section_record &s, section_build &b) { chain(s, "xray", xray_json); }, true},
      {"failover link for xray with nothing behind it", [&](section_record &s, section_build &b) { failover(s, "url", xray_link); },
       true},
      {"failover link for xray, failover of type proxy by default", [&](section_record &s, section_build &b) {
         failover(s, nullptr, xray_link);
       }, true},
      {"failover link for xray with pool members", [&](section_record &s, section_build &b) {
         failover(s, "url", xray_link);
         b.failover_proxy_records.push_back(engine_test::parse(singbox_link));
       }, false},
      {"failover link for xray with its failover proxy", [&](section_record &s, section_build &b) {
         failover(s, "url", xray_link);
         b.failover_proxy_record = engine_test::parse(xray_link);
       }, false},
      {"failover link for sing-box", [&](section_record &s, section_build &b) { failover(s, "url", singbox_link); }, false},
      {"failover to an interface", [&](section_record &s, section_build &b) {
         failover(s, "url", xray_link);
         s.failover_type = std::string("vpn");
       }, false},
      {"failover switched off", [&](section_record &s, section_build &b) {
         failover(s, "url", xray_link);
         s.failover_enabled = false;
       }, false},
      {"xray failover outbound with nothing behind it", [&](section_record &s, section_build &b) { failover(s, "xray", xray_json); },
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    config_record cfg;
    section_record_ptr s(new section_record{});
    s->uci_name = "s";
    s->enabled = true;
    section_build b;
    r.setup(*s, b);
    b.failover_enabled = s->failover_enabled;
    cfg.sections.push_back(std::move(s));
    apply_build build(cfg);
    build.sections[0] = std::move(b);
    EXPECT_EQ(config_xray_sources_unresolved(&cfg, build), r.unresolved);
  }
}

// One link in several fields and sections is decided once per walk.
TEST_F(HelperPlanXray, EachLinkIsDecidedOncePerWalk) {
  const std::string link = "socks5://u:p@s.example.net:1080#S";
  config_record cfg;
  for (const char *name : {"a", "b"}) {
    section_record_ptr s(new section_record{});
    s->uci_name = name;
    s->enabled = true;
    s->proxy_string = link;
    s->chain_type = std::string("proxy");
    s->chain_proxy = link;
    s->failover_enabled = true;
    s->failover_proxy = link;
    cfg.sections.push_back(std::move(s));
  }
  proxy_orchestrator_stats before, after;
  proxy_orchestrator_stats_snapshot(&before);
  EXPECT_FALSE(config_xray_sources_unresolved(&cfg, apply_build(cfg)));
  proxy_orchestrator_stats_snapshot(&after);
  EXPECT_EQ(after.route_select_calls - before.route_select_calls, 1u);
}

// The preparation resets the flag and sets it from the parse it just ran.
TEST_F(HelperPlanXray, PreparationFlagsAnXrayLinkForcedOffXray) {
  section_record_ptr s = url_section("forced", "f.example.net");
  s->proxy_string = engine_test::vmess_ws_tls();
  s->force_singbox = true;
  config->sections.push_back(std::move(s));
  apply_build build(*config);
  ASSERT_EQ(config_prepare_xray(config.get(), build, &plan), 0);
  ASSERT_EQ(build.sections[0].parsed_proxies.size(), 1u);
  EXPECT_TRUE(plan.xray_sources_unresolved);
  EXPECT_FALSE(plan.xray_needed);

  config->sections[0]->force_singbox = false;
  ASSERT_EQ(config_prepare_xray(config.get(), build, &plan), 0);
  EXPECT_FALSE(plan.xray_sources_unresolved);
  EXPECT_TRUE(plan.xray_needed);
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
    auto snapshot = std::make_shared<standalone_section>();
    snapshot->section.reset(new section_record());
    snapshot->section->uci_name = record.section;
    snapshot->section->enabled = true;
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
    apply_build build(*config);
    ASSERT_EQ(config_prepare_xray(config.get(), build, &plan), 0);
    EXPECT_EQ(plan.bootstrap_needs_xray, c.needs) << c.xray_planned << c.carrier_in_config;
    // Nothing carries the bridge it needs, so the bootstrap's xray failed.
    EXPECT_EQ(plan.bootstrap_xray_failed, c.needs);
    bootstrap_runtime_discard_all();
  }
}

// The local helper pools end where the xray bridge pool begins and resume
// with OpenFlux; nothing outside them counts.
TEST(HelperPlan, LocalHelperPoolsLeaveOutTheXrayBridges) {
  const struct {
    int port;
    bool local;
  } rows[] = {{20099, false}, {20100, true}, {20150, true}, {20199, true}, {20200, false}, {20699, false},
              {20700, true},  {20709, true}, {20710, false}, {19999, false}, {0, false}};
  for (const auto &r : rows) EXPECT_EQ(helper_port_in_local_pool(r.port), r.local) << r.port;
}

}  // namespace
