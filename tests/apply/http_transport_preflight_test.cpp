// The transport preflight against a local service API: direct when its
// generate_204 answers; with the direct path blocked (an nft rule drops the
// daemon's own marked connections to the server) a whitelist carrier — the
// sing-box stand-in — passes the same probe, is selected, and a download
// then really goes through it. A forced via-section carrier whose first
// route probe fails goes through the readiness gate over the carrier's
// temporary Clash API.
#include "apply/http_transport_preflight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/apply_build.h"
#include "http_test_env.h"
#include "json_test_util.h"
#include "log_capture.h"
#include "main_engine.h"

#include "apply/bootstrap_carrier.h"
#include "apply/bootstrap_jobs.h"
#include "apply/bootstrap_runtime.h"
#include "apply/singbox_process.h"
#include "config/config_loader.h"
#include "config/section_record.h"
#include "core/daemon_state.h"
#include "core/http_client.h"
#include "core/http_fallback.h"
#include "core/http_transport_state.h"
#include "core/json_helpers.h"
#include "core/interface_control.h"
#include "core/logger.h"
#include "core/uci_access.h"

namespace {

class HttpTransportPreflightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(http_test::isolate());
    saved_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(KX_DOUBLES_BIN_DIR) + ":" + saved_path_).c_str(), 1);
    log_capture_start();
    logger_set_level(LOG_LEVEL_DEBUG);
    // The daemon marks its own connections; the blocked path keys on that.
    daemon_mode = 1;
    bootstrap_runtime_discard_all();
    bootstrap_runtime_install_route();
    server_ = http_test::start_http();
    ASSERT_TRUE(server_.ok());
    local_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string &line : logged_lines()) fprintf(stderr, "  log: %s\n", line.c_str());
    daemon_mode = 0;
    bootstrap_carrier_set_probe(nullptr);
    bootstrap_runtime_discard_all();
    bootstrap_jobs_stop_all();
    // Only the engine this test started: other folders run engines too.
    if (const int pid = singbox_get_pid(); pid > 0) singbox_stop_pid(pid, 5000);
    bootstrap_route_install(nullptr);
    http_transport_set_state_detail(HTTP_TRANSPORT_UNKNOWN, nullptr);
    direct_internet_set_state(DIRECT_INTERNET_UNKNOWN);
    if (blocked_ && system("nft delete table inet preflight_test 2>/dev/null") != 0) ADD_FAILURE() << "nft table left";
    log_capture_stop();
    setenv("PATH", saved_path_.c_str(), 1);
  }

  // /etc/config/kestrelix: the service API bases, the given settings and
  // engine options, and the routing sections as UCI text.
  void write_config(const std::map<std::string, std::string> &settings,
                    const std::map<std::string, std::string> &engine = {}, const std::string &sections = "") {
    std::ofstream out("/etc/config/kestrelix", std::ios::trunc);
    out << "config settings 'settings'\n\toption api 'v1'\n";
    out << "\toption api_base '" << primary_base_ << "'\n\toption api_fallback_base '" << fallback_base_ << "'\n";
    for (const auto &[k, v] : settings) out << "\toption " << k << " '" << v << "'\n";
    out << "\nconfig engine 'engine'\n";
    for (const auto &[k, v] : engine) out << "\toption " << k << " '" << v << "'\n";
    out << "\n" << sections;
    out.close();
    kx_uci_free_context();
  }

  // The direct path to the server is blocked for the daemon's own marked
  // connections; a carrier's relayed connections leave with another mark.
  void block_direct_path() {
    const std::string rules = "table inet preflight_test {\n chain out {\n  type filter hook output priority 0;\n"
                              "  meta mark 0x20000 ip daddr 127.0.0.1 tcp dport " +
                              std::to_string(server_.port()) + " reject with tcp reset\n }\n}\n";
    std::ofstream("/tmp/preflight_test.nft", std::ios::trunc) << rules;
    ASSERT_EQ(system("nft -f /tmp/preflight_test.nft"), 0);
    blocked_ = true;
  }

  // 64 bytes from the server the way the lists download fetches (over the
  // transport the preflight selected); `rc` is the run's result.
  std::string fetch_through_transport(int &rc) {
    http_fetch_result_t result;
    std::string body;
    rc = http_fallback_run(
        "lists download", true, nullptr, nullptr,
        [&](const http_fetch_ctx_t &ctx, http_fetch_result_t &) -> long {
          http_response_t r;
          const int status = http_get_via((local_ + "/file/64").c_str(), &r, 10, ctx.proxy.c_str(), &ctx);
          body = r.body;
          return status;
        },
        &result);
    return body;
  }

  std::string saved_path_;
  http_test::peer server_;
  std::string local_;
  std::string primary_base_, fallback_base_;
  bool blocked_ = false;
};

