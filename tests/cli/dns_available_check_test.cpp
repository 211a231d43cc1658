// The DNS availability report names the stage that is dead: a bootstrap
// resolver that answers REFUSED shows as a failed bootstrap while the
// report still comes out whole; the applied server comparison follows the
// configured type, endpoint and detour.
#include "cli/dns_available_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "cli/dns_query_timeout.h"
#include "core/environment.h"
#include "core/json_helpers.h"
#include "dns/dns_candidates.h"
#include "dns/dns_catalog_fixture.h"
#include "http_test_env.h"
#include "platform/unique_fd.h"
#include "tests/core/net_test_env.h"

namespace {

json_ptr report_with_bootstrap(int port) {
  dns_catalog_root tree;
  tree.write_package("config settings 'settings'\n\toption dns_query_timeout '1'\n"
                     "config engine 'engine'\n\toption dns_type 'doh'\n\toption dns_server 'https://dns.google/dns-query'\n"
                     "\toption bootstrap_dns_type 'udp'\n\toption bootstrap_dns_server '127.0.0.1:" +
                     std::to_string(port) + "'\n");
  dns_query_timeout_load();
  testing::internal::CaptureStdout();
  cli_diagnostics_check_dns_available();
  const std::string out = testing::internal::GetCapturedStdout();
  dns_query_timeout_set_ms(2000);
  json_ptr doc = json_parse_object_strict(out);
  EXPECT_TRUE(doc) << out;
  return doc;
}

int int_of(json_object *doc, const char *key) {
  json_object *v = json_member(doc, key);
  EXPECT_TRUE(v) << key;
  return v ? json_object_get_int(v) : -99;
}

TEST(DnsAvailableCheck, BootstrapThatRefusesIsTheDeadStage) {
  http_test::peer refusing =
      http_test::peer::start({"dnsx", "--transport", "udp", "--fail", "refused", "--map", "openwrt.org=192.0.2.9"});
  http_test::peer answering = http_test::peer::start({"dnsx", "--transport", "udp", "--map", "openwrt.org=192.0.2.9"});
  ASSERT_TRUE(refusing.ok() && answering.ok());
  json_ptr dead = report_with_bootstrap(refusing.port());
  json_ptr alive = report_with_bootstrap(answering.port());
  ASSERT_TRUE(dead && alive);
  EXPECT_EQ(int_of(dead.get(), "bootstrap_dns_required"), 1);
  EXPECT_EQ(int_of(dead.get(), "bootstrap_dns_status"), 0);
  EXPECT_EQ(int_of(alive.get(), "bootstrap_dns_status"), 1);
  EXPECT_EQ(int_of(dead.get(), "bootstrap_dns_missing"), 0);
  EXPECT_EQ(int_of(dead.get(), "bootstrap_dns_invalid"), 0);
  EXPECT_STREQ(json_get_string(dead.get(), "bootstrap_dns_server_effective"),
               ("127.0.0.1:" + std::to_string(refusing.port())).c_str());
  // No engine runs: nothing applied, nothing in the fallback list.
  EXPECT_FALSE(json_object_get_boolean(json_member(dead.get(), "runtime_config_available")));
  EXPECT_EQ(int_of(dead.get(), "applied_dns_status"), 0);
  EXPECT_EQ(int_of(dead.get(), "applied_dns_latency_ms"), -1);
  EXPECT_EQ(int_of(dead.get(), "applied_whitelist_dns_status"), -1);
  EXPECT_EQ(json_to_text(json_member(dead.get(), "applied_dns_fallback_candidates")), "[]");
  // The saved time-out is put back after the run.
  EXPECT_EQ(dns_query_timeout_ms(), 2000);
}

TEST(DnsAvailableCheck, AppliedServerMatchesTheConfiguredOne) {
  singbox_dns_server_info applied;
  applied.found = true;
  applied.type = "https";
  applied.server = "dns.google";
  applied.server_port = 443;
  struct row {
    const char *type, *server, *detour, *applied_detour, *applied_path;
    int match;
  } rows[] = {
      {"doh", "https://dns.google/dns-query", "direct-out", "", "", 1},
      {"doh", "https://DNS.GOOGLE/dns-query", "", "direct-out", "/dns-query", 1},
      {"dot", "dns.google", "direct-out", "", "", 0},
      {"doh", "https://dns.google/other", "direct-out", "", "", 0},
      {"doh", "https://dns.google/dns-query", "vpn__section", "", "", 0},
  };
  for (const row &r : rows) {
    applied.detour = r.applied_detour;
    applied.path = r.applied_path;
    EXPECT_EQ(cli_diagnostics_dns_server_matches(r.type, r.server, r.detour, applied, false), r.match)
        << r.type << " " << r.server << " " << r.detour;
  }
  applied.found = false;
  EXPECT_EQ(cli_diagnostics_dns_server_matches("doh", "https://dns.google/dns-query", "", applied, false), 0);
  EXPECT_EQ(cli_diagnostics_expected_detour(true, "vpn"), "vpn__section");
  EXPECT_EQ(cli_diagnostics_expected_detour(true, ""), "direct-out");
  EXPECT_EQ(cli_diagnostics_expected_detour(false, "vpn"), "direct-out");
}

// The active detour follows the Clash API's selector choices from the
// server's detour to the member in use; it is reported only when it leads
// somewhere else than the detour itself.
TEST(DnsAvailableCheck, ActiveDetourFollowsTheSelectorChoice) {
  json_ptr proxies = json_parse_object_strict(R"({"proxies":{
      "vpn__section":{"type":"Selector","now":"vpn__urltest"},
      "vpn__urltest":{"type":"URLTest","now":"vpn__node_b"},
      "vpn__node_b":{"type":"VLESS"},
      "loop__section":{"type":"Selector","now":"loop__section"},
      "idle__section":{"type":"Selector"}}})");
  ASSERT_TRUE(proxies);
  struct row {
    const char *what;
    bool found;
    const char *detour;
    bool with_document;
    const char *active;  // none: no key
  } rows[] = {
      {"nested selectors end at the member in use", true, "vpn__section", true, "vpn__node_b"},
      {"a selector that chose itself adds nothing", true, "loop__section", true, nullptr},
      {"a selector without a choice adds nothing", true, "idle__section", true, nullptr},
      {"an outbound the API does not know adds nothing", true, "gone__section", true, nullptr},
      {"no detour", true, "", true, nullptr},
      {"no server", false, "vpn__section", true, nullptr},
      {"no proxies document", true, "vpn__section", false, nullptr},
  };
  for (const row &r : rows) {
    singbox_dns_server_info info;
    info.found = r.found;
    info.detour = r.detour;
    json_ptr report(json_object_new_object());
    cli_diagnostics_add_active_detour(report.get(), "applied_bootstrap_dns", info,
                                      r.with_document ? proxies.get() : nullptr);
    const char *active = json_get_string(report.get(), "applied_bootstrap_dns_active_detour");
    if (r.active) {
      EXPECT_STREQ(active, r.active) << r.what;
    } else {
      EXPECT_EQ(json_object_object_length(report.get()), 0) << r.what;
    }
  }
}

