// The endpoint bypass of the main configuration: the addresses of the
// router's own tunnel and proxy endpoints leave the interception inbounds
// straight to direct-out, their host names resolve on the plain path.
#include "config/apply_build.h"
#include "singbox/endpoint_bypass.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/uci_access.h"
#include "engine/engine_test_util.h"
#include "json_test_util.h"
#include "core/logger.h"
#include "log_capture.h"

namespace {

json_object *member(json_object *o, const char *key) {
  json_object *v = nullptr;
  return o && json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

json_ptr document(const char *servers) {
  std::string text = std::string(R"({"dns":{"servers":)") + servers +
                     R"(,"rules":[{"domain":["kept.example"],"action":"route","server":"dns-main"}]},)"
                     R"("outbounds":[{"type":"direct","tag":"direct-out"}],"route":{"rules":[]}})";
  return parse(text.c_str());
}

class EndpointBypass : public engine_test::EngineEnv {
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
  // A section whose proxy talks to `server` (its pool in `build`), and a
  // WireGuard peer at `peer`.
  config_record_ptr router(const std::string &server, const std::string &peer, apply_build &build) {
    std::ofstream(tree.conf("network")) << (peer.empty() ? std::string()
                                                         : "config wireguard_wg0 'peer'\n\toption endpoint_host '" +
                                                               peer + "'\n");
    kx_uci_free_context();
    config_record_ptr c(new config_record{});
    build = apply_build(*c);
    if (server.empty()) return c;
    section_record_ptr s(new section_record{});
    s->uci_name = "p";
    s->enabled = true;
    c->sections.push_back(std::move(s));
    build.sections.emplace_back().parsed_proxies.push_back(
        engine_test::parse("trojan://pw@" + server + ":443?sni=p.example.net#P"));
    return c;
  }
};

TEST_F(EndpointBypass, AddressesGoStraightToDirectOut) {
  apply_build build;
  config_record_ptr c = router("[2001:db8::5]", "203.0.113.7", build);
  json_ptr doc = document(R"([{"type":"udp","tag":"dns-main","server":"9.9.9.9"}])");
  singbox_routing_add_endpoint_bypass(doc.get(), c.get(), build);
  json_object *rules = member(member(doc.get(), "route"), "rules");
  ASSERT_EQ(json_object_array_length(rules), 1u);
  EXPECT_EQ(compact(json_object_array_get_idx(rules, 0)),
            R"({"inbound":"tproxy-in","ip_cidr":["203.0.113.7\/32","2001:db8::5\/128"],"outbound":"direct-out"})");
  EXPECT_EQ(json_object_array_length(member(member(doc.get(), "dns"), "rules")), 1u) << "no host names, no DNS rule";
  EXPECT_TRUE(logged("Added VPN endpoint bypass route rule (IPs: 2)"));
}

// Host names that did not resolve still get their DNS rule, first, on the
// best plain resolver the document has.
TEST_F(EndpointBypass, UnresolvedHostNamesGetOnlyTheDnsRule) {
  struct row {
    const char *servers;
    const char *chosen;
  } rows[] = {
      {R"([{"type":"udp","tag":"dns-main"},{"type":"udp","tag":"dns-main-runtime"}])", "dns-main-runtime"},
      {R"([{"type":"udp","tag":"dns-main-runtime"},{"type":"udp","tag":"endpoint-dns"}])", "endpoint-dns"},
      {R"([{"type":"udp","tag":"dns-remote"}])", "dns-main"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.chosen);
    log_capture_clear();
    apply_build build;
    config_record_ptr c = router("vpn.invalid", "", build);
    json_ptr doc = document(r.servers);
    singbox_routing_add_endpoint_bypass(doc.get(), c.get(), build);
    json_object *dns_rules = member(member(doc.get(), "dns"), "rules");
    ASSERT_EQ(json_object_array_length(dns_rules), 2u);
    EXPECT_EQ(compact(json_object_array_get_idx(dns_rules, 0)),
              std::string(R"({"domain":["vpn.invalid"],"action":"route","server":")") + r.chosen + "\"}");
    EXPECT_EQ(compact(member(json_object_array_get_idx(dns_rules, 1), "domain")), R"(["kept.example"])");
    EXPECT_EQ(json_object_array_length(member(member(doc.get(), "route"), "rules")), 0u);
    EXPECT_TRUE(logged("No resolved VPN/Proxy endpoint IPs for route bypass"));
  }
}

TEST_F(EndpointBypass, NothingToBypassLeavesTheDocumentAlone) {
  apply_build build;
  config_record_ptr c = router("", "", build);
  json_ptr doc = document("[]");
  const std::string before = compact(doc.get());
  singbox_routing_add_endpoint_bypass(doc.get(), c.get(), build);
  EXPECT_EQ(compact(doc.get()), before);
  EXPECT_FALSE(logged("bypass"));

  singbox_routing_add_endpoint_bypass(nullptr, c.get(), build);
  EXPECT_TRUE(logged("Failed to prepare endpoint bypass inventory"));
}

}  // namespace