TEST_F(HttpTransportPreflightTest, DirectProbeSelectsTheBaseThatAnswers) {
  struct row {
    const char *what;
    bool primary_up, fallback_up;
    int state, direct;
    const char *line;
  };
  const row rows[] = {
      {"primary answers", true, true, HTTP_TRANSPORT_DIRECT_PRIMARY, DIRECT_INTERNET_REACHABLE,
       "HTTP transport preflight (lifecycle): selected direct via {primary} (HTTP 204)"},
      {"only the fallback answers", false, true, HTTP_TRANSPORT_DIRECT_FALLBACK, DIRECT_INTERNET_REACHABLE,
       "HTTP transport preflight (lifecycle): selected direct via fallback api (HTTP 204)"},
      {"neither answers, nothing configured", false, false, HTTP_TRANSPORT_UNAVAILABLE, DIRECT_INTERNET_UNREACHABLE,
       "HTTP transport preflight (lifecycle): direct unavailable and bootstrap is not configured"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_capture_clear();
    primary_base_ = r.primary_up ? local_ + "/api" : "http://127.0.0.3:9/api";
    fallback_base_ = r.fallback_up ? local_ + "/fb" : "http://127.0.0.3:9/fb";
    write_config({{"auto_fallback_two_stage", "0"}});
    http_transport_preflight("", false);
    EXPECT_EQ(http_transport_get_state(), r.state);
    EXPECT_EQ(direct_internet_get_state(), r.direct);
    std::string line = r.line;
    if (size_t at = line.find("{primary}"); at != std::string::npos) line.replace(at, 9, local_ + "/generate_204");
    EXPECT_TRUE(logged(line)) << line;
    EXPECT_EQ(bootstrap_carrier_pid(), -1);
  }
}

TEST_F(HttpTransportPreflightTest, BlockedDirectPathFallsBackToTheWhitelistCarrier) {
  primary_base_ = local_ + "/api";
  fallback_base_ = local_ + "/fb";
  // The whitelist proxy is one link; the carrier's relayed traffic leaves
  // with engine.direct_mark, which differs from the daemon's own mark here.
  write_config({{"whitelist_proxy", "socks5://127.0.0.5:1080#wl"}}, {{"direct_mark", "0x30000"}});
  http_test::peer socks = http_test::start_socks5("127.0.0.5", 1080);
  ASSERT_TRUE(socks.ok());
  block_direct_path();
  http_response_t response;
  ASSERT_NE(http_get_via((local_ + "/file/64").c_str(), &response, 5, nullptr, nullptr), 0) << "direct path is open";

  http_transport_preflight("lists", false);

  EXPECT_EQ(http_transport_get_state(), HTTP_TRANSPORT_BOOTSTRAP_PRIMARY);
  EXPECT_EQ(direct_internet_get_state(), DIRECT_INTERNET_UNREACHABLE);
  EXPECT_TRUE(logged("HTTP transport preflight (lists): both Corvantis API servers are unavailable directly"));
  EXPECT_TRUE(logged("Bootstrap whitelist started on 127.0.0.2:19999"));
  EXPECT_TRUE(logged("HTTP transport preflight (lists): selected bootstrap mode=whitelist section=bootstrap-whitelist via " +
                     local_ + "/generate_204 (HTTP 204)"));
  EXPECT_TRUE(tcp_port_listening("127.0.0.2", 19999));
  // The carrier's configuration holds its Clash API secret, if any: private.
  struct stat st {};
  ASSERT_EQ(stat("/tmp/kestrelix/section-bootstrap", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The carrier is retained for the apply, and a download goes through it.
  bool pending = false;
  EXPECT_EQ(bootstrap_runtime_prepared_kind(&pending), BOOTSTRAP_PREPARED_ACQUIRED);
  EXPECT_TRUE(pending);
  int rc = -1;
  const std::string body = fetch_through_transport(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(body.size(), 64u);
  EXPECT_EQ(server_.count("path", "/file/64"), 1);

  // Releasing the runtime stops the carrier.
  bootstrap_runtime_discard_all();
  EXPECT_EQ(bootstrap_carrier_pid(), -1);
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 19999));
}

TEST_F(HttpTransportPreflightTest, ForcedViaSectionCarrierPassesTheReadinessGate) {
  primary_base_ = local_ + "/api";
  fallback_base_ = local_ + "/fb";
  // The members are a real SOCKS5 server the carrier relays through.
  http_test::peer socks = http_test::start_socks5();
  ASSERT_TRUE(socks.ok());
  const std::string origin = "127.0.0.1:" + std::to_string(socks.port());
  write_config({{"download_lists_via_proxy", "1"}, {"download_lists_via_proxy_section", "s"}}, {},
               "config section 's'\n\toption connection_type 'urltest'\n"
               "\toption urltest_testing_url '" + local_ + "/generate_204'\n"
               "\tlist urltest_proxy_links 'socks5://" + origin + "#a'\n"
               "\tlist urltest_proxy_links 'socks5://" + origin + "#b'\n");
  // The first probe of the current route fails: the gate refreshes the
  // URL-test group over the temporary Clash API and waits for a member
  // that holds through a probe.
  int probes = 0;
  bootstrap_carrier_set_probe([&probes](int port, const std::string &url, int timeout_s, http_error_info_t *error) {
    if (++probes == 1) {
      http_error_info_set(error, url.c_str(), 0, "first probe refused by the test");
      return -1;
    }
    return http_probe_via_proxy("127.0.0.2", port, url.c_str(), timeout_s, error) == 0 ? 0 : -1;
  });

  http_transport_preflight("lists", false);

  EXPECT_TRUE(logged("HTTP transport preflight (lists): forced Via Section, skipping direct probe"));
  EXPECT_EQ(direct_internet_get_state(), DIRECT_INTERNET_UNKNOWN);
  EXPECT_TRUE(logged("Bootstrap via section: temporary Clash API enabled on 127.0.0.2:20003 for readiness gate"));
  EXPECT_EQ(logged_count("bootstrap readiness verified member"), 1);
  EXPECT_TRUE(logged("Bootstrap via section started on 127.0.0.2:19999"));
  EXPECT_TRUE(logged("HTTP transport preflight (lists): selected bootstrap mode=via_section section=s via " + local_ +
                     "/generate_204 (HTTP 204)"));
  EXPECT_EQ(http_transport_get_state(), HTTP_TRANSPORT_BOOTSTRAP_PRIMARY);
  EXPECT_GE(probes, 2);

  // The gate's controller and the carrier's proxy inbound listen on
  // 127.0.0.2 only (its DNS listener on loopback too); the controller has a secret of its own that no log line shows,
  // kept in an owner-only file.
  const std::string path = "/tmp/kestrelix/section-bootstrap/config.json";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json_ptr doc = parse(http_test::read_file(path).c_str());
  json_object *experimental = nullptr, *clash = nullptr, *inbounds = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(doc.get(), "experimental", &experimental));
  ASSERT_TRUE(json_object_object_get_ex(experimental, "clash_api", &clash));
  EXPECT_STREQ(json_get_string(clash, "external_controller"), "127.0.0.2:20003");
  const std::string secret = json_get_string(clash, "secret") ? json_get_string(clash, "secret") : "";
  EXPECT_GE(secret.size(), 16u);
  if (!secret.empty()) {
    EXPECT_EQ(logged_count(secret), 0);
  }
  ASSERT_TRUE(json_object_object_get_ex(doc.get(), "inbounds", &inbounds));
  int mixed = 0;
  for (size_t i = 0; i < json_object_array_length(inbounds); ++i) {
    json_object *in = json_object_array_get_idx(inbounds, i);
    const std::string listen = json_get_string(in, "listen") ? json_get_string(in, "listen") : "";
    EXPECT_EQ(listen.rfind("127.", 0), 0u) << listen;  // loopback only
    if (std::string(json_get_string(in, "type") ? json_get_string(in, "type") : "") != "mixed") continue;
    ++mixed;
    EXPECT_EQ(listen, "127.0.0.2");
  }
  EXPECT_EQ(mixed, 1);
}

// The main engine runs the real build of the configuration; a forced
// via-section carrier then copies that engine's own outbounds of the section
// (never a build of its own), passes the readiness gate over its temporary
// Clash API, and carries a download, while the main engine keeps its pid
// and its configuration.
TEST_F(HttpTransportPreflightTest, LiveViaSectionCarrierBesideTheRunningMainEngine) {
  primary_base_ = local_ + "/api";
  fallback_base_ = local_ + "/fb";
  const std::string origin = "127.0.0.1:" + std::to_string(server_.port());
  // The members are a real SOCKS5 server the carrier relays through.
  http_test::peer socks = http_test::start_socks5();
  ASSERT_TRUE(socks.ok());
  const std::string member = "127.0.0.1:" + std::to_string(socks.port());
  write_config({{"download_lists_via_proxy", "1"}, {"download_lists_via_proxy_section", "s"}},
               {{"clash_api_enabled", "1"}, {"clash_api_port", "19090"}},
               "config section 's'\n\toption connection_type 'urltest'\n\toption disable_fakeip '1'\n"
               "\toption urltest_testing_url '" + local_ + "/generate_204'\n"
               "\tlist urltest_proxy_links 'socks5://" + member + "#a'\n"
               "\tlist urltest_proxy_links 'socks5://" + member + "#b'\n");
  config_record_ptr config = config_load_from_uci();
  ASSERT_TRUE(config);
  const int main_pid = start_main_engine(config.get());
  ASSERT_GT(main_pid, 0);
  const std::string live_outbounds = http_test::read_file("/tmp/kestrelix/sing-box.d/30-outbounds.json");
  const std::string live_route = http_test::read_file("/tmp/kestrelix/sing-box.d/40-route.json");
  ASSERT_NE(live_outbounds.find("\"s__section\""), std::string::npos) << live_outbounds;
  int probes = 0;
  bootstrap_carrier_set_probe([&probes](int port, const std::string &url, int timeout_s, http_error_info_t *error) {
    if (++probes == 1) {
      http_error_info_set(error, url.c_str(), 0, "first probe refused by the test");
      return -1;
    }
    return http_probe_via_proxy("127.0.0.2", port, url.c_str(), timeout_s, error) == 0 ? 0 : -1;
  });

  http_transport_preflight("lists", false);

  EXPECT_EQ(logged_count("Bootstrap via section: live route=s__section dns-main=direct-out bootstrap-dns=direct-out"),
            1);
  EXPECT_EQ(logged_count("Bootstrap via section: temporary Clash API enabled on 127.0.0.2:20003 for readiness gate"),
            1);
  EXPECT_EQ(logged_count("bootstrap readiness verified member"), 1);
  EXPECT_TRUE(logged("Bootstrap via section started on 127.0.0.2:20001"));
  EXPECT_TRUE(logged("HTTP transport preflight (lists): selected bootstrap mode=via_section section=s via " + local_ +
                     "/generate_204 (HTTP 204)"));
  EXPECT_EQ(http_transport_get_state(), HTTP_TRANSPORT_BOOTSTRAP_PRIMARY);
  EXPECT_FALSE(logged("refusing warm cold-helper fallback"));
  // The carrier is the engine's own section, not a build of its own: no
  // main-engine inbound, the section's group as copied from the live file.
  const std::string carrier = http_test::read_file("/tmp/kestrelix/section-bootstrap/config.json");
  EXPECT_NE(carrier.find("\"s__section\""), std::string::npos) << carrier;
  EXPECT_EQ(carrier.find("tproxy"), std::string::npos) << carrier;

  // A download goes through the carrier while the main engine stays as it was.
  int rc = -1;
  const std::string body = fetch_through_transport(rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(body.size(), 64u);
  EXPECT_NE(http_test::read_file("/tmp/kestrelix/section-bootstrap/sing-box.stderr.log").find(" -> " + origin),
            std::string::npos);
  EXPECT_EQ(singbox_get_pid(), main_pid);
  EXPECT_EQ(http_test::read_file("/tmp/kestrelix/sing-box.d/30-outbounds.json"), live_outbounds);
  EXPECT_EQ(http_test::read_file("/tmp/kestrelix/sing-box.d/40-route.json"), live_route);

  bootstrap_runtime_discard_all();
  EXPECT_EQ(bootstrap_carrier_pid(), -1);
  EXPECT_FALSE(tcp_port_listening("127.0.0.2", 20001));

  // A command-line carrier (port 19999) beside the engine has no gate.
  log_capture_clear();
  section_record *s = config->sections.front().get();
  apply_build build(*config);
  EXPECT_EQ(bootstrap_backend_start_carrier(config.get(), build, s, build.sections.front(), nullptr, 19999), 0);
  EXPECT_TRUE(logged("Bootstrap via section started on 127.0.0.2:19999"));
  EXPECT_FALSE(logged("for readiness gate"));
  bootstrap_section_carrier_stop();
  // A section the engine does not run is refused: a cold build would have
  // to change the helpers the running engine uses.
  section_record_ptr absent(new section_record());
  absent->uci_name = "t";
  config->sections.push_back(std::move(absent));
  build.sections.emplace_back();
  EXPECT_EQ(bootstrap_backend_start_carrier(config.get(), build, config->sections.back().get(), build.sections.back(),
                                            nullptr, 20001),
            -1);
  EXPECT_TRUE(logged("Bootstrap via section: live runtime path for t is unavailable; refusing warm cold-helper fallback"));
  EXPECT_EQ(bootstrap_carrier_pid(), -1);
  EXPECT_EQ(singbox_get_pid(), main_pid);
}

TEST(BootstrapCarrier, ReadinessGroupOfTheRoute) {
  struct row {
    const char *what, *document;
    int found;
    bool ordered;
    const char *group, *url;
  };
  const row rows[] = {
      {"URL test at the route's end",
       R"({"route":{"final":"s__section"},"outbounds":[{"type":"urltest","tag":"s__section","url":"http://t/204","outbounds":["a"]}]})",
       1, false, "s__section", "http://t/204"},
      {"selector over a URL test",
       R"({"route":{"final":"s__section"},"outbounds":[{"type":"selector","tag":"s__section","outbounds":["s__auto"]},{"type":"urltest","tag":"s__auto","outbounds":["a"]}]})",
       1, false, "s__auto", "http://cp.cloudflare.com/generate_204"},
      {"ordered selector", R"({"route":{"final":"s__section"},"outbounds":[{"type":"selector","tag":"s__section","outbounds":["a","b"]}]})",
       1, true, "s__section", "http://cp.cloudflare.com/generate_204"},
      {"plain proxy: no gate", R"({"route":{"final":"p"},"outbounds":[{"type":"socks","tag":"p"}]})", 0, false, "", ""},
      {"no route", R"({"outbounds":[]})", 0, false, "", ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    json_object *doc = json_tokener_parse(r.document);
    ASSERT_NE(doc, nullptr);
    bootstrap_readiness_target target;
    EXPECT_EQ(bootstrap_find_readiness_group(doc, nullptr, &target), r.found);
    if (r.found) {
      EXPECT_EQ(target.ordered, r.ordered);
      EXPECT_EQ(target.group_tag, r.group);
      EXPECT_EQ(target.probe_url, r.url);
      EXPECT_EQ(target.clash_port, 20003);
    }
    json_object_put(doc);
  }
}

TEST(BootstrapCarrier, StderrSummaryPrefersTheTellingLine) {
  struct row {
    const char *what, *text, *line;
  };
  const row rows[] = {
      {"a cause beats a later error", "starting\nERROR boom\n\x1b[31mFATAL\x1b[0m invalid outbound type\n",
       "FATAL invalid outbound type"},
      {"an error beats plain lines", "starting\n  error: start service  \nbye\n", "error: start service"},
      {"else the last line", "one\ntwo\n\n", "two"},
  };
  const std::string path = "/tmp/bootstrap_carrier_stderr_test.log";
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::ofstream(path, std::ios::trunc) << r.text;
    std::string summary;
    EXPECT_TRUE(bootstrap_carrier_stderr_summary(path.c_str(), &summary));
    EXPECT_EQ(summary, r.line);
  }
  std::ofstream(path, std::ios::trunc) << "\n  \n";
  std::string summary;
  EXPECT_FALSE(bootstrap_carrier_stderr_summary(path.c_str(), &summary));
  unlink(path.c_str());
}

}  // namespace