// The health inbounds on 127.0.0.49 serve the bootstrap recovery candidates
// under their bootstrap tags: an encrypted effective bootstrap is found there
// only as one of those candidates, never under a main-candidate tag and
// never for a pair the engine does not probe.
TEST(DnsAvailableCheck, EncryptedBootstrapIsFoundAmongTheProbedBootstrapCandidates) {
  dns_catalog_root tree;
  char boot_tag[128] = "", main_tag[128] = "", other_tag[128] = "";
  ASSERT_EQ(dns_candidate_bootstrap_tag("dot", "1.1.1.1", boot_tag), 1);
  ASSERT_EQ(dns_candidate_main_tag("dot", "1.1.1.1", main_tag), 1);
  ASSERT_EQ(dns_candidate_bootstrap_tag("dot", "192.0.2.77", other_tag), 1);
  auto view_serving = [](const char *tag) {
    singbox_runtime_view view;
    view.root = json_parse_object_strict(std::string(R"({"dns":{"servers":[{"tag":")") + tag +
                                         R"(","type":"tls","server":"1.1.1.1"}],"rules":[{"inbound":"probe-in","server":")" +
                                         tag + R"("}]},"inbounds":[{"tag":"probe-in","type":"direct",)"
                                               R"("listen":"127.0.0.49","listen_port":11201}]})");
    view.files_seen = 1;
    return view;
  };
  struct row {
    const char *what;
    const char *served_tag;
    const char *server;
    int found;
  } rows[] = {
      {"a probed bootstrap candidate", boot_tag, "1.1.1.1", 1},
      {"the same server under a main-candidate tag", main_tag, "1.1.1.1", 0},
      {"a pair the engine does not probe", other_tag, "192.0.2.77", 0},
  };
  for (const row &r : rows) {
    const singbox_runtime_view view = view_serving(r.served_tag);
    ASSERT_TRUE(view.root) << r.what;
    int port = 0;
    EXPECT_EQ(cli_diagnostics_bootstrap_candidate_port(&view, "dot", r.server, "direct-out", &port), r.found) << r.what;
    EXPECT_EQ(port, r.found ? 11201 : 0) << r.what;
  }
}

