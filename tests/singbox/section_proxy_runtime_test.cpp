// The section proxy runtime: bridge ports in traversal order (the carrier
// once, failover only while active, chain proxies last), the port check, the
// parsing of chain and failover proxies, and the prepared chain outbounds.
#include "config/apply_build.h"
#include "singbox/section_proxy_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/config_check_cache.h"
#include "engine/engine_test_util.h"
#include "core/logger.h"
#include "log_capture.h"
#include "proxy/link_parser.h"
#include "xray/xray_bridge_runtime.h"

namespace {

// The orchestrator sends a proxy with force_xray to xray, a plain trojan
// proxy to sing-box.
ProxyConfigPtr proxy(const std::string &name, bool xray) {
  ProxyConfigPtr p = engine_test::parse("trojan://pw@" + name + ".example.net:443?sni=" + name + ".example.net#" + name);
  p->force_xray = xray;
  return p;
}

// A section with its pool beside it.
standalone_section make_section(const std::string &name, std::initializer_list<bool> members) {
  standalone_section s{section_record_ptr(new section_record{}), section_build()};
  s.section->uci_name = name;
  s.section->enabled = true;
  int i = 0;
  for (bool xray : members) s.build.parsed_proxies.push_back(proxy(name + std::to_string(++i), xray));
  return s;
}

// The section joins the configuration with its build beside it.
void add_section(config_record &config, apply_build &build, standalone_section s) {
  config.sections.push_back(std::move(s.section));
  build.sections.push_back(std::move(s.build));
}

int port_of(const ProxyConfigPtr &p) { return p ? p->xray_bridge_port : -1; }

class SectionProxyRuntime : public engine_test::EngineEnv {
 protected:
  void SetUp() override {
    EngineEnv::SetUp();
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
  }
  void TearDown() override {
    log_capture_stop();
    EngineEnv::TearDown();
  }
};

TEST_F(SectionProxyRuntime, PortsFollowTraversalOrderWithTheCarrierFirst) {
  config_record config;
  apply_build build;
  add_section(config, build, make_section("s", {true, false, true, true}));
  standalone_section carrier = make_section("carrier", {true});
  uint32_t next = XRAY_BRIDGE_PORT_FIRST;
  bool needs = false;
  int overflow = 0;
  ASSERT_EQ(section_proxy_runtime_assign_xray_ports(&config, build, &carrier, &next, &needs, &overflow), 1);
  const section_build &s = build.sections[0];
  EXPECT_EQ(port_of(carrier.build.parsed_proxies[0]), 20200);
  EXPECT_EQ(port_of(s.parsed_proxies[0]), 20201);
  EXPECT_EQ(port_of(s.parsed_proxies[1]), 0);
  EXPECT_EQ(s.parsed_proxies[1]->xray_bridge_state, XRAY_BRIDGE_NONE);
  EXPECT_EQ(port_of(s.parsed_proxies[2]), 20202);
  EXPECT_EQ(port_of(s.parsed_proxies[3]), 20203);
  EXPECT_EQ(s.parsed_proxies[3]->xray_bridge_state, XRAY_BRIDGE_ASSIGNED);
  EXPECT_EQ(next, 20204u);
  EXPECT_TRUE(needs);
  EXPECT_EQ(overflow, 0);
  EXPECT_EQ(section_proxy_runtime_check_xray_ports(&config, build, &carrier), 1);

  // A carrier that is one of the sections (by name) is walked once, as the
  // configuration's record.
  standalone_section same_name = make_section("s", {true});
  next = XRAY_BRIDGE_PORT_FIRST;
  section_proxy_runtime_assign_xray_ports(&config, build, &same_name, &next, &needs, &overflow);
  EXPECT_EQ(port_of(same_name.build.parsed_proxies[0]), 0);
  EXPECT_EQ(port_of(s.parsed_proxies[0]), 20200);
  EXPECT_EQ(next, 20203u);
}

TEST_F(SectionProxyRuntime, FailoverOnlyWhileActiveAndChainProxiesLast) {
  config_record config;
  apply_build build;
  add_section(config, build, make_section("a", {true}));
  add_section(config, build, make_section("b", {true}));
  section_record &a = *config.sections[0];
  section_build &a_build = build.sections[0];
  section_build &b_build = build.sections[1];
  a_build.chain_proxy_record = proxy("chain", true);
  a_build.failover_proxy_record = proxy("backup", true);
  a.failover_enabled = true;
  a_build.failover_enabled = true;
  b_build.failover_proxy_record = proxy("idle", true);
  b_build.failover_proxy_record->xray_bridge_port = 20650;  // left from an earlier walk
  b_build.failover_proxy_records.push_back(proxy("idle-pool", true));
  uint32_t next = XRAY_BRIDGE_PORT_FIRST;
  bool needs = false;
  int overflow = 0;
  section_proxy_runtime_assign_xray_ports(&config, build, nullptr, &next, &needs, &overflow);
  EXPECT_EQ(port_of(a_build.parsed_proxies[0]), 20200);
  EXPECT_EQ(port_of(a_build.failover_proxy_record), 20201);
  EXPECT_EQ(port_of(b_build.parsed_proxies[0]), 20202);
  EXPECT_EQ(port_of(b_build.failover_proxy_record), 0) << "failover of b is not active";
  EXPECT_EQ(port_of(b_build.failover_proxy_records[0]), 0);
  EXPECT_EQ(port_of(a_build.chain_proxy_record), 20203) << "chain proxies come after every section's members";
  EXPECT_TRUE(logged("requires xray (port 20201)"));
  EXPECT_TRUE(logged("requires xray (port 20203)"));
  EXPECT_FALSE(logged("requires xray (port 20200)")) << "pool members are not announced";

  // A disabled section is not walked at all.
  b_build.enabled = false;
  b_build.parsed_proxies[0]->xray_bridge_port = 20699;
  next = XRAY_BRIDGE_PORT_FIRST;
  section_proxy_runtime_assign_xray_ports(&config, build, nullptr, &next, &needs, &overflow);
  EXPECT_EQ(port_of(b_build.parsed_proxies[0]), 20699);
  EXPECT_EQ(port_of(a_build.chain_proxy_record), 20202);
}

TEST_F(SectionProxyRuntime, ExhaustedPoolLeavesTheSurplusWithoutPort) {
  config_record config;
  apply_build build;
  add_section(config, build, make_section("s", {true, true, true}));
  uint32_t next = XRAY_BRIDGE_PORT_LAST;
  bool needs = false;
  int overflow = 0;
  section_proxy_runtime_assign_xray_ports(&config, build, nullptr, &next, &needs, &overflow);
  const section_build &s = build.sections[0];
  EXPECT_EQ(port_of(s.parsed_proxies[0]), XRAY_BRIDGE_PORT_LAST);
  EXPECT_EQ(port_of(s.parsed_proxies[1]), 0);
  EXPECT_EQ(port_of(s.parsed_proxies[2]), 0);
  EXPECT_EQ(overflow, 2);
  EXPECT_EQ(section_proxy_runtime_check_xray_ports(&config, build, nullptr), 1);
}

TEST_F(SectionProxyRuntime, PortCheckRefusesForeignAndDuplicatePorts) {
  struct row {
    int first, second;
    const char *message;
  } rows[] = {
      {20700, 0, "assigned xray bridge port 20700 is outside the managed pool"},
      {20199, 20200, "assigned xray bridge port 20199 is outside the managed pool"},
      {20300, 20300, "duplicate xray bridge port 20300"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.message);
    log_capture_clear();
    config_record config;
    apply_build build;
    add_section(config, build, make_section("s", {true, true, true}));
    section_build &s = build.sections[0];
    s.parsed_proxies[0]->xray_bridge_port = r.first;
    s.parsed_proxies[1]->xray_bridge_port = r.second;
    s.parsed_proxies[2]->xray_bridge_port = 20699;
    EXPECT_EQ(section_proxy_runtime_check_xray_ports(&config, build, nullptr), 0);
    EXPECT_TRUE(logged(r.message));
    EXPECT_EQ(logged_count("xray bridge port"), 1) << "each fault once, the rest still checked";
  }
}

TEST_F(SectionProxyRuntime, ParsesChainAndFailoverProxies) {
  standalone_section s = make_section("s", {});
  EXPECT_EQ(section_proxy_runtime_parse_link(s.section.get(), "", PROXY_ROLE_CHAIN, "chain proxy"), nullptr);
  EXPECT_EQ(logged_count("failed to parse"), 0);

  EXPECT_EQ(section_proxy_runtime_parse_link(s.section.get(), "nope://x", PROXY_ROLE_CHAIN, "chain proxy"), nullptr);
  EXPECT_TRUE(logged("Section s: failed to parse chain proxy ("));

  ProxyConfigPtr p = section_proxy_runtime_parse_link(s.section.get(), "trojan://pw@f.example.net:443?sni=f.example.net",
                                                      PROXY_ROLE_FAILOVER, "failover proxy");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->role, PROXY_ROLE_FAILOVER);

