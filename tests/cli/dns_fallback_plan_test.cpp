// The probe plan of a runtime DNS fallback group: stable probe ports per
// candidate position, the probe inbound of each position, and the JSON of
// a plan that was never probed.
#include "cli/dns_fallback_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_helpers.h"

namespace {

singbox_runtime_view view_of(const std::string &doc) {
  singbox_runtime_view v;
  v.root = json_parse_object_strict(doc);
  v.files_seen = 1;
  return v;
}

std::string group(const std::string &type, const std::string &servers) {
  return R"({"dns":{"servers":[{"tag":"dns-main-runtime","type":")" + type + R"(","servers":)" + servers +
         R"(},{"tag":"dns-main","type":"udp","server":"9.9.9.9"},{"tag":"A","type":"udp","server":"1.1.1.1"},)"
         R"({"tag":"B","type":"https","server":"dns.example","path":"/q"}]},"inbounds":[)"
         R"({"tag":"dns-fallback-main-probe-1","listen":"127.0.0.51","listen_port":11300},)"
         R"({"tag":"dns-fallback-main-probe-2","listen":"127.0.0.51","listen_port":11302}]})";
}

TEST(DnsFallbackPlan, PositionsStayFixedAndInboundsMustMatchTheirPort) {
  struct row {
    std::string type, servers;
    std::vector<int> ports;
    std::vector<bool> inbounds;
  } rows[] = {
      {"fallback", R"(["dns-main","A","B"])", {11300, 11301}, {true, false}},
      // A candidate that is not among the servers keeps its position.
      {"fallback", R"(["dns-main","missing","B"])", {11301}, {false}},
      {"fallback", R"(["A",7,"","B"])", {11300, 11301}, {true, false}},
      {"urltest", R"(["A","B"])", {}, {}},
  };
  for (const row &r : rows) {
    singbox_runtime_view v = view_of(group(r.type, r.servers));
    std::vector<dns_fallback_probe_entry> e(DNS_FALLBACK_PLAN_MAX);
    const size_t n = cli_diagnostics_dns_fallback_plan(&v, "dns-main-runtime", "dns-main", true, e.data(), e.size());
    ASSERT_EQ(n, r.ports.size()) << r.servers;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(e[i].probe_port, r.ports[i]) << r.servers << " #" << i;
      EXPECT_EQ(e[i].probe_inbound, r.inbounds[i]) << r.servers << " #" << i;
    }
  }
}

TEST(DnsFallbackPlan, AtMostOneHundredSixtyPositions) {
  std::string names = "[";
  std::string servers;
  for (int i = 0; i < 170; ++i) {
    names += (i ? "," : "") + std::string("\"s") + std::to_string(i) + "\"";
    servers += R"(,{"tag":"s)" + std::to_string(i) + R"(","type":"udp","server":"10.0.0.1"})";
  }
  names += "]";
  singbox_runtime_view v = view_of(R"({"dns":{"servers":[{"tag":"g","type":"fallback","servers":)" + names + "}" +
                                   servers + "]}}");
  std::vector<dns_fallback_probe_entry> e(200);
  const size_t n = cli_diagnostics_dns_fallback_plan(&v, "g", "none", false, e.data(), e.size());
  ASSERT_EQ(n, DNS_FALLBACK_PLAN_MAX);
  EXPECT_EQ(e[n - 1].probe_port, DNS_FALLBACK_PROBE_PORT_LAST);
}

TEST(DnsFallbackPlan, SectionPlanJsonShowsUnprobedEntries) {
  singbox_runtime_view v = view_of(
      R"({"dns":{"servers":[{"tag":"dns-home__section-runtime","type":"fallback","servers":["dns-home__section","B"]},)"
      R"({"tag":"B","type":"https","server":"dns.example","server_port":443,"path":"/q","detour":"direct-out"}]}})");
  json_ptr plan = cli_diagnostics_dns_fallback_plan_json(&v, "home");
  ASSERT_TRUE(plan);
  EXPECT_EQ(json_to_text(plan.get()),
            R"([{"type":"doh","server":"dns.example","server_port":443,"path":"\/q","detour":"direct-out",)"
            R"("status":-1,"latency_ms":-1}])");
  EXPECT_FALSE(cli_diagnostics_dns_fallback_plan_json(&v, "other"));
  EXPECT_FALSE(cli_diagnostics_dns_fallback_plan_json(&v, ""));
}

}  // namespace