bool port_listens(int port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// With the engine running, the report names the member the bootstrap DNS
// server's detour selector has chosen, as the engine's Clash API tells it.
TEST(DnsAvailableCheck, ReportNamesTheActiveDetourOfTheRunningEngine) {
  ASSERT_TRUE(net_test::enter_private_netns());
  constexpr int kApiPort = 19095;
  dns_catalog_root tree;
  tree.write_package("config settings 'settings'\n\toption dns_query_timeout '1'\n"
                     "config engine 'engine'\n\toption clash_api_port '" + std::to_string(kApiPort) + "'\n");
  const std::string live = env_path("/tmp/kestrelix/sing-box.d");
  ASSERT_EQ(net_test::sh("mkdir -p '" + live + "' '" + live + ".data'"), 0);
  std::ofstream(live + "/config.json") << R"({
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:)" + std::to_string(kApiPort) + R"("}},
    "dns": {"servers": [{"type": "udp", "tag": "bootstrap-dns", "server": "192.0.2.53", "detour": "vpn__section"}]},
    "outbounds": [
      {"type": "socks", "tag": "node-a", "server": "127.0.0.1", "server_port": 17101},
      {"type": "socks", "tag": "node-b", "server": "127.0.0.1", "server_port": 17102},
      {"type": "selector", "tag": "vpn__section", "outbounds": ["node-a", "node-b"], "default": "node-b"},
      {"type": "direct", "tag": "direct-out"}],
    "route": {"final": "vpn__section"}})";
  const std::string bin = std::string(KX_DOUBLES_BIN_DIR) + "/sing-box";
  const std::string data = live + ".data";
  const char *argv[] = {"sing-box", "run", "-C", live.c_str(), "-D", data.c_str(), nullptr};
  pid_t engine = -1;
  ASSERT_EQ(posix_spawn(&engine, bin.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ), 0);
  const int64_t deadline = env_deadline_ns(60000);
  while (!port_listens(kApiPort) && env_ms_until(deadline) > 0) env_sleep_ms(50);
  EXPECT_TRUE(port_listens(kApiPort)) << "the engine's Clash API never listened";

  testing::internal::CaptureStdout();
  cli_diagnostics_check_dns_available();
  const std::string out = testing::internal::GetCapturedStdout();
  kill(engine, SIGKILL);
  waitpid(engine, nullptr, 0);
  json_ptr report = json_parse_object_strict(out);
  ASSERT_TRUE(report) << out;
  EXPECT_STREQ(json_get_string(report.get(), "applied_bootstrap_dns_detour"), "vpn__section") << out;
  EXPECT_STREQ(json_get_string(report.get(), "applied_bootstrap_dns_active_detour"), "node-b") << out;
  EXPECT_FALSE(json_member(report.get(), "applied_dns_active_detour")) << out;
}

}  // namespace