  const std::string previous = proxy_parser_set_context("outer");
  ProxyConfigPtr x = section_proxy_runtime_parse_outbound_json(
      R"({"protocol":"trojan","settings":{"servers":[{"address":"x.example.net","port":443,"password":"pw"}]}})",
      PROXY_ROLE_CHAIN, "s");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->role, PROXY_ROLE_CHAIN);
  EXPECT_EQ(x->server, "x.example.net");
  EXPECT_EQ(proxy_parser_set_context(previous.empty() ? nullptr : previous.c_str()), "outer")
      << "the caller's label is put back";
  EXPECT_EQ(section_proxy_runtime_parse_outbound_json("", PROXY_ROLE_CHAIN, "s"), nullptr);
  EXPECT_EQ(section_proxy_runtime_parse_outbound_json("{", PROXY_ROLE_CHAIN, "s"), nullptr);
}

// Each apply parses the chain and failover proxies anew from the section's
// settings: what is accepted, what is refused with its warning, and what a
// refused NaiveProxy chain leaves as the chain's state.
TEST_F(SectionProxyRuntime, PreparesChainAndFailoverProxiesByKind) {
  const std::string trojan = "trojan://pw@c.example.net:443?sni=c.example.net#C";
  const std::string naive = "naive+https://user:pass@n.example.net:443#N";
  const std::string mieru = "mierus://u:pw@m.example.net?profile=prof&port=2000&protocol=TCP";
  const std::string xray_json =
      R"({"protocol":"trojan","settings":{"servers":[{"address":"x.example.net","port":443,"password":"pw"}]}})";
  struct row {
    const char *what;
    bool failover;               // the row sets the failover, else the chain
    const char *kind;            // chain_type / failover_type (nullptr: unset)
    const char *proxy_type;      // chain_proxy_type / failover_proxy_type (nullptr: unset)
    std::string link, json;      // the link and the outbound JSON of that side
    bool enabled, side_enabled;  // the section; the failover's effective flag
    bool force_singbox;
    const char *server;          // the accepted proxy's server, or none
    const char *warning;         // the exact refusal, or none
  } rows[] = {
      {"chain link", false, "proxy", nullptr, trojan, "", true, true, false, "c.example.net", nullptr},
      {"chain url type with force_singbox", false, "proxy", "url", trojan, "", true, true, true, "c.example.net",
       nullptr},
      {"chain xray JSON", false, "proxy", "xray", "", xray_json, true, true, false, "x.example.net", nullptr},
      {"chain NaiveProxy", false, "proxy", "url", naive, "", true, true, false, nullptr,
       "source=chain, section=s, proxy=N: rejecting unsupported chain proxy type naive (use a dedicated "
       "proxy_config_type=naive section instead)"},
      {"chain sing-box JSON is not parsed here", false, "proxy", "outbound", trojan, xray_json, true, true, false,
       nullptr, nullptr},
      {"chain through a VPN", false, "vpn", nullptr, trojan, "", true, true, false, nullptr, nullptr},
      {"chain of a disabled section", false, "proxy", nullptr, trojan, "", false, true, false, nullptr, nullptr},
      {"failover link", true, nullptr, nullptr, trojan, "", true, true, false, "c.example.net", nullptr},
      {"failover proxy type with force_singbox", true, "proxy", "url", trojan, "", true, true, true,
       "c.example.net", nullptr},
      {"failover xray JSON", true, "proxy", "xray", "", xray_json, true, true, false, "x.example.net", nullptr},
      {"failover mieru", true, nullptr, "url", mieru, "", true, true, false, nullptr,
       "source=failover, section=s, proxy=prof: rejecting unsupported failover proxy type mieru"},
      {"failover NaiveProxy", true, nullptr, nullptr, naive, "", true, true, false, nullptr,
       "source=failover, section=s, proxy=N: rejecting unsupported failover proxy type naive"},
      {"failover through a VPN", true, "vpn", nullptr, trojan, "", true, true, false, nullptr, nullptr},
      {"failover subscription is the pool's", true, "proxy", "subscription", trojan, "", true, true, false, nullptr,
       nullptr},
      {"failover switched off", true, nullptr, nullptr, trojan, "", true, false, false, nullptr, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    standalone_section s = make_section("s", {});
    s.section->enabled = r.enabled;
    s.build.enabled = r.enabled;
    s.section->force_singbox = r.force_singbox;
    // What the previous apply left is always released first.
    s.build.chain_proxy_record = engine_test::parse(trojan);
    s.build.failover_proxy_record = engine_test::parse(trojan);
    auto set = [](config_text &field, const char *value) {
      if (value) field = std::string(value);
    };
    if (r.failover) {
      s.section->failover_enabled = r.side_enabled;
      s.build.failover_enabled = r.side_enabled;
      set(s.section->failover_type, r.kind);
      set(s.section->failover_proxy_type, r.proxy_type);
      s.section->failover_proxy = r.link;
      s.section->failover_outbound_json = r.json;
    } else {
      set(s.section->chain_type, r.kind);
      set(s.section->chain_proxy_type, r.proxy_type);
      s.section->chain_proxy = r.link;
      s.section->chain_outbound_json = r.json;
    }
    section_proxy_runtime_prepare_chain_proxy(s.section.get(), s.build);
    section_proxy_runtime_prepare_failover_proxy(s.section.get(), s.build);
    const ProxyConfigPtr &got = r.failover ? s.build.failover_proxy_record : s.build.chain_proxy_record;
    const ProxyConfigPtr &other = r.failover ? s.build.chain_proxy_record : s.build.failover_proxy_record;
    EXPECT_EQ(other, nullptr);
    if (r.server) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->server, r.server);
      EXPECT_EQ(got->role, r.failover ? PROXY_ROLE_FAILOVER : PROXY_ROLE_CHAIN);
      EXPECT_EQ(got->force_singbox, r.force_singbox);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    if (r.warning) {
      EXPECT_EQ(logged_count(r.warning), 1);
    } else {
      EXPECT_EQ(logged_count("rejecting unsupported"), 0);
    }
    const bool naive_chain = !r.failover && r.warning;
    EXPECT_EQ(s.build.chain_state, naive_chain ? 2 : 0);
    EXPECT_EQ(s.build.chain_cause.value_or(""), naive_chain ? "chain_url_unsupported" : "");
  }
}

// The chain artifacts for each engine that can carry the chain proxy; the
// missing sing-box copy of a proxy that runs on xray is expected and quiet.
TEST_F(SectionProxyRuntime, ChainArtifactsPerRoute) {
  install_singbox();
  struct row {
    const char *what;
    std::string link;
    bool force_xray;
    int32_t singbox_state, xray_state;
    const char *singbox_code, *xray_code;
    const char *warning;  // expected WARN, or none
  } rows[] = {
      {"both engines", "trojan://pw@c1.example.net:443?sni=c1.example.net#C", false, CHAIN_ARTIFACT_READY,
       CHAIN_ARTIFACT_READY, nullptr, nullptr, nullptr},
      {"sing-box only", "tuic://" + engine_test::uuid() + ":pw@c2.example.net:443?sni=c2.example.net&congestion_control=bbr#C", false, CHAIN_ARTIFACT_READY,
       CHAIN_ARTIFACT_UNAVAILABLE, nullptr, "chain_xray_route_unavailable",
       "xray chain artifact is unavailable (chain_xray_route_unavailable)"},
      {"forced to xray", "trojan://pw@c3.example.net:443?sni=c3.example.net#C", true, CHAIN_ARTIFACT_UNAVAILABLE,
       CHAIN_ARTIFACT_READY, "chain_sing_route_unavailable", nullptr, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    standalone_section s = make_section("s", {});
    s.section->chain_type = "proxy";
    s.build.chain_proxy_record = engine_test::parse(r.link);
    ASSERT_NE(s.build.chain_proxy_record, nullptr);
    s.build.chain_proxy_record->force_xray = r.force_xray;
    section_proxy_runtime_prepare_chain_artifacts(s.section.get(), s.build);
    EXPECT_EQ(s.build.chain_singbox_status, r.singbox_state);
    EXPECT_EQ(s.build.chain_xray_status, r.xray_state);
    EXPECT_EQ(s.build.chain_singbox_reason ? std::string(s.build.chain_singbox_reason) : "", r.singbox_code ? r.singbox_code : "");
    EXPECT_EQ(s.build.chain_xray_reason ? std::string(s.build.chain_xray_reason) : "", r.xray_code ? r.xray_code : "");
    EXPECT_EQ(s.build.chain_outbound != nullptr, r.singbox_state == CHAIN_ARTIFACT_READY);
    EXPECT_EQ(s.build.chain_xray_outbound != nullptr, r.xray_state == CHAIN_ARTIFACT_READY);
    if (r.warning) {
      EXPECT_TRUE(logged(r.warning));
    }
    EXPECT_EQ(logged_count("sing-box chain artifact is unavailable"), 0);
    if (s.build.chain_outbound) {
      json_object *tag = nullptr;
      ASSERT_TRUE(json_object_object_get_ex(s.build.chain_outbound.get(), "tag", &tag));
      EXPECT_STREQ(json_object_get_string(tag), "__chain_sing_cache");
      EXPECT_TRUE(logged("prepared sing-box chain artifact"));
    }
    section_proxy_runtime_clear_chain_artifacts(s.section.get(), s.build);
    EXPECT_EQ(s.build.chain_outbound, nullptr);
    EXPECT_EQ(s.build.chain_singbox_status, CHAIN_ARTIFACT_NONE);
    EXPECT_EQ(s.build.chain_xray_reason, nullptr);
  }
}

// sing-box refusing the chain outbound leaves the sing-box artifact
// unavailable with its code; other chain kinds get no artifact at all.
TEST_F(SectionProxyRuntime, RefusedOrForeignChainsGetNoArtifact) {
  install_singbox();
  standalone_section s = make_section("s", {});
  s.section->chain_type = "proxy";
  s.build.chain_proxy_record = engine_test::parse("trojan://pw@c4.example.net:443?sni=c4.example.net#C");
  setenv("KX_SINGBOX_EXIT", "1", 1);
  section_proxy_runtime_prepare_chain_artifacts(s.section.get(), s.build);
  unsetenv("KX_SINGBOX_EXIT");
  EXPECT_EQ(s.build.chain_singbox_status, CHAIN_ARTIFACT_UNAVAILABLE);
  EXPECT_STREQ(s.build.chain_singbox_reason, "chain_sing_emit_rejected");
  EXPECT_TRUE(logged("failed to prepare sing-box chain artifact (chain_sing_emit_rejected)"));
  EXPECT_EQ(s.build.chain_xray_status, CHAIN_ARTIFACT_READY);

  for (const char *kind : {"outbound", "xray"}) {
    standalone_section other = make_section("o", {});
    other.section->chain_type = "proxy";
    other.section->chain_proxy_type = kind;
    other.build.chain_proxy_record = engine_test::parse("trojan://pw@c5.example.net:443?sni=c5.example.net#C");
    section_proxy_runtime_prepare_chain_artifacts(other.section.get(), other.build);
    EXPECT_EQ(other.build.chain_singbox_status, CHAIN_ARTIFACT_NONE) << kind;
    EXPECT_EQ(other.build.chain_xray_status, CHAIN_ARTIFACT_NONE) << kind;
  }
}

}  // namespace
